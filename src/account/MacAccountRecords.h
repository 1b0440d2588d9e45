#pragma once

#include "platform/Codecs.h"
#include "platform/Errors.h"
#include "platform/JsonCodec.h"
#include "platform/RawEnum.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <tl/expected.hpp>

#include <array>
#include <optional>

// The records the Mac exchanges with the account hub, in their JSON wire form.
//
// Reading (`fromJson`) is strict and all-or-nothing: every non-optional key is required; a missing
// key, a null or a value of the wrong type fails the whole record and whatever contains it (one
// bad element fails the whole list); unknown keys are ignored; an optional key that is missing or
// null reads as absent. UUIDs are read in either case and written upper case; Int64 fields take
// integers only; dates (only `MacSyncMessage::createdAt` and `MacSyncConversation::updatedAt`) are
// internet date-times without fractional seconds, written in UTC with "Z", read with "Z" or an
// offset. The hub's other times stay opaque text.
//
// Writing (`toJson`) writes every field; an optional field only when it holds a value.

namespace nimbra {

template<typename T>
using JsonRead = tl::expected<T, DecodingError>;

namespace accountJson {

// Any single JSON value, a lone null, string or number included (QJsonDocument alone refuses
// those at the top level). Empty or malformed text fails.
JsonRead<QJsonValue> parse(QByteArrayView bytes);
// Compact UTF-8 JSON of one object.
QByteArray serialize(const QJsonObject &object);

} // namespace accountJson

// The owner account as the hub reports it.
struct MacAccountSummary {
    QUuid id;
    QString username;

    static JsonRead<MacAccountSummary> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const MacAccountSummary &) const = default;
};

// One device signed in to the account; identified by `id`.
struct MacDeviceSummary {
    QUuid id;
    QString name;
    QString kind; // "mac", "iphone" or any other word
    QStringList capabilities; // order matters for equality
    std::optional<QString> lastSeenAt; // the hub's text, never parsed

    // `kind` lower-cased is "iphone" (untrimmed).
    bool isIPhone() const;

    static JsonRead<MacDeviceSummary> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const MacDeviceSummary &) const = default;
};

// The owner's signed-in session on this computer. Stored in the secure store as one JSON object
// (see the JsonCodec below); `token` is a secret: never log or show it.
struct MacAccountSession {
    QUrl baseURL; // written as its absolute string; a string that is no URL fails reading
    QString token;
    MacAccountSummary account;
    MacDeviceSummary device; // this computer's own record; its capabilities gate operations

    static JsonRead<MacAccountSession> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const MacAccountSession &) const = default;
};

// One message of a synchronised conversation; identified by `id`.
struct MacSyncMessage {
    QUuid id;
    QString role; // "user" or "assistant" when built here; any text when read
    QString text;
    Date createdAt = 0;
    QStringList attachmentNames; // required on the wire, even when empty

    static JsonRead<MacSyncMessage> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const MacSyncMessage &) const = default;
};

// One conversation as the hub keeps it; identified by `id`. It has no creation time.
struct MacSyncConversation {
    QUuid id;
    QString title;
    qint64 revision = 1; // milliseconds since 1970 of `updatedAt`, at least 1
    Date updatedAt = 0;
    bool deleted = false; // the tombstone flag; required on the wire
    QList<MacSyncMessage> messages;

    static JsonRead<MacSyncConversation> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const MacSyncConversation &) const = default;
};

// A one-time code with which a phone pairs with the account.
struct MacPairingCode {
    QString code;
    QString expiresAt; // the hub's text, never parsed

    static JsonRead<MacPairingCode> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const MacPairingCode &) const = default;
};

// A task from one device of the account to another; identified by `id`.
struct MacDeviceTask {
    QUuid id;
    qint64 cursor = 0; // position in the hub's sequence of tasks
    QUuid sourceDeviceID;
    QUuid targetDeviceID;
    std::optional<QString> sourceDeviceName;
    QString action; // a MacRemotePhoneAction raw value, or "open_application" towards this computer
    QMap<QString, QString> payload; // every value a string on the wire
    QString status; // "pending_confirmation", "confirmed", "executing", "completed", ...
    QString createdAt; // the hub's text, never parsed
    QString expiresAt; // the hub's text, never parsed

    static JsonRead<MacDeviceTask> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const MacDeviceTask &) const = default;
};

// How this computer handles a request from a phone. Its JSON form is the raw value as a single
// string; reading any other string fails.
enum class MacRemoteControlPermission { askEveryTime, automatic, fullAllowed };

template<>
struct RawValues<MacRemoteControlPermission> {
    static constexpr std::array cases = {
            std::pair{MacRemoteControlPermission::askEveryTime, "askEveryTime"},
            std::pair{MacRemoteControlPermission::automatic, "automatic"},
            std::pair{MacRemoteControlPermission::fullAllowed, "fullAllowed"},
    };
};

// The picker's label: "需要许可", "自动操控", "完全允许".
QString title(MacRemoteControlPermission permission);

// What this computer can ask a paired phone to do; the case names are the raw values, which
// travel as a task's `action`.
enum class MacRemotePhoneAction {
    new_chat,
    open_conversation,
    set_mode,
    send_prompt,
    start_voice,
    open_nimbra_url,
    run_shortcut,
};

template<>
struct RawValues<MacRemotePhoneAction> {
    static constexpr std::array cases = {
            std::pair{MacRemotePhoneAction::new_chat, "new_chat"},
            std::pair{MacRemotePhoneAction::open_conversation, "open_conversation"},
            std::pair{MacRemotePhoneAction::set_mode, "set_mode"},
            std::pair{MacRemotePhoneAction::send_prompt, "send_prompt"},
            std::pair{MacRemotePhoneAction::start_voice, "start_voice"},
            std::pair{MacRemotePhoneAction::open_nimbra_url, "open_nimbra_url"},
            std::pair{MacRemotePhoneAction::run_shortcut, "run_shortcut"},
    };
};

QString displayName(MacRemotePhoneAction action);
// The product's symbol name ("square.and.pencil", ...); the icon table maps it to a theme icon.
QString symbolName(MacRemotePhoneAction action);

// ---- Request bodies ----

// Registration and login: {"username", "password", "deviceName", "deviceKind", "capabilities"}.
// The password is a secret: never log the body.
struct MacSignInBody {
    static constexpr auto ownerUsername = "nimbra-owner";
    static constexpr auto macDeviceKind = "mac";
    static constexpr qsizetype maximumDeviceNameCharacters = 80; // user-perceived characters

    // "chat", "sync", "speech", "voice", "agent", "pairing", in this order.
    static QStringList macCapabilities();
    // The computer's name, or "Mac" when it has none, cut to its first 80 user-perceived
    // characters; an empty name stays empty.
    static QString deviceNameFor(const std::optional<QString> &computerName);
    // The owner's body: `password` as typed (not trimmed).
    static MacSignInBody owner(const QString &password, const std::optional<QString> &computerName);

    QString username;
    QString password;
    QString deviceName;
    QString deviceKind;
    QStringList capabilities;

    QJsonObject toJson() const;
    bool operator==(const MacSignInBody &) const = default;
};

// A task for a phone: {"targetDeviceID": upper-case UUID, "action", "payload": {String: String}}.
struct MacPhoneTaskBody {
    QUuid targetDeviceID;
    QString action;
    QMap<QString, QString> payload;

    QJsonObject toJson() const;
};

// A task status report: {"status": word}.
struct MacTaskStatusBody {
    QString status;

    QJsonObject toJson() const;
};

// ---- Answers of the hub (read only) ----

// Registration and login.
struct MacAuthResponse {
    QString token;
    MacAccountSummary account;
    MacDeviceSummary device;
    static JsonRead<MacAuthResponse> fromJson(const QJsonValue &value);
};

// The session check (GET /v1/account).
struct MacIdentityResponse {
    MacAccountSummary account;
    MacDeviceSummary device;
    static JsonRead<MacIdentityResponse> fromJson(const QJsonValue &value);
};

// The device list, in the hub's order.
struct MacDevicesResponse {
    QList<MacDeviceSummary> devices;
    static JsonRead<MacDevicesResponse> fromJson(const QJsonValue &value);
};

// One page of conversations.
struct MacConversationsResponse {
    QList<MacSyncConversation> conversations;
    qint64 cursor = 0;
    static JsonRead<MacConversationsResponse> fromJson(const QJsonValue &value);
};

// One page of device tasks.
struct MacTasksResponse {
    QList<MacDeviceTask> tasks;
    qint64 cursor = 0;
    static JsonRead<MacTasksResponse> fromJson(const QJsonValue &value);
};

// The body of an answer that is not a success.
struct MacAPIError {
    QString error;
    static JsonRead<MacAPIError> fromJson(const QJsonValue &value);
};

// The health endpoint's answer.
struct MacHubHealth {
    QString status;
    QString service;
    static JsonRead<MacHubHealth> fromJson(const QJsonValue &value);
};

} // namespace nimbra

// The secure-store form of the session and of the phone-control permission.
namespace nimbra::json {

template<>
struct JsonCodec<MacAccountSession> {
    static QByteArray encode(const MacAccountSession &value)
    {
        return accountJson::serialize(value.toJson());
    }
    static tl::expected<MacAccountSession, DecodingError> decode(QByteArrayView bytes);
};

template<>
struct JsonCodec<MacRemoteControlPermission> {
    static QByteArray encode(MacRemoteControlPermission value);
    static tl::expected<MacRemoteControlPermission, DecodingError> decode(QByteArrayView bytes);
};

} // namespace nimbra::json
