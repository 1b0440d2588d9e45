/*
 * Lets account tests run a hub process on a loopback port and drive it from both ends.
 * AccountHarness owns the scratch home, the secret store, the port and the controllers that act
 * for the computer, while HubPeer sends HTTP requests as a phone or another client. Both meet at
 * hubURL(): a test starts the hub through a controller, registers or signs in there, and then has
 * a peer redeem the pairing code. Asynchronous calls are made blocking with waitUntil. Hub
 * processes and stored secrets that a test leaves behind are followed up in the harness
 * destructor.
 */
#pragma once

#include "account/AccountServiceDepartures.h"
#include "account/AccountSyncController.h"
#include "account/SyncConversion.h"
#include "assistant/ApplicationCatalog.h"
#include "assistant/LocalIntegrationService.h"
#include "platform/JobPool.h"
#include "support/FakeSecretBackend.h"
#include "support/StandInRuntime.h"
#include "support/TestSupport.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>

namespace nimbra::test {

// Signal 0 delivers nothing and just reports whether the process could be signalled. Pid 0 is
// excluded first, because kill(0, 0) addresses the caller's own process group and would succeed,
// so that "no hub" would look alive.
inline bool isAlive(qint64 pid)
{
    return pid != 0 && ::kill(pid_t(pid), 0) == 0;
}

// Listening on port 0 makes the system choose an unused port. The number is read while the probe
// still listens; the probe then closes on return, which leaves the port for the hub to bind. If
// listening fails, serverPort() is 0.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Bytes that are not JSON, or whose top level is not an object, give an empty object. Callers can
// therefore look up keys in an error answer and get empty values instead of having to check first.
inline QJsonObject jsonObject(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// Applications a phone may ask for; launching one only records it.
class RecordingCatalog : public ApplicationCatalog {
public:
    QStringList installed = {QStringLiteral("Calculator"), QStringLiteral("Notes")};
    // Mutable because launch() is const in the interface, yet has to record the name.
    mutable QStringList launched;

    std::optional<InstalledApplication> applicationWithId(const QString &id) const override
    {
        // The id is the installed name plus ".desktop" and is compared with its case:
        // "Notes.desktop" is found, "notes.desktop" is not.
        for (const QString &name : installed) {
            if (id == name + QStringLiteral(".desktop"))
                return InstalledApplication{id, QStringLiteral("/fake/") + id, name};
        }
        return std::nullopt;
    }
    std::optional<InstalledApplication> applicationNamed(const QString &name) const override
    {
        // Case is ignored here, but the id is built from the installed spelling and not from what
        // was asked for. "calculator" matches "Calculator", looks up "Calculator.desktop" and
        // returns the path "/fake/Calculator.desktop".
        for (const QString &item : installed) {
            if (item.compare(name, Qt::CaseInsensitive) == 0)
                return applicationWithId(item + QStringLiteral(".desktop"));
        }
        return std::nullopt;
    }
    bool launch(const InstalledApplication &application) const override
    {
        launched.append(application.name);
        return true;
    }
};

// A paired phone, or any other client of the hub, speaking plain HTTP with its own token.
class HubPeer {
public:
    explicit HubPeer(QUrl base) : m_base(std::move(base)) { }

    // Sends one request and blocks until it is answered. The token is a parameter and not taken
    // from the member, so that pair() can ask without one; the instance secret goes along whenever
    // it is set, with or without a token.
    HubResponse request(const QByteArray &method, const QString &path,
                        const std::optional<QJsonObject> &body = std::nullopt,
                        const QString &token = {})
    {
        HubRequest request{.url = m_base.resolved(QUrl(path)), .method = method};
        request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
        if (body) {
            request.headers.append(
                    qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            request.body = compactJson(*body);
        }
        if (!token.isEmpty())
            request.headers.append(
                    qMakePair(QByteArray("Authorization"), "Bearer " + token.toUtf8()));
        if (secret)
            request.headers.append(qMakePair(QByteArray(AccountHubClient::hubInstanceSecretHeader),
                                             secret->toUtf8()));
        // Filled by the callback. The outer optional tells whether an answer came at all, the
        // Result inside it whether the request succeeded, hence the double dereference at the end.
        std::optional<AccountNetworkSession::Result> result;
        m_session.send(request, nullptr,
                       [&](AccountNetworkSession::Result answer) { result = std::move(answer); });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 15000));
        // Status 0 stands for "no HTTP answer", whether the wait ran out or the transport failed.
        // A timeout has also failed the expectation above; a transport failure has not, so a test
        // may expect it.
        if (!result || !*result)
            return HubResponse{.status = 0};
        return **result;
    }

    // Redeems a pairing code as an iPhone; its token is used for everything after.
    bool pair(const QString &code, const QString &name = QStringLiteral("iPhone"),
              const QStringList &capabilities
              = {QStringLiteral("chat"), QStringLiteral("sync"), QStringLiteral("agent")})
    {
        // Goes through request() and not call(), so a token from an earlier pairing is not sent
        // along.
        const HubResponse answer
                = request("POST", QStringLiteral("/v1/pairing/redeem"),
                          QJsonObject{{QStringLiteral("code"), code},
                                      {QStringLiteral("deviceName"), name},
                                      {QStringLiteral("deviceKind"), QStringLiteral("iphone")},
                                      {QStringLiteral("capabilities"),
                                       QJsonArray::fromStringList(capabilities)}});
        const QJsonObject body = jsonObject(answer.body);
        // Overwritten whatever the status is. A refused code has no token in its answer, so the
        // member becomes empty and later calls go out without an Authorization header.
        token = body.value(QStringLiteral("token")).toString();
        deviceID = QUuid::fromString(body.value(QStringLiteral("device"))
                                             .toObject()
                                             .value(QStringLiteral("id"))
                                             .toString());
        return answer.status == 201 && !token.isEmpty();
    }

    // Like request(), but with the token of the last pairing, or without one if that is empty.
    HubResponse call(const QByteArray &method, const QString &path,
                     const std::optional<QJsonObject> &body = std::nullopt)
    {
        return request(method, path, body, token);
    }

    // Every record the hub lists, pages followed.
    QList<SyncConversation> conversations()
    {
        QList<SyncConversation> all;
        qint64 cursor = 0;
        for (;;) {
            const HubResponse answer = call("GET", HubPaths::conversations(cursor));
            const auto page = AccountHubClient::decodeAnswer<ConversationsResponse>(answer.body);
            // A failure on any page discards the pages already collected. An empty result can
            // therefore mean an empty hub or a failed request; tests that need to know must check
            // a status themselves.
            if (answer.status != 200 || !page)
                return {};
            all.append(page->conversations);
            // Ends on an empty page or on a cursor that did not advance, since asking again with
            // the same cursor could loop forever. If the first page says cursor 5, the next
            // request starts from 5, and an empty page there returns what was gathered.
            if (page->conversations.isEmpty() || page->cursor <= cursor)
                return all;
            cursor = page->cursor;
        }
    }

    // Returns the bare HTTP status so that tests can expect refusals too; it is 0 when no answer
    // came.
    int put(const ConversationThread &thread)
    {
        const SyncConversation record = SyncConversion::syncConversation(thread);
        return call("PUT", HubPaths::conversation(thread.id), record.toJson()).status;
    }

    // A request to open an application on the computer `target`.
    QUuid askToOpen(const QUuid &target, const QString &application)
    {
        const HubResponse answer = call(
                "POST", HubPaths::deviceTasks(),
                QJsonObject{{QStringLiteral("targetDeviceID"), codec::uuidString(target)},
                            {QStringLiteral("action"), QStringLiteral("open_application")},
                            {QStringLiteral("payload"),
                             QJsonObject{{QStringLiteral("applicationName"), application}}}});
        // The expectation does not stop the test. After a refusal the id is missing from the body
        // and a null UUID is returned.
        EXPECT_EQ(answer.status, 201) << answer.body.toStdString();
        return QUuid::fromString(jsonObject(answer.body).value(QStringLiteral("id")).toString());
    }

    // Empty when the answer carries no status, as with an error or no answer, so it can be polled
    // without special cases.
    QString taskStatus(const QUuid &task)
    {
        return jsonObject(call("GET", HubPaths::deviceTask(task)).body)
                .value(QStringLiteral("status"))
                .toString();
    }

    // Set by pair(). A test may also assign it directly to act with another token.
    QString token;
    QUuid deviceID;
    // Sent as the instance secret when set: this computer's own requests carry it.
    std::optional<QString> secret;

private:
    QUrl m_base;
    AccountNetworkSession m_session;
};

// A scratch home with the stand-in runtime installed as the managed project, a secure store (the
// real Secret Service when there is a session bus) and a free port for the hub.
class AccountHarness {
public:
    // Used for registering as well as signing in unless a test types something else, so the two
    // match by default.
    static constexpr auto password = "correct horse";
    using Done = AccountSyncController::Done;

    AccountHarness()
    {
        if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
            secrets = libsecretBackend();
        else
            secrets = std::make_shared<FakeSecretBackend>();
        // Items of this run only, so that parallel runs never share a session or a secret.
        service = QStringLiteral("local.nimbra.account.test-")
                + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }

    // The order matters. Controllers go first because they end their hubs; then each recorded pid
    // must disappear within 10 seconds, so no hub outlives its test unnoticed; the stored items
    // are removed last, when no controller of the harness is left to write them again.
    ~AccountHarness()
    {
        controllers.clear(); // each terminates the hub it launched
        for (const qint64 pid : launched) {
            EXPECT_TRUE(waitUntil([pid] { return ::kill(pid_t(pid), 0) != 0; }, 10000))
                    << "hub " << pid << " still runs";
        }
        // The results are ignored because many tests never store some of these items. Pending
        // deletions are kept per account, which is why signIn() collects the ids.
        KeyringStore store = keychain();
        for (const char *account : {AccountSyncController::sessionAccount,
                                    AccountSyncController::hubInstanceSecretAccount,
                                    AccountSyncController::remoteComputerPermissionAccount})
            (void)store.remove(QLatin1StringView(account));
        for (const QUuid &id : accounts)
            (void)store.remove(AccountSyncController::pendingDeletionAccount(id));
    }

    // Builds a new store object on each call, but with the same service name and backend, so the
    // tests and the controllers address the same items.
    KeyringStore keychain() const { return KeyringStore(service, secrets); }
    // The next controller starts signed out (the hub's secret stays).
    void forgetStoredSession()
    {
        (void)keychain().remove(QLatin1StringView(AccountSyncController::sessionAccount));
    }
    QUrl hubURL() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
    // The instance secret the controllers made (none before the first start).
    std::optional<QString> hubSecret() const
    {
        // A load that failed and an item that does not exist both come out as none.
        const auto stored = keychain().load<QString>(
                QLatin1StringView(AccountSyncController::hubInstanceSecretAccount));
        return stored ? *stored : std::nullopt;
    }

    // The callbacks that capture `this` read the harness members when they are called, not now. A
    // test can therefore change ownership, projectRoot or the installed applications after the
    // controller was made. They must not be called once the harness is gone.
    AccountSyncOptions options()
    {
        return {.hubURL = hubURL(),
                .hubListenHost = QStringLiteral("127.0.0.1"),
                .socketOwnership =
                        [this](quint16 onPort) {
                            return ownership ? *ownership
                                             : HubSocketOwner::listeningSocketOwnership(onPort);
                        },
                .computerTaskPollIntervalMs = 40,
                .accountHubProjectRoot =
                        [this] {
                            return projectRoot ? projectRoot
                                               : runtime.locator().resolvedAccountHubProjectRoot();
                        },
                .installAccountHub =
                        [installer = runtime.installer()](
                                const LocalRuntimeInstaller::ProgressHandler &progress) {
                            return installer.installAccountHub(progress);
                        },
                .openApplication =
                        [this](const QString &name) {
                            return LocalIntegrationService::openInstalledApplication(name,
                                                                                     applications);
                        },
                .computerName = [] { return std::optional(QStringLiteral("Test Computer")); },
                .departures = departures};
    }

    // A controller as the app makes it, kept until the harness ends unless released earlier.
    AccountSyncController &make()
    {
        // Held through unique_ptr, so the returned reference stays valid when the vector grows and
        // moves its elements.
        controllers.push_back(std::make_unique<AccountSyncController>(keychain(), jobs, options()));
        return *controllers.back();
    }
    void release(AccountSyncController &controller)
    {
        // Matched by address. Destroying the controller makes the reference from make() invalid,
        // so the caller must not use it afterwards.
        std::erase_if(controllers, [&](const auto &item) { return item.get() == &controller; });
    }

    // Waits for the start to settle either way and then asks whether the hub runs, so false covers
    // both a failed start and a timeout without failing the test here.
    bool startHub(AccountSyncController &controller)
    {
        controller.startAccountHub();
        const bool settled = waitUntil([&] { return !controller.isHubStarting(); }, 15000);
        // Recorded even if the start did not succeed, so that the destructor also checks a process
        // that was launched but did not become a running hub.
        if (controller.hubProcessID() != 0)
            launched.append(controller.hubProcessID());
        return settled && controller.isHubRunning();
    }

    // Kills the hub without a chance to answer anything more.
    void killHub(AccountSyncController &controller)
    {
        const qint64 pid = controller.hubProcessID();
        // Must stop here on 0: kill(0, SIGKILL) would hit the test's own process group. ASSERT
        // returns from the function, which is why it is void.
        ASSERT_NE(pid, 0);
        ::kill(pid_t(pid), SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return !controller.isHubRunning(); }, 10000));
    }

    // Registers or logs in with the typed password and blocks until the completion reports. The
    // draft has to be set before either call, since neither takes the password as an argument.
    bool signIn(AccountSyncController &controller, bool registering = false,
                const QString &typed = QLatin1StringView(password))
    {
        controller.setPasswordDraft(typed);
        std::optional<bool> result;
        if (registering)
            controller.registerAccount([&](bool signedIn) { result = signedIn; });
        else
            controller.login([&](bool signedIn) { result = signedIn; });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 15000));
        // Remembers the account for the clean-up in the destructor. It is a set, so signing in
        // again with the same account adds nothing.
        if (controller.session())
            accounts.insert(controller.session()->account.id);
        return result.value_or(false);
    }

    // A hub of our own, an owner registered, and a phone paired with the code it got.
    AccountSyncController &signedInWithPhone(HubPeer &phone)
    {
        // Each step builds on the one before: the hub must run before the owner can register, and
        // the code the phone redeems is expected after that. Expectations are used because ASSERT
        // cannot return from a function with a result, hence the separate check before the code is
        // dereferenced. The devices are refreshed last, after the phone has joined.
        AccountSyncController &controller = make();
        EXPECT_TRUE(startHub(controller));
        EXPECT_TRUE(signIn(controller, true));
        EXPECT_TRUE(controller.pairingCode().has_value());
        if (controller.pairingCode()) {
            EXPECT_TRUE(phone.pair(controller.pairingCode()->code));
        }
        await([&](auto done) { controller.refreshDevices(done); });
        return controller;
    }

    // Runs an operation that takes a completion until it has ended.
    static void await(const std::function<void(AccountSyncController::Done)> &operation)
    {
        // Set before the wait begins if the operation completes at once, so immediate and later
        // completions both work.
        bool ended = false;
        operation([&] { ended = true; });
        EXPECT_TRUE(waitUntil([&] { return ended; }, 15000));
    }

    tl::expected<QList<ConversationThread>, AccountSyncError> sync(
            AccountSyncController &controller, const QList<ConversationThread> &local)
    {
        std::optional<tl::expected<QList<ConversationThread>, AccountSyncError>> result;
        controller.synchronize(local, [&](auto answer) { result = std::move(answer); });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 30000));
        // A timeout is returned as badResponse, the same value a real bad answer may give; the
        // failed expectation above tells them apart.
        if (!result)
            return tl::unexpected(AccountSyncError::badResponse());
        return *result;
    }

    // Declared before runtime, which is constructed from it.
    ScratchHome home;
    StandInRuntime runtime{home};
    std::shared_ptr<SecretBackend> secrets;
    QString service;
    // Chosen once per harness, so controllers made one after another, and the peers, use the same
    // hub address.
    quint16 port = freeLoopbackPort();
    std::optional<SocketOwnership> ownership; // none: the real check
    std::optional<QString> projectRoot; // none: the managed project
    // What every controller of the harness shares, as the windows of the app do.
    JobPool jobs;
    std::shared_ptr<AccountServiceDepartures> departures
            = std::make_shared<AccountServiceDepartures>();
    RecordingCatalog applications;
    QList<qint64> launched;
    QSet<QUuid> accounts;
    // Declared last and so destroyed first, while jobs, applications and the runtime that the
    // controllers use still exist.
    std::vector<std::unique_ptr<AccountSyncController>> controllers;
};

// A conversation of `messages` messages, `minutesAgo` minutes old.
inline ConversationThread conversation(const QString &title, int messages, double updatedAt)
{
    ConversationThread thread;
    thread.title = title;
    thread.createdAt = updatedAt - 60;
    thread.updatedAt = updatedAt;
    // The roles alternate, starting with the user: 3 messages give user, assistant, user.
    for (int i = 0; i < messages; ++i) {
        WorkspaceMessage message;
        message.role = i % 2 ? WorkspaceMessage::Role::assistant : WorkspaceMessage::Role::user;
        message.text = title + QStringLiteral(" message ") + QString::number(i);
        // Whole seconds, one apart, ending one second before the floored update time. With
        // updatedAt 1000.5 and 3 messages the times are 997, 998 and 999. Whole values matter
        // because the wire form of a message time has no fraction and would not compare equal
        // after a round trip.
        message.createdAt = std::floor(updatedAt) - messages + i;
        thread.messages.append(message);
    }
    return thread;
}

} // namespace nimbra::test
