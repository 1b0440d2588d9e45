/*
 * Converts the account hub's records between JSON bytes and C++ structs, and supplies the fixed
 * texts that go with the two enumerations. Reading starts in a `fromJson`, which passes the bytes
 * through accountJson::decode to the `read` of the same type; that fills a default-built struct
 * field by field and calls the `read` of nested records. Writing goes the other way: `toJson`
 * builds a QJsonObject from the nested objects, and accountJson::serialize turns an object into
 * bytes. The key strings are spelled separately in `read` and `toJson`, so the two must be changed
 * together. The codecs at the end reuse this for stored values.
 */
#include "account/AccountRecords.h"

#include "platform/JsonWriter.h"
#include "platform/Text.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace nimbra {

namespace {

using json::listOf;
using json::optional;
using json::readObject;
using json::required;

// Has the (value, key) shape that `required` takes as its third argument, so the Int64 fields
// `revision` and `cursor` are read through integralNumber.
qint64 readInteger(json::Value &value, std::string_view key)
{
    return value.integralNumber(key);
}

// Reads the text under the key and parses it as a date. A time ending in 10:00:00Z passes, while
// 10:00:00.5Z fails the record that holds it.
Date readDate(json::Value &value, std::string_view key)
{
    const auto date = codec::parseIso8601(value.string(key));
    // The code after this branch dereferences `date`, so it relies on json::fail not returning.
    // The message starts with the key, for example "createdAt: not an internet date-time without
    // fractions". The key's length is passed along because a string_view need not end in a null
    // character.
    if (!date)
        json::fail(QString::fromUtf8(key.data(), qsizetype(key.size()))
                   + QStringLiteral(": not an internet date-time without fractions"));
    return *date;
}

// An object whose every value is a string.
QMap<QString, QString> readStringMap(json::Value &value, std::string_view key)
{
    QMap<QString, QString> map;
    // Each entry is read as a string under the outer key, so a wrong type inside a task's payload
    // is reported against "payload" and not against the entry's own name. QMap::insert replaces an
    // existing value, so if a name is handed over twice the later value stays.
    value.forEachField(key, [&](std::string_view name, json::Value &item) {
        map.insert(QString::fromUtf8(name.data(), qsizetype(name.size())), item.string(key));
    });
    return map;
}

// Keeps the list's order, which matters because records compare their lists in order. An empty
// list becomes [] and not a missing key, as the readers require these keys.
QJsonArray stringArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &item : list)
        array.append(item);
    return array;
}

// Entries come out in the map's key order, and an empty map becomes {}, which readStringMap reads
// back as an empty map.
QJsonObject stringObject(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace

// ---- accountJson ----

QByteArray accountJson::serialize(const QJsonObject &object)
{
    // The compact form adds no line breaks or indentation between the tokens.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// ---- records ----

JsonRead<AccountSummary> AccountSummary::fromJson(QByteArrayView bytes)
{
    // Reader<AccountSummary> leads back to `read` below. A failure there comes out as the
    // DecodingError of the result, so callers get either a whole record or an error, never a
    // half-filled one.
    return accountJson::decode<AccountSummary>(bytes);
}

AccountSummary AccountSummary::read(json::Value &value)
{
    AccountSummary account;
    // Each `required` ties a key to the local field that receives its value; the struct is
    // returned only after readObject has got through all of them.
    readObject(value, "AccountSummary", required("id", account.id),
               required("username", account.username));
    return account;
}

QJsonObject AccountSummary::toJson() const
{
    return {{QStringLiteral("id"), codec::uuidString(id)}, {QStringLiteral("username"), username}};
}

bool DeviceSummary::isIPhone() const
{
    // Lower-casing makes "iPhone" and "IPHONE" match, while "iphone 15" does not, since the whole
    // word is compared.
    return kind.toLower() == u"iphone";
}

JsonRead<DeviceSummary> DeviceSummary::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<DeviceSummary>(bytes);
}

DeviceSummary DeviceSummary::read(json::Value &value)
{
    DeviceSummary device;
    readObject(value, "DeviceSummary", required("id", device.id), required("name", device.name),
               required("kind", device.kind), required("capabilities", device.capabilities),
               optional("lastSeenAt", device.lastSeenAt));
    return device;
}

QJsonObject DeviceSummary::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), codec::uuidString(id)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("kind"), kind},
                       {QStringLiteral("capabilities"), stringArray(capabilities)}};
    // An absent time leaves the key out and does not write null. Both read back as absent, so the
    // record survives a round trip either way.
    if (lastSeenAt)
        object.insert(QStringLiteral("lastSeenAt"), *lastSeenAt);
    return object;
}

JsonRead<AccountSession> AccountSession::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<AccountSession>(bytes);
}

AccountSession AccountSession::read(json::Value &value)
{
    AccountSession session;
    // The two nested records are read by their own `read` functions, so a fault in the account or
    // the device fails the session too.
    readObject(value, "AccountSession", required("baseURL", session.baseURL),
               required("token", session.token),
               required("account", session.account, AccountSummary::read),
               required("device", session.device, DeviceSummary::read));
    return session;
}

QJsonObject AccountSession::toJson() const
{
    // The fully encoded form percent-encodes what a URL cannot hold literally, so a space in the
    // path is written as %20.
    return {{QStringLiteral("baseURL"), baseURL.toString(QUrl::FullyEncoded)},
            {QStringLiteral("token"), token},
            {QStringLiteral("account"), account.toJson()},
            {QStringLiteral("device"), device.toJson()}};
}

JsonRead<SyncMessage> SyncMessage::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<SyncMessage>(bytes);
}

SyncMessage SyncMessage::read(json::Value &value)
{
    SyncMessage message;
    // `createdAt` needs readDate because it is held as a Date; the time fields of the other
    // records are plain strings and use the default reader.
    readObject(value, "SyncMessage", required("id", message.id), required("role", message.role),
               required("text", message.text), required("createdAt", message.createdAt, readDate),
               required("attachmentNames", message.attachmentNames));
    return message;
}

QJsonObject SyncMessage::toJson() const
{
    return {{QStringLiteral("id"), codec::uuidString(id)},
            {QStringLiteral("role"), role},
            {QStringLiteral("text"), text},
            {QStringLiteral("createdAt"), codec::iso8601(createdAt)},
            {QStringLiteral("attachmentNames"), stringArray(attachmentNames)}};
}

JsonRead<SyncConversation> SyncConversation::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<SyncConversation>(bytes);
}

SyncConversation SyncConversation::read(json::Value &value)
{
    SyncConversation conversation;
    // `revision` and `updatedAt` are read independently and not compared with each other here, so
    // code that relies on their relation gets whatever the hub sent.
    readObject(value, "SyncConversation", required("id", conversation.id),
               required("title", conversation.title),
               required("revision", conversation.revision, readInteger),
               required("updatedAt", conversation.updatedAt, readDate),
               required("deleted", conversation.deleted),
               required("messages", conversation.messages, listOf(SyncMessage::read)));
    return conversation;
}

QJsonObject SyncConversation::toJson() const
{
    // Messages are written in list order. A conversation marked deleted is written with the same
    // fields as a live one, including whatever messages it still holds.
    QJsonArray list;
    for (const SyncMessage &message : messages)
        list.append(message.toJson());
    return {{QStringLiteral("id"), codec::uuidString(id)},
            {QStringLiteral("title"), title},
            {QStringLiteral("revision"), revision},
            {QStringLiteral("updatedAt"), codec::iso8601(updatedAt)},
            {QStringLiteral("deleted"), deleted},
            {QStringLiteral("messages"), list}};
}

JsonRead<PairingCode> PairingCode::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<PairingCode>(bytes);
}

PairingCode PairingCode::read(json::Value &value)
{
    PairingCode code;
    readObject(value, "PairingCode", required("code", code.code),
               required("expiresAt", code.expiresAt));
    return code;
}

QJsonObject PairingCode::toJson() const
{
    return {{QStringLiteral("code"), code}, {QStringLiteral("expiresAt"), expiresAt}};
}

JsonRead<DeviceTask> DeviceTask::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<DeviceTask>(bytes);
}

DeviceTask DeviceTask::read(json::Value &value)
{
    DeviceTask task;
    // The action and the status are taken as plain text, so a word this program does not know
    // still reads; whoever acts on the task has to handle it.
    readObject(value, "DeviceTask", required("id", task.id),
               required("cursor", task.cursor, readInteger),
               required("sourceDeviceID", task.sourceDeviceID),
               required("targetDeviceID", task.targetDeviceID),
               optional("sourceDeviceName", task.sourceDeviceName), required("action", task.action),
               required("payload", task.payload, readStringMap), required("status", task.status),
               required("createdAt", task.createdAt), required("expiresAt", task.expiresAt));
    return task;
}

QJsonObject DeviceTask::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), codec::uuidString(id)},
                       {QStringLiteral("cursor"), cursor},
                       {QStringLiteral("sourceDeviceID"), codec::uuidString(sourceDeviceID)},
                       {QStringLiteral("targetDeviceID"), codec::uuidString(targetDeviceID)},
                       {QStringLiteral("action"), action},
                       {QStringLiteral("payload"), stringObject(payload)},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("createdAt"), createdAt},
                       {QStringLiteral("expiresAt"), expiresAt}};
    if (sourceDeviceName)
        object.insert(QStringLiteral("sourceDeviceName"), *sourceDeviceName);
    return object;
}

// ---- enumerations ----

QString title(RemoteControlPermission permission)
{
    // Without a default branch, compilers can warn when a new enumerator has no label. The empty
    // string after the switch is reached only by a value outside the enumeration.
    switch (permission) {
    case RemoteControlPermission::askEveryTime: return QStringLiteral("需要许可");
    case RemoteControlPermission::automatic: return QStringLiteral("自动操控");
    case RemoteControlPermission::fullAllowed: return QStringLiteral("完全允许");
    }
    return {};
}

QString displayName(RemotePhoneAction action)
{
    // These labels are for display only; what travels to the phone is the raw value from
    // RawValues. A new action needs a case here, in symbolName and in RawValues.
    switch (action) {
    case RemotePhoneAction::new_chat: return QStringLiteral("新建对话");
    case RemotePhoneAction::open_conversation: return QStringLiteral("打开对话");
    case RemotePhoneAction::set_mode: return QStringLiteral("切换回答模式");
    case RemotePhoneAction::send_prompt: return QStringLiteral("填写并发送问题");
    case RemotePhoneAction::start_voice: return QStringLiteral("打开语音对话");
    case RemotePhoneAction::open_nimbra_url: return QStringLiteral("打开 Nimbra 链接");
    case RemotePhoneAction::run_shortcut: return QStringLiteral("运行指定快捷指令");
    }
    return {};
}

QString symbolName(RemotePhoneAction action)
{
    switch (action) {
    case RemotePhoneAction::new_chat: return QStringLiteral("square.and.pencil");
    case RemotePhoneAction::open_conversation: return QStringLiteral("text.bubble");
    case RemotePhoneAction::set_mode: return QStringLiteral("switch.2");
    case RemotePhoneAction::send_prompt: return QStringLiteral("paperplane");
    case RemotePhoneAction::start_voice: return QStringLiteral("waveform");
    case RemotePhoneAction::open_nimbra_url: return QStringLiteral("link");
    case RemotePhoneAction::run_shortcut: return QStringLiteral("square.stack.3d.up");
    }
    return {};
}

// ---- request bodies ----

QStringList SignInBody::macCapabilities()
{
    // The order is part of the value, since SignInBody and DeviceSummary compare their
    // capabilities as ordered lists.
    return {QStringLiteral("chat"),  QStringLiteral("sync"),  QStringLiteral("speech"),
            QStringLiteral("voice"), QStringLiteral("agent"), QStringLiteral("pairing")};
}

QString SignInBody::deviceNameFor(const std::optional<QString> &computerName)
{
    // Cutting by graphemes keeps a character built from several code points whole: such an emoji
    // counts as one of the 80 and is never split. value_or replaces only an absent name.
    return text::graphemePrefix(computerName.value_or(QStringLiteral("Mac")),
                                maximumDeviceNameCharacters);
}

SignInBody SignInBody::owner(const QString &password, const std::optional<QString> &computerName)
{
    // Designated initializers must follow the order in which the struct declares its members, so
    // reordering the fields of SignInBody means reordering these lines as well. Only the password
    // and the device name vary between calls.
    return {.username = QLatin1StringView(ownerUsername),
            .password = password,
            .deviceName = deviceNameFor(computerName),
            .deviceKind = QLatin1StringView(macDeviceKind),
            .capabilities = macCapabilities()};
}

QJsonObject SignInBody::toJson() const
{
    return {{QStringLiteral("username"), username},
            {QStringLiteral("password"), password},
            {QStringLiteral("deviceName"), deviceName},
            {QStringLiteral("deviceKind"), deviceKind},
            {QStringLiteral("capabilities"), stringArray(capabilities)}};
}

QJsonObject PhoneTaskBody::toJson() const
{
    // Carries only what the sender chooses. The id, cursor, source device, status and times found
    // in a DeviceTask are not part of this body.
    return {{QStringLiteral("targetDeviceID"), codec::uuidString(targetDeviceID)},
            {QStringLiteral("action"), action},
            {QStringLiteral("payload"), stringObject(payload)}};
}

QJsonObject TaskStatusBody::toJson() const
{
    return {{QStringLiteral("status"), status}};
}

// ---- answers ----

JsonRead<AuthResponse> AuthResponse::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<AuthResponse>(bytes);
}

AuthResponse AuthResponse::read(json::Value &value)
{
    // Holds the same token, account and device as an AccountSession but no base URL, so code
    // building a session from it must supply the address itself.
    AuthResponse response;
    readObject(value, "AuthResponse", required("token", response.token),
               required("account", response.account, AccountSummary::read),
               required("device", response.device, DeviceSummary::read));
    return response;
}

JsonRead<IdentityResponse> IdentityResponse::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<IdentityResponse>(bytes);
}

IdentityResponse IdentityResponse::read(json::Value &value)
{
    IdentityResponse response;
    // Unlike AuthResponse this has no token, so a caller checking a session has to keep the one it
    // already holds.
    readObject(value, "IdentityResponse",
               required("account", response.account, AccountSummary::read),
               required("device", response.device, DeviceSummary::read));
    return response;
}

JsonRead<DevicesResponse> DevicesResponse::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<DevicesResponse>(bytes);
}

DevicesResponse DevicesResponse::read(json::Value &value)
{
    DevicesResponse response;
    readObject(value, "DevicesResponse",
               required("devices", response.devices, listOf(DeviceSummary::read)));
    return response;
}

JsonRead<ConversationsResponse> ConversationsResponse::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<ConversationsResponse>(bytes);
}

ConversationsResponse ConversationsResponse::read(json::Value &value)
{
    ConversationsResponse response;
    // The cursor is required even when the page holds no conversations. One malformed message
    // fails its conversation and with it the whole page, cursor included.
    readObject(value, "ConversationsResponse",
               required("conversations", response.conversations, listOf(SyncConversation::read)),
               required("cursor", response.cursor, readInteger));
    return response;
}

JsonRead<TasksResponse> TasksResponse::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<TasksResponse>(bytes);
}

TasksResponse TasksResponse::read(json::Value &value)
{
    TasksResponse response;
    // Works like the conversations page: a single unreadable task means that neither the other
    // tasks nor the cursor reach the caller.
    readObject(value, "TasksResponse", required("tasks", response.tasks, listOf(DeviceTask::read)),
               required("cursor", response.cursor, readInteger));
    return response;
}

JsonRead<APIError> APIError::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<APIError>(bytes);
}

APIError APIError::read(json::Value &value)
{
    APIError error;
    // An error answer whose body is not this JSON, such as an HTML page, gives a DecodingError, so
    // callers need a fallback that does not depend on the hub's text.
    readObject(value, "APIError", required("error", error.error));
    return error;
}

JsonRead<HubHealth> HubHealth::fromJson(QByteArrayView bytes)
{
    return accountJson::decode<HubHealth>(bytes);
}

HubHealth HubHealth::read(json::Value &value)
{
    HubHealth health;
    // Both words are read without comparing them to expected values; a successful read shows the
    // shape of the answer, and the caller must still judge its content.
    readObject(value, "HubHealth", required("status", health.status),
               required("service", health.service));
    return health;
}

} // namespace nimbra

namespace nimbra::json {

tl::expected<AccountSession, DecodingError> JsonCodec<AccountSession>::decode(QByteArrayView bytes)
{
    // Stored sessions go through the same strict reader as hub answers, so adding a required field
    // to AccountSession, AccountSummary or DeviceSummary makes sessions saved before that change
    // unreadable.
    return AccountSession::fromJson(bytes);
}

QByteArray JsonCodec<RemoteControlPermission>::encode(RemoteControlPermission value)
{
    // Writes the raw name as a JSON string, quotes included: `automatic` becomes "automatic".
    // Renaming a raw value would therefore make permissions already stored under the old name fail
    // to read.
    return JsonWriter().value(toRaw(value)).take();
}

tl::expected<RemoteControlPermission, DecodingError> JsonCodec<RemoteControlPermission>::decode(
        QByteArrayView bytes)
{
    // The document is a bare string and not an object, so "permission" is no key to look up in it;
    // it only gives the value a name for the reader.
    return json::decode<RemoteControlPermission>(bytes, [](Value &root) {
        return json::read<RemoteControlPermission>(root, "permission");
    });
}

} // namespace nimbra::json
