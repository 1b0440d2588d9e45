#include "account/AccountRecords.h"

#include "platform/JsonWriter.h"
#include "platform/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace nimbra {

namespace {

// A reading failure inside this file; every public reader turns it into a DecodingError for the
// whole document.
struct ReadFailure {
    QString reason;
};

[[noreturn]] void failWith(const QString &reason)
{
    throw ReadFailure{reason};
}

template<typename Read>
auto guarded(Read &&read) -> JsonRead<decltype(read())>
{
    try {
        return read();
    } catch (const ReadFailure &failure) {
        return tl::unexpected(DecodingError{failure.reason});
    }
}

// The members of one JSON object, read by the record rules.
class Fields {
public:
    Fields(const QJsonValue &value, const char *record) : m_record(record)
    {
        if (!value.isObject())
            failWith(QLatin1StringView(record) + QStringLiteral(": not an object"));
        m_object = value.toObject();
    }

    QJsonValue required(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1StringView(key));
        if (value.isUndefined())
            fail(key, "missing");
        if (value.isNull())
            fail(key, "null");
        return value;
    }

    QString string(const char *key) const
    {
        const QJsonValue value = required(key);
        if (!value.isString())
            fail(key, "not a string");
        return value.toString();
    }

    std::optional<QString> optionalString(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1StringView(key));
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            fail(key, "not a string");
        return value.toString();
    }

    bool boolean(const char *key) const
    {
        const QJsonValue value = required(key);
        if (!value.isBool())
            fail(key, "not a boolean");
        return value.toBool();
    }

    qint64 int64(const char *key) const
    {
        const QJsonValue value = required(key);
        // toInteger gives its default unless the number is an integer that fits; two different
        // defaults tell a fraction or an overflow apart from a real value.
        if (!value.isDouble() || value.toInteger(0) != value.toInteger(1))
            fail(key, "not a 64-bit integer");
        return value.toInteger();
    }

    QUuid uuid(const char *key) const
    {
        const auto uuid = codec::parseUuid(string(key));
        if (!uuid)
            fail(key, "not a UUID");
        return *uuid;
    }

    Date date(const char *key) const
    {
        const auto date = codec::parseIso8601(string(key));
        if (!date)
            fail(key, "not an internet date-time without fractions");
        return *date;
    }

    QUrl url(const char *key) const
    {
        const auto url = codec::parseUrl(string(key));
        if (!url)
            fail(key, "not a URL");
        return *url;
    }

    QStringList stringList(const char *key) const
    {
        const QJsonValue value = required(key);
        if (!value.isArray())
            fail(key, "not an array");
        QStringList list;
        const QJsonArray array = value.toArray();
        list.reserve(array.size());
        for (const QJsonValue &item : array) {
            if (!item.isString())
                fail(key, "holds a value that is not a string");
            list.append(item.toString());
        }
        return list;
    }

    QMap<QString, QString> stringMap(const char *key) const
    {
        const QJsonValue value = required(key);
        if (!value.isObject())
            fail(key, "not an object");
        QMap<QString, QString> map;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isString())
                fail(key, "holds a value that is not a string");
            map.insert(it.key(), it.value().toString());
        }
        return map;
    }

    template<typename ReadItem>
    auto list(const char *key, ReadItem &&readItem) const
            -> QList<decltype(readItem(std::declval<const QJsonValue &>()))>
    {
        const QJsonValue value = required(key);
        if (!value.isArray())
            fail(key, "not an array");
        QList<decltype(readItem(std::declval<const QJsonValue &>()))> list;
        const QJsonArray array = value.toArray();
        list.reserve(array.size());
        for (const QJsonValue &item : array)
            list.append(readItem(item));
        return list;
    }

private:
    [[noreturn]] void fail(const char *key, const char *what) const
    {
        failWith(QLatin1StringView(m_record) + u'.' + QLatin1StringView(key) + u' '
                 + QLatin1StringView(what));
    }

    const char *m_record;
    QJsonObject m_object;
};

QJsonArray stringArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &item : list)
        array.append(item);
    return array;
}

QJsonObject stringObject(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

AccountSummary readAccount(const QJsonValue &value)
{
    const Fields fields(value, "AccountSummary");
    return {.id = fields.uuid("id"), .username = fields.string("username")};
}

DeviceSummary readDevice(const QJsonValue &value)
{
    const Fields fields(value, "DeviceSummary");
    return {.id = fields.uuid("id"),
            .name = fields.string("name"),
            .kind = fields.string("kind"),
            .capabilities = fields.stringList("capabilities"),
            .lastSeenAt = fields.optionalString("lastSeenAt")};
}

AccountSession readSession(const QJsonValue &value)
{
    const Fields fields(value, "AccountSession");
    return {.baseURL = fields.url("baseURL"),
            .token = fields.string("token"),
            .account = readAccount(fields.required("account")),
            .device = readDevice(fields.required("device"))};
}

SyncMessage readMessage(const QJsonValue &value)
{
    const Fields fields(value, "SyncMessage");
    return {.id = fields.uuid("id"),
            .role = fields.string("role"),
            .text = fields.string("text"),
            .createdAt = fields.date("createdAt"),
            .attachmentNames = fields.stringList("attachmentNames")};
}

SyncConversation readConversation(const QJsonValue &value)
{
    const Fields fields(value, "SyncConversation");
    return {.id = fields.uuid("id"),
            .title = fields.string("title"),
            .revision = fields.int64("revision"),
            .updatedAt = fields.date("updatedAt"),
            .deleted = fields.boolean("deleted"),
            .messages = fields.list("messages", readMessage)};
}

PairingCode readPairingCode(const QJsonValue &value)
{
    const Fields fields(value, "PairingCode");
    return {.code = fields.string("code"), .expiresAt = fields.string("expiresAt")};
}

DeviceTask readTask(const QJsonValue &value)
{
    const Fields fields(value, "DeviceTask");
    return {.id = fields.uuid("id"),
            .cursor = fields.int64("cursor"),
            .sourceDeviceID = fields.uuid("sourceDeviceID"),
            .targetDeviceID = fields.uuid("targetDeviceID"),
            .sourceDeviceName = fields.optionalString("sourceDeviceName"),
            .action = fields.string("action"),
            .payload = fields.stringMap("payload"),
            .status = fields.string("status"),
            .createdAt = fields.string("createdAt"),
            .expiresAt = fields.string("expiresAt")};
}

} // namespace

// ---- accountJson ----

JsonRead<QJsonValue> accountJson::parse(QByteArrayView bytes)
{
    // QJsonDocument takes only an object or an array at the top: wrap the text in an array and
    // require exactly one element, so "1,2" cannot pass as a single value.
    QByteArray wrapped;
    wrapped.reserve(bytes.size() + 2);
    wrapped.append('[').append(bytes).append(']');
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
    if (error.error != QJsonParseError::NoError)
        return tl::unexpected(DecodingError{error.errorString()});
    const QJsonArray array = document.array();
    if (array.size() != 1)
        return tl::unexpected(DecodingError{QStringLiteral("not a single JSON value")});
    return array.first();
}

QByteArray accountJson::serialize(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// ---- records ----

JsonRead<AccountSummary> AccountSummary::fromJson(const QJsonValue &value)
{
    return guarded([&] { return readAccount(value); });
}

QJsonObject AccountSummary::toJson() const
{
    return {{QStringLiteral("id"), codec::uuidString(id)}, {QStringLiteral("username"), username}};
}

bool DeviceSummary::isIPhone() const
{
    return kind.toLower() == u"iphone";
}

JsonRead<DeviceSummary> DeviceSummary::fromJson(const QJsonValue &value)
{
    return guarded([&] { return readDevice(value); });
}

QJsonObject DeviceSummary::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), codec::uuidString(id)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("kind"), kind},
                       {QStringLiteral("capabilities"), stringArray(capabilities)}};
    if (lastSeenAt)
        object.insert(QStringLiteral("lastSeenAt"), *lastSeenAt);
    return object;
}

JsonRead<AccountSession> AccountSession::fromJson(const QJsonValue &value)
{
    return guarded([&] { return readSession(value); });
}

QJsonObject AccountSession::toJson() const
{
    return {{QStringLiteral("baseURL"), baseURL.toString(QUrl::FullyEncoded)},
            {QStringLiteral("token"), token},
            {QStringLiteral("account"), account.toJson()},
            {QStringLiteral("device"), device.toJson()}};
}

JsonRead<SyncMessage> SyncMessage::fromJson(const QJsonValue &value)
{
    return guarded([&] { return readMessage(value); });
}

QJsonObject SyncMessage::toJson() const
{
    return {{QStringLiteral("id"), codec::uuidString(id)},
            {QStringLiteral("role"), role},
            {QStringLiteral("text"), text},
            {QStringLiteral("createdAt"), codec::iso8601(createdAt)},
            {QStringLiteral("attachmentNames"), stringArray(attachmentNames)}};
}

JsonRead<SyncConversation> SyncConversation::fromJson(const QJsonValue &value)
{
    return guarded([&] { return readConversation(value); });
}

QJsonObject SyncConversation::toJson() const
{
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

JsonRead<PairingCode> PairingCode::fromJson(const QJsonValue &value)
{
    return guarded([&] { return readPairingCode(value); });
}

QJsonObject PairingCode::toJson() const
{
    return {{QStringLiteral("code"), code}, {QStringLiteral("expiresAt"), expiresAt}};
}

JsonRead<DeviceTask> DeviceTask::fromJson(const QJsonValue &value)
{
    return guarded([&] { return readTask(value); });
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
    switch (permission) {
    case RemoteControlPermission::askEveryTime: return QStringLiteral("需要许可");
    case RemoteControlPermission::automatic: return QStringLiteral("自动操控");
    case RemoteControlPermission::fullAllowed: return QStringLiteral("完全允许");
    }
    return {};
}

QString displayName(RemotePhoneAction action)
{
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
    return {QStringLiteral("chat"),  QStringLiteral("sync"),  QStringLiteral("speech"),
            QStringLiteral("voice"), QStringLiteral("agent"), QStringLiteral("pairing")};
}

QString SignInBody::deviceNameFor(const std::optional<QString> &computerName)
{
    return text::graphemePrefix(computerName.value_or(QStringLiteral("Mac")),
                                maximumDeviceNameCharacters);
}

SignInBody SignInBody::owner(const QString &password, const std::optional<QString> &computerName)
{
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
    return {{QStringLiteral("targetDeviceID"), codec::uuidString(targetDeviceID)},
            {QStringLiteral("action"), action},
            {QStringLiteral("payload"), stringObject(payload)}};
}

QJsonObject TaskStatusBody::toJson() const
{
    return {{QStringLiteral("status"), status}};
}

// ---- answers ----

JsonRead<AuthResponse> AuthResponse::fromJson(const QJsonValue &value)
{
    return guarded([&] {
        const Fields fields(value, "AuthResponse");
        return AuthResponse{.token = fields.string("token"),
                            .account = readAccount(fields.required("account")),
                            .device = readDevice(fields.required("device"))};
    });
}

JsonRead<IdentityResponse> IdentityResponse::fromJson(const QJsonValue &value)
{
    return guarded([&] {
        const Fields fields(value, "IdentityResponse");
        return IdentityResponse{.account = readAccount(fields.required("account")),
                                .device = readDevice(fields.required("device"))};
    });
}

JsonRead<DevicesResponse> DevicesResponse::fromJson(const QJsonValue &value)
{
    return guarded([&] {
        const Fields fields(value, "DevicesResponse");
        return DevicesResponse{.devices = fields.list("devices", readDevice)};
    });
}

JsonRead<ConversationsResponse> ConversationsResponse::fromJson(const QJsonValue &value)
{
    return guarded([&] {
        const Fields fields(value, "ConversationsResponse");
        return ConversationsResponse{.conversations
                                     = fields.list("conversations", readConversation),
                                     .cursor = fields.int64("cursor")};
    });
}

JsonRead<TasksResponse> TasksResponse::fromJson(const QJsonValue &value)
{
    return guarded([&] {
        const Fields fields(value, "TasksResponse");
        return TasksResponse{.tasks = fields.list("tasks", readTask),
                             .cursor = fields.int64("cursor")};
    });
}

JsonRead<APIError> APIError::fromJson(const QJsonValue &value)
{
    return guarded([&] {
        const Fields fields(value, "APIError");
        return APIError{.error = fields.string("error")};
    });
}

JsonRead<HubHealth> HubHealth::fromJson(const QJsonValue &value)
{
    return guarded([&] {
        const Fields fields(value, "HubHealth");
        return HubHealth{.status = fields.string("status"), .service = fields.string("service")};
    });
}

} // namespace nimbra

namespace nimbra::json {

tl::expected<AccountSession, DecodingError> JsonCodec<AccountSession>::decode(QByteArrayView bytes)
{
    auto value = accountJson::parse(bytes);
    if (!value)
        return tl::unexpected(value.error());
    return AccountSession::fromJson(*value);
}

QByteArray JsonCodec<RemoteControlPermission>::encode(RemoteControlPermission value)
{
    return JsonWriter().value(toRaw(value)).take();
}

tl::expected<RemoteControlPermission, DecodingError> JsonCodec<RemoteControlPermission>::decode(
        QByteArrayView bytes)
{
    auto value = accountJson::parse(bytes);
    if (!value)
        return tl::unexpected(value.error());
    if (!value->isString())
        return tl::unexpected(DecodingError{QStringLiteral("permission: not a string")});
    const auto permission = fromRaw<RemoteControlPermission>(value->toString());
    if (!permission)
        return tl::unexpected(DecodingError{QStringLiteral("permission: unknown value")});
    return *permission;
}

} // namespace nimbra::json
