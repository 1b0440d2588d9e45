// Records of the account hub and the stored session: whatever the bytes, every record that reads
// writes and reads back as itself, and the stored forms read back from what they write.
#include "support/FuzzSupport.h"

#include "account/MacAccountRecords.h"
#include "account/MacSyncConversion.h"

using namespace nimbra;

namespace {

template<typename T>
void checkRecord(const QJsonValue &value, const char *name)
{
    const auto read = T::fromJson(value);
    if (!read)
        return;
    const auto back = T::fromJson(
            accountJson::parse(accountJson::serialize(read->toJson())).value_or(QJsonValue()));
    FUZZ_CHECK(back && *back == *read,
               QStringLiteral("a record did not read back: ") + QLatin1StringView(name));
}

template<typename T>
void checkStoredForm(QByteArrayView bytes, const char *name)
{
    using Codec = json::JsonCodec<T>;
    const auto read = Codec::decode(bytes);
    if (!read)
        return;
    const auto back = Codec::decode(Codec::encode(*read));
    FUZZ_CHECK(back && *back == *read,
               QStringLiteral("a stored value did not read back: ") + QLatin1StringView(name));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkStoredForm<MacAccountSession>(bytes, "session");
    checkStoredForm<MacRemoteControlPermission>(bytes, "permission");

    const auto value = accountJson::parse(bytes);
    if (!value)
        return 0;
    checkRecord<MacAccountSummary>(*value, "account");
    checkRecord<MacDeviceSummary>(*value, "device");
    checkRecord<MacAccountSession>(*value, "session");
    checkRecord<MacSyncMessage>(*value, "message");
    checkRecord<MacSyncConversation>(*value, "conversation");
    checkRecord<MacPairingCode>(*value, "pairing code");
    checkRecord<MacDeviceTask>(*value, "task");

    // The hub's answers, as the client reads them.
    (void)MacAuthResponse::fromJson(*value);
    (void)MacIdentityResponse::fromJson(*value);
    (void)MacDevicesResponse::fromJson(*value);
    (void)MacAPIError::fromJson(*value);
    (void)MacHubHealth::fromJson(*value);
    (void)MacTasksResponse::fromJson(*value);
    if (const auto page = MacConversationsResponse::fromJson(*value)) {
        // A synchronised conversation becomes a workspace one and goes back with its identity,
        // title and kept messages.
        for (const MacSyncConversation &record : page->conversations) {
            const auto conversation = MacSyncConversion::conversation(record);
            FUZZ_CHECK(conversation.has_value() != record.deleted,
                       QStringLiteral("a tombstone became a conversation, or a record was lost"));
            if (!conversation)
                continue;
            const MacSyncConversation again = MacSyncConversion::syncConversation(*conversation);
            FUZZ_CHECK(again.id == record.id && again.title == record.title
                               && again.messages.size()
                                       == std::min<qsizetype>(conversation->messages.size(),
                                                              MacSyncConversion::maximumMessages),
                       QStringLiteral("a conversation changed on its way back"));
        }
    }
    return 0;
}
