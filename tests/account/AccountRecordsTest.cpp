/*
 * Checks how the account records are read from JSON and written back. Small builders return a
 * valid object for each basic record, wire() turns a value into bytes, and reader<T>() hides the
 * record type behind one function type, so that a single table can cover many records. The first
 * tests change one key or element of a valid object and expect the whole record to be refused. The
 * later ones check the written form, round trips, the form used for the secure store, values
 * derived from fields, and the bodies sent for signing in and for phone tasks.
 */
#include "account/AccountRecords.h"

#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

// The same id in both cases: the lower-case form serves as input, the upper-case form is what the
// records are expected to write.
const QString upperId = u"6F9619FF-8B86-D011-B42D-00CF4FC964FF"_s;
const QString lowerId = u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s;

QJsonObject account()
{
    return {{u"id"_s, upperId}, {u"username"_s, u"nimbra-owner"_s}};
}

// lastSeenAt has no "T" and no time zone on purpose. It is plain text to the reader, whereas a
// message's createdAt without a zone is refused.
QJsonObject device()
{
    return {{u"id"_s, upperId},
            {u"name"_s, u"书房的电脑"_s},
            {u"kind"_s, u"mac"_s},
            {u"capabilities"_s, QJsonArray{u"chat"_s, u"sync"_s}},
            {u"lastSeenAt"_s, u"2025-03-01 08:30"_s}};
}

// attachmentNames is empty but present, because the key is required even when there is nothing to
// list.
QJsonObject message()
{
    return {{u"id"_s, upperId},
            {u"role"_s, u"user"_s},
            {u"text"_s, u"你好"_s},
            {u"createdAt"_s, u"2025-03-01T08:30:00Z"_s},
            {u"attachmentNames"_s, QJsonArray{}}};
}

// The revision does not fit into 32 bits, so a reader that narrowed it would be noticed. It is the
// updatedAt below in milliseconds: 1740817800 seconds times 1000.
QJsonObject conversation()
{
    return {{u"id"_s, upperId},
            {u"title"_s, u"旅行"_s},
            {u"revision"_s, 1740817800000LL},
            {u"updatedAt"_s, u"2025-03-01T08:30:00Z"_s},
            {u"deleted"_s, false},
            {u"messages"_s, QJsonArray{message()}}};
}

// createdAt has a fraction and expiresAt is not a date at all. Both must be read, since a task's
// times are kept as text and not parsed.
QJsonObject task()
{
    return {{u"id"_s, upperId},
            {u"cursor"_s, 7},
            {u"sourceDeviceID"_s, upperId},
            {u"targetDeviceID"_s, upperId},
            {u"sourceDeviceName"_s, u"iPhone"_s},
            {u"action"_s, u"open_application"_s},
            {u"payload"_s, QJsonObject{{u"applicationName"_s, u"Calculator"_s}}},
            {u"status"_s, u"pending_confirmation"_s},
            {u"createdAt"_s, u"2025-03-01T08:30:00.123Z"_s},
            {u"expiresAt"_s, u"soon"_s}};
}

QJsonObject session()
{
    return {{u"baseURL"_s, u"http://127.0.0.1:8766"_s},
            {u"token"_s, u"t0k3n"_s},
            {u"account"_s, account()},
            {u"device"_s, device()}};
}

// The JSON text of any value, a lone null included.
QByteArray wire(const QJsonValue &value)
{
    // QJsonDocument takes just an object or an array at its top level, so the value is wrapped in
    // an array and the brackets are cut off. A null becomes "[null]", 6 bytes, and mid(1, 4)
    // leaves "null".
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

using Reads = std::function<bool(const QJsonValue &)>;

// Keeps just whether reading succeeded, so that records of different types fit into one table.
// Tests that look at the values call fromJson directly.
template<typename T>
Reads reader()
{
    return [](const QJsonValue &value) { return T::fromJson(wire(value)).has_value(); };
}

// Each record with a valid object, its required keys and its optional keys.
struct Shape {
    // Names the record in the trace of a failed expectation.
    const char *record;
    // Must contain all the required keys, and the optional ones too, so that removing one really
    // changes the object.
    QJsonObject valid;
    QStringList required;
    QStringList optional;
    Reads reads;
};

const QList<Shape> &shapes()
{
    // Built on the first call, which comes from a running test, when the id constants above are
    // already initialised.
    static const QList<Shape> list = {
            {"account", account(), {u"id"_s, u"username"_s}, {}, reader<AccountSummary>()},
            {"device",
             device(),
             {u"id"_s, u"name"_s, u"kind"_s, u"capabilities"_s},
             {u"lastSeenAt"_s},
             reader<DeviceSummary>()},
            {"session",
             session(),
             {u"baseURL"_s, u"token"_s, u"account"_s, u"device"_s},
             {},
             reader<AccountSession>()},
            {"message",
             message(),
             {u"id"_s, u"role"_s, u"text"_s, u"createdAt"_s, u"attachmentNames"_s},
             {},
             reader<SyncMessage>()},
            {"conversation",
             conversation(),
             {u"id"_s, u"title"_s, u"revision"_s, u"updatedAt"_s, u"deleted"_s, u"messages"_s},
             {},
             reader<SyncConversation>()},
            {"pairing code",
             {{u"code"_s, u"12345678"_s}, {u"expiresAt"_s, u"x"_s}},
             {u"code"_s, u"expiresAt"_s},
             {},
             reader<PairingCode>()},
            {"task",
             task(),
             {u"id"_s, u"cursor"_s, u"sourceDeviceID"_s, u"targetDeviceID"_s, u"action"_s,
              u"payload"_s, u"status"_s, u"createdAt"_s, u"expiresAt"_s},
             {u"sourceDeviceName"_s},
             reader<DeviceTask>()},
            {"auth answer",
             {{u"token"_s, u"t"_s}, {u"account"_s, account()}, {u"device"_s, device()}},
             {u"token"_s, u"account"_s, u"device"_s},
             {},
             reader<AuthResponse>()},
            {"conversation page",
             {{u"conversations"_s, QJsonArray{conversation()}}, {u"cursor"_s, 3}},
             {u"conversations"_s, u"cursor"_s},
             {},
             reader<ConversationsResponse>()},
            {"task page",
             {{u"tasks"_s, QJsonArray{task()}}, {u"cursor"_s, 3}},
             {u"tasks"_s, u"cursor"_s},
             {},
             reader<TasksResponse>()},
            {"health",
             {{u"status"_s, u"ok"_s}, {u"service"_s, u"nimbra-account-hub"_s}},
             {u"status"_s, u"service"_s},
             {},
             reader<HubHealth>()},
    };
    return list;
}

TEST(AccountRecordsTest, RequiredKeysMustBePresentAndNotNullOptionalOnesMayBeEither)
{
    for (const Shape &shape : shapes()) {
        SCOPED_TRACE(shape.record);
        // Checked first: if the unchanged object were refused, the refusals below would prove
        // nothing about the key they change.
        EXPECT_TRUE(shape.reads(shape.valid));
        QJsonObject extra = shape.valid;
        extra.insert(u"somethingNew"_s, QJsonArray{1, u"x"_s});
        EXPECT_TRUE(shape.reads(extra)) << "unknown keys are ignored";
        for (const QString &key : shape.required) {
            SCOPED_TRACE(key.toStdString());
            // A fresh copy for each key, so that exactly one key differs from the valid object.
            QJsonObject missing = shape.valid;
            missing.remove(key);
            EXPECT_FALSE(shape.reads(missing));
            // insert() replaces the existing value. The key stays in the object with a null, which
            // is a different input from the removed key above.
            QJsonObject null = shape.valid;
            null.insert(key, QJsonValue::Null);
            EXPECT_FALSE(shape.reads(null));
        }
        for (const QString &key : shape.optional) {
            // For optional keys both forms must be accepted, absent as well as null.
            QJsonObject missing = shape.valid;
            missing.remove(key);
            EXPECT_TRUE(shape.reads(missing)) << key.toStdString();
            QJsonObject null = shape.valid;
            null.insert(key, QJsonValue::Null);
            EXPECT_TRUE(shape.reads(null)) << key.toStdString();
        }
        // The list holds a valid record, so a reader that unwrapped single-element lists would be
        // caught.
        EXPECT_FALSE(shape.reads(QJsonArray{shape.valid})) << "a list is no record";
        EXPECT_FALSE(shape.reads(QJsonValue::Null));
    }
}

// One field replaced by a value of the right JSON kind but a wrong form, or of the wrong kind.
struct BadValue {
    const char *what;
    Reads reads;
    // Has to be valid by itself, because the test sees that reading failed but not why; the
    // replaced key must be the sole reason.
    QJsonObject base;
    QString key;
    QJsonValue value;
};

TEST(AccountRecordsTest, WrongTypesAndFormsFailTheRecord)
{
    const Reads readsDevice = reader<DeviceSummary>();
    const Reads readsMessage = reader<SyncMessage>();
    const Reads readsConversation = reader<SyncConversation>();
    const Reads readsTask = reader<DeviceTask>();
    const Reads readsSession = reader<AccountSession>();
    // The cases mark out how strict the readers are. Ids need dashes and no braces; message times
    // need whole seconds and a time zone; numbers are not taken for booleans or text, nor text for
    // numbers. A revision of 1e30 is a whole number but far above the 64-bit limit of about
    // 9.2e18. Lists and payloads are checked down to their elements.
    const QList<BadValue> cases = {
            {"uuid in braces", readsDevice, device(), u"id"_s, QString(u"{"_s + upperId + u"}"_s)},
            {"uuid without dashes", readsDevice, device(), u"id"_s,
             u"6F9619FF8B86D011B42D00CF4FC964FF"_s},
            {"uuid not hex", readsDevice, device(), u"id"_s,
             u"6F9619FF-8B86-D011-B42D-00CF4FC964FG"_s},
            {"uuid as number", readsTask, task(), u"targetDeviceID"_s, 5},
            {"name as number", readsDevice, device(), u"name"_s, 5},
            {"capabilities as text", readsDevice, device(), u"capabilities"_s, u"chat"_s},
            {"capability as number", readsDevice, device(), u"capabilities"_s,
             QJsonArray{u"chat"_s, 1}},
            {"capability null", readsDevice, device(), u"capabilities"_s,
             QJsonArray{u"chat"_s, QJsonValue::Null}},
            {"optional of the wrong type", readsDevice, device(), u"lastSeenAt"_s, 5},
            {"fractional seconds", readsMessage, message(), u"createdAt"_s,
             u"2025-03-01T08:30:00.500Z"_s},
            {"date only", readsMessage, message(), u"createdAt"_s, u"2025-03-01"_s},
            {"no time zone", readsMessage, message(), u"createdAt"_s, u"2025-03-01T08:30:00"_s},
            {"seconds since 1970", readsMessage, message(), u"createdAt"_s, 1740817800},
            {"attachment name null", readsMessage, message(), u"attachmentNames"_s,
             QJsonArray{u"a.png"_s, QJsonValue::Null}},
            {"revision with a fraction", readsConversation, conversation(), u"revision"_s, 1.5},
            {"revision as text", readsConversation, conversation(), u"revision"_s, u"1"_s},
            {"revision beyond 64 bits", readsConversation, conversation(), u"revision"_s, 1e30},
            {"deleted as text", readsConversation, conversation(), u"deleted"_s, u"false"_s},
            {"deleted as number", readsConversation, conversation(), u"deleted"_s, 0},
            {"cursor with a fraction", readsTask, task(), u"cursor"_s, 7.25},
            {"payload value number", readsTask, task(), u"payload"_s,
             QJsonObject{{u"applicationName"_s, 5}}},
            {"payload value null", readsTask, task(), u"payload"_s,
             QJsonObject{{u"applicationName"_s, QJsonValue::Null}}},
            {"payload value list", readsTask, task(), u"payload"_s,
             QJsonObject{{u"a"_s, QJsonArray{u"x"_s}}}},
            {"payload as list", readsTask, task(), u"payload"_s, QJsonArray{}},
            {"base URL that is no URL", readsSession, session(), u"baseURL"_s, u"http://[::1"_s},
            {"base URL empty", readsSession, session(), u"baseURL"_s, u""_s},
            {"nested device broken", readsSession, session(), u"device"_s,
             QJsonObject{{u"id"_s, upperId}}},
    };
    for (const BadValue &bad : cases) {
        QJsonObject object = bad.base;
        // Replaces the valid value under the same key; the other fields stay as they were.
        object.insert(bad.key, bad.value);
        EXPECT_FALSE(bad.reads(object)) << bad.what;
    }
}

TEST(AccountRecordsTest, OneBadElementFailsTheWholeAnswer)
{
    QJsonObject messageWithoutNames = message();
    messageWithoutNames.remove(u"attachmentNames"_s);
    QJsonObject conversationWithBadMessage = conversation();
    // The broken message comes second, after a good one, so a reader that checked just the first
    // element would be caught.
    conversationWithBadMessage.insert(u"messages"_s, QJsonArray{message(), messageWithoutNames});
    QJsonObject conversationWithoutDeleted = conversation();
    conversationWithoutDeleted.remove(u"deleted"_s);
    QJsonObject taskWithNumber = task();
    taskWithNumber.insert(u"payload"_s, QJsonObject{{u"count"_s, 3}});
    QJsonObject deviceWithoutKind = device();
    deviceWithoutKind.remove(u"kind"_s);

    // Nothing is skipped or returned in part: one unreadable element, however deep, makes the
    // whole answer fail. A caller thus cannot mistake a shortened list for a complete one.
    EXPECT_FALSE(SyncConversation::fromJson(wire(conversationWithBadMessage)));
    EXPECT_FALSE(ConversationsResponse::fromJson(wire(QJsonObject{
            {u"conversations"_s, QJsonArray{conversation(), conversationWithoutDeleted}},
            {u"cursor"_s, 2}})));
    EXPECT_FALSE(TasksResponse::fromJson(
            wire(QJsonObject{{u"tasks"_s, QJsonArray{task(), taskWithNumber}}, {u"cursor"_s, 2}})));
    EXPECT_FALSE(DevicesResponse::fromJson(
            wire(QJsonObject{{u"devices"_s, QJsonArray{device(), deviceWithoutKind}}})));
    // The counterpart to the refusals: the same answer with two good devices is read. Both have
    // the same id and both are kept, so the reader does not merge duplicates.
    const auto good = DevicesResponse::fromJson(
            wire(QJsonObject{{u"devices"_s, QJsonArray{device(), device()}}}));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->devices.size(), 2);
}

TEST(AccountRecordsTest, ReadsWhatTheHubSendsAndWritesTheWireForm)
{
    // Uses forms that are valid but differ from what is written, to show that reading normalises
    // them.
    QJsonObject lowerCase = conversation();
    lowerCase.insert(u"id"_s, lowerId);
    // 10:30 at +02:00 is 08:30 UTC, the instant 1740817800 expected below, and it is written back
    // with "Z".
    lowerCase.insert(u"updatedAt"_s, u"2025-03-01T10:30:00+02:00"_s);
    const auto read = SyncConversation::fromJson(wire(lowerCase));
    ASSERT_TRUE(read);
    EXPECT_EQ(codec::uuidString(read->id), upperId);
    EXPECT_EQ(codec::toUnixSeconds(read->updatedAt), 1740817800.0);
    EXPECT_EQ(read->revision, 1740817800000LL);
    ASSERT_EQ(read->messages.size(), 1);
    EXPECT_TRUE(read->messages[0].attachmentNames.isEmpty());

    const QJsonObject written = read->toJson();
    EXPECT_EQ(written.value(u"id"_s).toString(), upperId);
    EXPECT_EQ(written.value(u"updatedAt"_s).toString(), u"2025-03-01T08:30:00Z"_s);
    EXPECT_EQ(written.value(u"deleted"_s), QJsonValue(false));
    // A missing key would give an undefined value, which differs from an empty array. Leaving the
    // key out would make the record unreadable, as attachmentNames is required.
    EXPECT_EQ(written.value(u"messages"_s)[0][u"attachmentNames"_s], QJsonValue(QJsonArray{}))
            << "written even when empty";
    // Reading what was just written must give an equal record, so nothing is lost on the way out
    // and back.
    EXPECT_EQ(SyncConversation::fromJson(wire(written)), read);

    // A date with a fraction of a second is written without it.
    SyncMessage fractional = *SyncMessage::fromJson(wire(message()));
    // 0.75 tells cutting off from rounding: 08:30:00.75 must become 08:30:00, whereas rounding
    // would give 08:30:01. The fraction has to go because the reader refuses message times that
    // have one.
    fractional.createdAt += 0.75;
    EXPECT_EQ(fractional.toJson().value(u"createdAt"_s).toString(), u"2025-03-01T08:30:00Z"_s);

    // The hub's other times are opaque text, kept exactly.
    const auto readTask = DeviceTask::fromJson(wire(task()));
    ASSERT_TRUE(readTask);
    // The milliseconds survive here, unlike in a message time, because the text is not turned into
    // a number.
    EXPECT_EQ(readTask->createdAt, u"2025-03-01T08:30:00.123Z"_s);
    EXPECT_EQ(readTask->payload.value(u"applicationName"_s), u"Calculator"_s);
    EXPECT_EQ(DeviceTask::fromJson(wire(readTask->toJson())), readTask);
}

TEST(AccountRecordsTest, AbsentOptionalFieldsAreLeftOutWhenWritten)
{
    // Null and a missing key both end up as an unset optional. This half starts from null, the
    // task below from a missing key.
    QJsonObject nullSeen = device();
    nullSeen.insert(u"lastSeenAt"_s, QJsonValue::Null);
    const auto readDevice = DeviceSummary::fromJson(wire(nullSeen));
    ASSERT_TRUE(readDevice);
    EXPECT_EQ(readDevice->lastSeenAt, std::nullopt);
    // contains() would also be true for a null value, so this shows that the key is left out and
    // not written as null.
    EXPECT_FALSE(readDevice->toJson().contains(u"lastSeenAt"_s));

    QJsonObject noSource = task();
    noSource.remove(u"sourceDeviceName"_s);
    const auto readTask = DeviceTask::fromJson(wire(noSource));
    ASSERT_TRUE(readTask);
    EXPECT_FALSE(readTask->toJson().contains(u"sourceDeviceName"_s));
}

TEST(AccountRecordsTest, SessionAndPermissionRoundTripThroughTheSecureStoreForm)
{
    using SessionCodec = json::JsonCodec<AccountSession>;
    // The function needs its qualified name, because the variable being declared already hides
    // session() inside its own initialiser.
    const auto session = AccountSession::fromJson(wire(nimbra::session()));
    ASSERT_TRUE(session);
    const QByteArray stored = SessionCodec::encode(*session);
    EXPECT_EQ(SessionCodec::decode(stored), session);
    // The address is stored as it was read, with no slash added at the end.
    EXPECT_EQ(QJsonDocument::fromJson(stored).object().value(u"baseURL"_s).toString(),
              u"http://127.0.0.1:8766"_s);
    // Stored bytes may be empty, a lone null, the wrong kind of value, an object lacking keys, or
    // cut short. Each has to come back as a failed decode and not as a half-filled session.
    for (const QByteArray &broken : {QByteArray(""), QByteArray("null"), QByteArray("\"x\""),
                                     QByteArray("{\"token\":\"t\"}"), QByteArray("{")})
        EXPECT_FALSE(SessionCodec::decode(broken)) << broken.constData();

    using PermissionCodec = json::JsonCodec<RemoteControlPermission>;
    // A permission is stored as a lone JSON string, quotes included, and not inside an object.
    EXPECT_EQ(PermissionCodec::encode(RemoteControlPermission::fullAllowed), "\"fullAllowed\"");
    EXPECT_EQ(PermissionCodec::decode("\"automatic\""), RemoteControlPermission::automatic);
    // The name must match exactly, including its case. A number is not taken as an index into the
    // cases, and decode does not fall back to a default permission, so the caller has to choose
    // one.
    for (const QByteArray &broken :
         {QByteArray("\"AskEveryTime\""), QByteArray("\"\""), QByteArray("null"), QByteArray("0"),
          QByteArray("[\"automatic\"]")})
        EXPECT_FALSE(PermissionCodec::decode(broken)) << broken.constData();
}

TEST(AccountRecordsTest, DerivedMembersAndRawValues)
{
    struct KindCase {
        QString kind;
        bool isIPhone;
    };
    // Letter case is ignored but spaces are not trimmed: "IPHONE" counts, "iphone " with a
    // trailing space does not.
    for (const KindCase &c : QList<KindCase>{{u"iphone"_s, true},
                                             {u"iPhone"_s, true},
                                             {u"IPHONE"_s, true},
                                             {u"iphone "_s, false},
                                             {u"mac"_s, false},
                                             {u"ipad"_s, false}}) {
        EXPECT_EQ(DeviceSummary{.kind = c.kind}.isIPhone(), c.isIPhone) << c.kind.toStdString();
    }

    // Raw values are matched exactly, unlike the device kind above, so a different capital letter
    // gives no value.
    EXPECT_EQ(fromRaw<RemoteControlPermission>(u"AskEveryTime"), std::nullopt);
    EXPECT_EQ(fromRaw<RemotePhoneAction>(u"New_Chat"), std::nullopt);
    EXPECT_EQ(fromRaw<RemotePhoneAction>(u"open_nimbra_url"), RemotePhoneAction::open_nimbra_url);
    // Pins the first and last actions, so adding a case at either end or reordering them shows up
    // here.
    const auto actions = allCases<RemotePhoneAction>();
    EXPECT_EQ(actions.front(), RemotePhoneAction::new_chat);
    EXPECT_EQ(actions.back(), RemotePhoneAction::run_shortcut);
    const auto permissions = allCases<RemoteControlPermission>();
    // Fatal, because the lines below index up to 2. They also fix the order of the permissions,
    // since each title is expected at its position.
    ASSERT_EQ(permissions.size(), 3u);
    EXPECT_EQ(title(permissions[0]), u"需要许可"_s);
    EXPECT_EQ(title(permissions[1]), u"自动操控"_s);
    EXPECT_EQ(title(permissions[2]), u"完全允许"_s);
}

TEST(AccountRecordsTest, SignInBodyCarriesTheOwnerAndTheComputer)
{
    // 100 characters, above the limit of 80 that the shortened name below shows.
    const QString longName = QString(100, u'名');
    struct Case {
        std::optional<QString> computerName;
        QString sent;
    };
    // No name at all becomes "Mac", while an empty name is sent empty. The last name has 81
    // perceived characters: 79 times "e", an "e" with a combining accent, and one more "e".
    // Keeping 80 of them leaves 81 UTF-16 units; cutting at 80 units would separate the accent
    // from its letter.
    for (const Case &c : QList<Case>{{std::nullopt, u"Mac"_s},
                                     {u""_s, u""_s},
                                     {longName, QString(80, u'名')},
                                     // One user-perceived character of two scalars.
                                     {QString(81, u'e').replace(79, 1, u"e\u0301"_s),
                                      QString(79, u'e') + u"e\u0301"_s}}) {
        EXPECT_EQ(SignInBody::deviceNameFor(c.computerName), c.sent);
    }

    // The spaces around the password must survive, since trimming would change it. The whole
    // object is compared, so an extra key fails the test as well; key order does not matter, but
    // the order of the capabilities does.
    const QJsonObject body = SignInBody::owner(u" secret "_s, u"Desk"_s).toJson();
    EXPECT_EQ(body,
              QJsonObject({{u"username"_s, u"nimbra-owner"_s},
                           {u"password"_s, u" secret "_s},
                           {u"deviceName"_s, u"Desk"_s},
                           {u"deviceKind"_s, u"mac"_s},
                           {u"capabilities"_s,
                            QJsonArray{u"chat"_s, u"sync"_s, u"speech"_s, u"voice"_s, u"agent"_s,
                                       u"pairing"_s}}}));

    // The id is parsed from lower case and must be sent in upper case, as in the other records.
    const QJsonObject taskBody = PhoneTaskBody{
            .targetDeviceID = *codec::parseUuid(lowerId),
            .action = u"send_prompt"_s,
            .payload
            = {{u"prompt"_s, u"hi"_s}}}.toJson();
    EXPECT_EQ(taskBody.value(u"targetDeviceID"_s).toString(), upperId);
    EXPECT_EQ(taskBody.value(u"payload"_s).toObject().value(u"prompt"_s).toString(), u"hi"_s);
}

} // namespace
} // namespace nimbra
