// Records of the account hub, its answers and the stored session: whatever the bytes, every record
// that reads writes and reads back as itself, the stored forms read back from what they write, and
// the client reads answers as the records do.
#include "support/FuzzSupport.h"

#include "account/AccountHubClient.h"
#include "account/AccountRecords.h"
#include "account/SyncConversion.h"

using namespace nimbra;

namespace {

template<typename T>
void checkRecord(QByteArrayView bytes, const char *name)
{
    const auto read = T::fromJson(bytes);
    if (!read)
        return;
    const auto back = T::fromJson(accountJson::serialize(read->toJson()));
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

bool isNull(QByteArrayView bytes)
{
    return json::decode<bool>(bytes,
                              [](json::Value &root) {
                                  if (root.isNull())
                                      return true;
                                  root.skip();
                                  return false;
                              })
            .value_or(false);
}

} // namespace

// The client's reading of a success body agrees with the record's own reading.
template<typename T>
void checkAnswer(QByteArrayView bytes)
{
    const auto answer = AccountHubClient::decodeAnswer<T>(bytes);
    bool readable = false;
    if constexpr (requires { T::fromJson(bytes); })
        readable = bool(T::fromJson(bytes));
    else
        readable = isNull(bytes) || bool(T::value_type::fromJson(bytes));
    FUZZ_CHECK(bool(answer) == readable, QStringLiteral("the client reads an answer differently"));
}

// An answer that is no success: its text is the hub's {"error": text}, else the fixed one; a
// health answer is trusted only when it says exactly who it is.
void checkOtherAnswers(const QByteArray &body)
{
    const HubResponse refused{.status = 403, .headers = {}, .body = body};
    const auto read = AccountHubClient::readAnswer(refused);
    FUZZ_CHECK(!read && read.error().kind == AccountSyncError::Kind::server
                       && read.error().status == 403,
               QStringLiteral("a refusal read as something else"));
    QString expected = AccountHubClient::unavailableText();
    if (const auto error = APIError::fromJson(body))
        expected = error->error;
    FUZZ_CHECK(read.error().text == expected, QStringLiteral("a refusal shows another text"));

    const HubResponse health{
            .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
    if (AccountHubClient::isTrustedHealthAnswer(health)) {
        const auto answer = HubHealth::fromJson(body);
        FUZZ_CHECK(answer && answer->status == u"ok" && answer->service == u"nimbra-account-hub",
                   QStringLiteral("an untrustworthy health answer trusted"));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkStoredForm<AccountSession>(bytes, "session");
    checkStoredForm<RemoteControlPermission>(bytes, "permission");
    checkOtherAnswers(bytes.toByteArray());

    checkRecord<AccountSummary>(bytes, "account");
    checkRecord<DeviceSummary>(bytes, "device");
    checkRecord<AccountSession>(bytes, "session");
    checkRecord<SyncMessage>(bytes, "message");
    checkRecord<SyncConversation>(bytes, "conversation");
    checkRecord<PairingCode>(bytes, "pairing code");
    checkRecord<DeviceTask>(bytes, "task");

    // The hub's answers, as the client reads them.
    checkAnswer<AuthResponse>(bytes);
    checkAnswer<IdentityResponse>(bytes);
    checkAnswer<DevicesResponse>(bytes);
    checkAnswer<TasksResponse>(bytes);
    checkAnswer<PairingCode>(bytes);
    checkAnswer<ConversationsResponse>(bytes);
    checkAnswer<std::optional<SyncConversation>>(bytes);
    if (const auto page = ConversationsResponse::fromJson(bytes)) {
        // A synchronised conversation becomes a workspace one and goes back with its identity,
        // title and kept messages.
        for (const SyncConversation &record : page->conversations) {
            const auto conversation = SyncConversion::conversation(record);
            FUZZ_CHECK(conversation.has_value() != record.deleted,
                       QStringLiteral("a tombstone became a conversation, or a record was lost"));
            if (!conversation)
                continue;
            const SyncConversation again = SyncConversion::syncConversation(*conversation);
            FUZZ_CHECK(again.id == record.id && again.title == record.title
                               && again.messages.size()
                                       == std::min<qsizetype>(conversation->messages.size(),
                                                              SyncConversion::maximumMessages),
                       QStringLiteral("a conversation changed on its way back"));
        }
    }
    return 0;
}
