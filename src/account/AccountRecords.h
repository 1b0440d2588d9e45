#pragma once

#include "platform/Codecs.h"
#include "platform/Errors.h"
#include "platform/JsonCodec.h"
#include "platform/RawEnum.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <tl/expected.hpp>

#include <array>
#include <optional>

// The records this computer exchanges with the account hub, in their JSON wire form.
//
// Reading (`fromJson` for a document, `read` for a value inside one) is strict and all-or-nothing:
// every non-optional key is required; a missing key, a null or a value of the wrong type fails the
// whole record and whatever contains it (one bad element fails the whole list); unknown keys are
// ignored; an optional key that is missing or null reads as absent. UUIDs are read in either case
// and written upper case; Int64 fields take integers only (also written as 2.0 or 2e3, as writers
// that hold every number as a double do); dates (only `SyncMessage::createdAt` and
// `SyncConversation::updatedAt`) are internet date-times without fractional seconds, written in UTC
// with "Z", read with "Z" or an offset. The hub's other times stay opaque text.
//
// Writing (`toJson`) writes every field; an optional field only when it holds a value.

namespace nimbra {

template<typename T>
using JsonRead = tl::expected<T, DecodingError>;

namespace accountJson {

// Compact UTF-8 JSON of one object.
QByteArray serialize(const QJsonObject &object);

template<typename T>
struct Reader {
    static T read(json::Value &value) { return T::read(value); }
};
template<typename T>
struct Reader<std::optional<T>> {
    static std::optional<T> read(json::Value &value)
    {
        if (value.isNull())
            return std::nullopt;
        return T::read(value);
    }
};

// One document read as T; for std::optional<T>, a JSON null reads as absent.
template<typename T>
JsonRead<T> decode(QByteArrayView bytes)
{
    return json::decode<T>(bytes, &Reader<T>::read);
}

} // namespace accountJson

// The owner account as the hub reports it.
struct AccountSummary {
    QUuid id;
    QString username;

    static JsonRead<AccountSummary> fromJson(QByteArrayView bytes);
    static AccountSummary read(json::Value &value);
    QJsonObject toJson() const;
    bool operator==(const AccountSummary &) const = default;
};

// One device signed in to the account; identified by `id`.
struct DeviceSummary {
    QUuid id;
    QString name;
    QString kind; // "mac", "iphone" or any other word
    QStringList capabilities; // order matters for equality
    std::optional<QString> lastSeenAt; // the hub's text, never parsed

    // `kind` lower-cased is "iphone" (untrimmed).
    bool isIPhone() const;

    static JsonRead<DeviceSummary> fromJson(QByteArrayView bytes);
    static DeviceSummary read(json::Value &value);
    QJsonObject toJson() const;
    bool operator==(const DeviceSummary &) const = default;
};

// The owner's signed-in session on this computer. Stored in the secure store as one JSON object
// (see the JsonCodec below); `token` is a secret: never log or show it.
struct AccountSession {
    QUrl baseURL; // written as its absolute string; a string that is no URL fails reading
    QString token;
    AccountSummary account;
    DeviceSummary device; // this computer's own record; its capabilities gate operations

    static JsonRead<AccountSession> fromJson(QByteArrayView bytes);
    static AccountSession read(json::Value &value);
    QJsonObject toJson() const;
    bool operator==(const AccountSession &) const = default;
};

// One message of a synchronised conversation; identified by `id`.
struct SyncMessage {
    QUuid id;
    QString role; // "user" or "assistant" when built here; any text when read
    QString text;
    Date createdAt = 0;
    QStringList attachmentNames; // required on the wire, even when empty

    static JsonRead<SyncMessage> fromJson(QByteArrayView bytes);
    static SyncMessage read(json::Value &value);
    QJsonObject toJson() const;
    bool operator==(const SyncMessage &) const = default;
};

// One conversation as the hub keeps it; identified by `id`. It has no creation time.
struct SyncConversation {
    QUuid id;
    QString title;
    qint64 revision = 1; // milliseconds since 1970 of `updatedAt`, at least 1
    Date updatedAt = 0;
    bool deleted = false; // the tombstone flag; required on the wire
    QList<SyncMessage> messages;

    static JsonRead<SyncConversation> fromJson(QByteArrayView bytes);
    static SyncConversation read(json::Value &value);
    QJsonObject toJson() const;
    bool operator==(const SyncConversation &) const = default;
};

// A one-time code with which a phone pairs with the account.
struct PairingCode {
    QString code;
    QString expiresAt; // the hub's text, never parsed

    static JsonRead<PairingCode> fromJson(QByteArrayView bytes);
    static PairingCode read(json::Value &value);
    QJsonObject toJson() const;
    bool operator==(const PairingCode &) const = default;
};

// A task from one device of the account to another; identified by `id`.
struct DeviceTask {
    QUuid id;
    qint64 cursor = 0; // position in the hub's sequence of tasks
    QUuid sourceDeviceID;
    QUuid targetDeviceID;
    std::optional<QString> sourceDeviceName;
    QString action; // a RemotePhoneAction raw value, or "open_application" towards this computer
    QMap<QString, QString> payload; // every value a string on the wire
    QString status; // "pending_confirmation", "confirmed", "executing", "completed", ...
    QString createdAt; // the hub's text, never parsed
    QString expiresAt; // the hub's text, never parsed

    static JsonRead<DeviceTask> fromJson(QByteArrayView bytes);
    static DeviceTask read(json::Value &value);
    QJsonObject toJson() const;
    bool operator==(const DeviceTask &) const = default;
};

// How this computer handles a request from a phone. Its JSON form is the raw value as a single
// string; reading any other string fails.
enum class RemoteControlPermission { askEveryTime, automatic, fullAllowed };

template<>
struct RawValues<RemoteControlPermission> {
    static constexpr std::array cases = {
            std::pair{RemoteControlPermission::askEveryTime, "askEveryTime"},
            std::pair{RemoteControlPermission::automatic, "automatic"},
            std::pair{RemoteControlPermission::fullAllowed, "fullAllowed"},
    };
};

// The picker's label: "需要许可", "自动操控", "完全允许".
QString title(RemoteControlPermission permission);

// What this computer can ask a paired phone to do; the case names are the raw values, which
// travel as a task's `action`.
enum class RemotePhoneAction {
    new_chat,
    open_conversation,
    set_mode,
    send_prompt,
    start_voice,
    open_nimbra_url,
    run_shortcut,
};

template<>
struct RawValues<RemotePhoneAction> {
    static constexpr std::array cases = {
            std::pair{RemotePhoneAction::new_chat, "new_chat"},
            std::pair{RemotePhoneAction::open_conversation, "open_conversation"},
            std::pair{RemotePhoneAction::set_mode, "set_mode"},
            std::pair{RemotePhoneAction::send_prompt, "send_prompt"},
            std::pair{RemotePhoneAction::start_voice, "start_voice"},
            std::pair{RemotePhoneAction::open_nimbra_url, "open_nimbra_url"},
            std::pair{RemotePhoneAction::run_shortcut, "run_shortcut"},
    };
};

QString displayName(RemotePhoneAction action);
// The product's symbol name ("square.and.pencil", ...); the icon table maps it to a theme icon.
QString symbolName(RemotePhoneAction action);

// ---- Request bodies ----

// Registration and login: {"username", "password", "deviceName", "deviceKind", "capabilities"}.
// The password is a secret: never log the body.
struct SignInBody {
    static constexpr auto ownerUsername = "nimbra-owner";
    static constexpr auto macDeviceKind = "mac";
    static constexpr qsizetype maximumDeviceNameCharacters = 80; // user-perceived characters

    // "chat", "sync", "speech", "voice", "agent", "pairing", in this order.
    static QStringList macCapabilities();
    // The computer's name, or "Mac" when it has none, cut to its first 80 user-perceived
    // characters; an empty name stays empty.
    static QString deviceNameFor(const std::optional<QString> &computerName);
    // The owner's body: `password` as typed (not trimmed).
    static SignInBody owner(const QString &password, const std::optional<QString> &computerName);

    QString username;
    QString password;
    QString deviceName;
    QString deviceKind;
    QStringList capabilities;

    QJsonObject toJson() const;
    bool operator==(const SignInBody &) const = default;
};

// A task for a phone: {"targetDeviceID": upper-case UUID, "action", "payload": {String: String}}.
struct PhoneTaskBody {
    QUuid targetDeviceID;
    QString action;
    QMap<QString, QString> payload;

    QJsonObject toJson() const;
};

// A task status report: {"status": word}.
struct TaskStatusBody {
    QString status;

    QJsonObject toJson() const;
};

// ---- Answers of the hub (read only) ----

// Registration and login.
struct AuthResponse {
    QString token;
    AccountSummary account;
    DeviceSummary device;
    static JsonRead<AuthResponse> fromJson(QByteArrayView bytes);
    static AuthResponse read(json::Value &value);
};

// The session check (GET /v1/account).
struct IdentityResponse {
    AccountSummary account;
    DeviceSummary device;
    static JsonRead<IdentityResponse> fromJson(QByteArrayView bytes);
    static IdentityResponse read(json::Value &value);
};

// The device list, in the hub's order.
struct DevicesResponse {
    QList<DeviceSummary> devices;
    static JsonRead<DevicesResponse> fromJson(QByteArrayView bytes);
    static DevicesResponse read(json::Value &value);
};

// One page of conversations.
struct ConversationsResponse {
    QList<SyncConversation> conversations;
    qint64 cursor = 0;
    static JsonRead<ConversationsResponse> fromJson(QByteArrayView bytes);
    static ConversationsResponse read(json::Value &value);
};

// One page of device tasks.
struct TasksResponse {
    QList<DeviceTask> tasks;
    qint64 cursor = 0;
    static JsonRead<TasksResponse> fromJson(QByteArrayView bytes);
    static TasksResponse read(json::Value &value);
};

// The body of an answer that is not a success.
struct APIError {
    QString error;
    static JsonRead<APIError> fromJson(QByteArrayView bytes);
    static APIError read(json::Value &value);
};

// The health endpoint's answer.
struct HubHealth {
    QString status;
    QString service;
    static JsonRead<HubHealth> fromJson(QByteArrayView bytes);
    static HubHealth read(json::Value &value);
};

} // namespace nimbra

// The secure-store form of the session and of the phone-control permission.
namespace nimbra::json {

template<>
struct JsonCodec<AccountSession> {
    static QByteArray encode(const AccountSession &value)
    {
        return accountJson::serialize(value.toJson());
    }
    static tl::expected<AccountSession, DecodingError> decode(QByteArrayView bytes);
};

template<>
struct JsonCodec<RemoteControlPermission> {
    static QByteArray encode(RemoteControlPermission value);
    static tl::expected<RemoteControlPermission, DecodingError> decode(QByteArrayView bytes);
};

} // namespace nimbra::json
