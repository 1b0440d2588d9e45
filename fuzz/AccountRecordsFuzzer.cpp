// Records of the account hub, its answers and the stored session: whatever the bytes, every record
// that reads writes and reads back as itself, the stored forms read back from what they write, and
// the client reads answers as the records do.
#include "support/FuzzSupport.h"

#include "account/MacAccountHubClient.h"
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

// The client's reading of a success body agrees with the record's own reading.
template<typename T>
void checkAnswer(QByteArrayView bytes, const QJsonValue &value)
{
    const auto answer = MacAccountHubClient::decodeAnswer<T>(bytes);
    bool readable = false;
    if constexpr (requires { T::fromJson(value); })
        readable = bool(T::fromJson(value));
    else
        readable = value.isNull() || bool(T::value_type::fromJson(value));
    FUZZ_CHECK(bool(answer) == readable, QStringLiteral("the client reads an answer differently"));
}

// An answer that is no success: its text is the hub's {"error": text}, else the fixed one; a
// health answer is trusted only when it says exactly who it is.
void checkOtherAnswers(const QByteArray &body)
{
    const HubResponse refused{.status = 403, .headers = {}, .body = body};
    const auto read = MacAccountHubClient::readAnswer(refused);
    FUZZ_CHECK(!read && read.error().kind == MacAccountSyncError::Kind::server
                       && read.error().status == 403,
               QStringLiteral("a refusal read as something else"));
    const auto parsed = accountJson::parse(body);
    QString expected = MacAccountHubClient::unavailableText();
    if (parsed) {
        if (const auto error = MacAPIError::fromJson(*parsed))
            expected = error->error;
    }
    FUZZ_CHECK(read.error().text == expected, QStringLiteral("a refusal shows another text"));

    const HubResponse health{
            .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
    if (MacAccountHubClient::isTrustedHealthAnswer(health)) {
        std::optional<MacHubHealth> answer;
        if (parsed) {
            if (auto read = MacHubHealth::fromJson(*parsed))
                answer = *read;
        }
        FUZZ_CHECK(answer && answer->status == u"ok" && answer->service == u"nimbra-account-hub",
                   QStringLiteral("an untrustworthy health answer trusted"));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkStoredForm<MacAccountSession>(bytes, "session");
    checkStoredForm<MacRemoteControlPermission>(bytes, "permission");
    checkOtherAnswers(bytes.toByteArray());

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
    checkAnswer<MacAuthResponse>(bytes, *value);
    checkAnswer<MacIdentityResponse>(bytes, *value);
    checkAnswer<MacDevicesResponse>(bytes, *value);
    checkAnswer<MacTasksResponse>(bytes, *value);
    checkAnswer<MacPairingCode>(bytes, *value);
    checkAnswer<MacConversationsResponse>(bytes, *value);
    checkAnswer<std::optional<MacSyncConversation>>(bytes, *value);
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
