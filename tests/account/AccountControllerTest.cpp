/*
 * Exercises AccountSyncController against running hub processes, scripted HTTP listeners and the
 * kernel's socket tables: launching and adopting a hub, checking who owns its port, signing in,
 * pairing phones and losing a session. Controllers made from one AccountHarness share its
 * keychain, so a session saved by one is restored by the next unless forgetStoredSession() comes
 * between. The harness's port and ownership are set before make() creates the controller they are
 * meant for. State that changes inside a call is checked at once; results of requests and
 * processes are reached through waitUntil or AccountHarness::await. HubPeer talks to the hub
 * directly, so the hub's side can be checked without a controller.
 */
#include "AccountHarness.h"

#include "support/LocalHttpServer.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::HubPeer;
using test::waitUntil;

// Both texts are compared with what the controller shows the user. The expired text appears in two
// places: as errorMessage() when a session is dropped, and as the tail of computerTaskStatus()
// when a status report fails.
const QString untrusted = AccountSyncError::untrustedHubOnFixedPort().description();
const QString expired = u"登录已失效，请重新登录。"_s;

// hubLaunch only computes a launch description, so this needs no process and no harness. The
// environment passed in is the base: LANG comes through unchanged, while the caller's PYTHONPATH
// is replaced by the project's src directory instead of being extended.
TEST(AccountHubLaunch, CommandLineAndEnvironment)
{
    QProcessEnvironment ours;
    ours.insert(u"PYTHONPATH"_s, u"/elsewhere"_s);
    ours.insert(u"LANG"_s, u"C.UTF-8"_s);
    const auto launch = AccountSyncController::hubLaunch(u"/data/RuntimeProject"_s, u"s3cret"_s,
                                                         u"0.0.0.0"_s, 8766, ours);
    EXPECT_EQ(launch.program, u"/data/RuntimeProject/.venv/bin/python");
    // The whole list is compared, which also proves that the secret is not an argument. Command
    // lines can be listed by other processes, so it travels in the environment instead.
    EXPECT_EQ(
            launch.arguments,
            QStringList({u"-m"_s, u"nimbra.account_sync"_s, u"--host"_s, u"0.0.0.0"_s, u"--port"_s,
                         u"8766"_s, u"--project-root"_s, u"/data/RuntimeProject"_s}));
    EXPECT_EQ(launch.workingDirectory, u"/data/RuntimeProject");
    EXPECT_EQ(launch.environment.value(u"PYTHONPATH"_s), u"/data/RuntimeProject/src");
    EXPECT_EQ(launch.environment.value(u"NIMBRA_INSTANCE_SECRET"_s), u"s3cret");
    EXPECT_EQ(launch.environment.value(u"LANG"_s), u"C.UTF-8");
}

TEST(AccountHubSocketOwner, ReadsTheListeningSocketsOwner)
{
    // The layout is that of Linux's /proc/net/tcp: a heading line, then one row per socket with
    // local address, state and uid among its columns. The parser has to get past the heading
    // before it reads rows.
    const QByteArray heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                               "retrnsmt   uid  timeout inode\n";
    // The return type is spelled out so that the concatenation becomes a QByteArray before the
    // temporaries in it die. With Qt's string builder enabled, a deduced type would be a proxy
    // that refers to them.
    const auto line = [](const char *local, const char *state, int uid) -> QByteArray {
        return QByteArray("   0: ") + local + " 00000000:0000 " + state
                + " 00000000:00000000 00:00000000 00000000  " + QByteArray::number(uid)
                + "        0 5123 1 0000000000000000 100 0 0 10 0\n";
    };
    struct Case {
        const char *name;
        // One entry per kernel table. The mixed case needs two, because IPv4 and IPv6 sockets are
        // listed separately; its second row has the 32-digit address of the IPv6 table.
        QList<QByteArray> tables;
        SocketOwnership expected;
    };
    // Port 8766 is 0x223E.
    const std::vector<Case> cases = {
            {"own listener",
             {heading + line("00000000:223E", "0A", 1000)},
             SocketOwnership::currentUser},
            {"another user's listener",
             {heading + line("0100007F:223E", "0A", 0)},
             SocketOwnership::otherUser},
            {"one of two listeners is another user's",
             {heading + line("0100007F:223E", "0A", 1000),
              heading + line("00000000000000000000000000000000:223E", "0A", 33)},
             SocketOwnership::otherUser},
            {"a connection, not a listener",
             {heading + line("0100007F:223E", "01", 0)},
             SocketOwnership::noListener},
            {"another port",
             {heading + line("0100007F:223F", "0A", 0)},
             SocketOwnership::noListener},
            {"nothing readable", {QByteArray(), QByteArray()}, SocketOwnership::noListener},
    };
    // The last argument is the uid that counts as the current user, so rows with 1000 are ours and
    // rows with 0 or 33 are not. In the mixed case the uids are 1000 and 33: one foreign listener
    // outweighs our own. The connection row has the right port and uid 0 but state 01 instead of
    // 0A, so it gives noListener and not otherUser.
    for (const Case &item : cases)
        EXPECT_EQ(HubSocketOwner::ownershipIn(item.tables, 8766, 1000), item.expected) << item.name;

    // And the kernel's own tables: a listener of ours, then nothing once it is gone.
    QTcpServer server;
    // Port 0 lets the kernel pick a free port, so the test cannot collide with a hub or another
    // test on a fixed one.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    EXPECT_EQ(HubSocketOwner::listeningSocketOwnership(port), SocketOwnership::currentUser);
    server.close();
    EXPECT_EQ(HubSocketOwner::listeningSocketOwnership(port), SocketOwnership::noListener);
}

// The app's own hub: started, adopted by a second controller, never stopped by it, stopped and
// restarted by its owner, noticed when it dies, ended when its controller goes.
TEST(AccountHubProcess, StartAdoptStopAndWatch)
{
    AccountHarness harness;
    AccountSyncController &owner = harness.make();
    EXPECT_TRUE(owner.isAccountHubInstalled());
    // startHub reports whether the controller ended up with a usable hub, not whether it launched
    // one: it is also true below for the controller that merely adopts this process.
    ASSERT_TRUE(harness.startHub(owner));
    EXPECT_TRUE(owner.isHubManagedByApp());
    EXPECT_EQ(owner.syncStatus(), u"账户服务已启动 · 手机可在同一局域网配对");
    // The secret belongs in the environment of the launched process alone. Set in our own, it
    // would be inherited by other child processes.
    EXPECT_TRUE(qEnvironmentVariableIsEmpty("NIMBRA_INSTANCE_SECRET")) << "never in our own";
    // Kept in a variable because the controller's own value falls back to 0 when its hub ends, and
    // the process still has to be watched after that.
    const qint64 first = owner.hubProcessID();
    EXPECT_TRUE(test::isAlive(first));

    // A start while it runs changes nothing; another controller adopts it and cannot stop it.
    owner.startAccountHub();
    // A start that really begins sets isHubStarting() before it returns, as the test without a
    // runtime shows. Reading false here, with no event loop run in between, proves that the call
    // did nothing.
    EXPECT_FALSE(owner.isHubStarting());
    AccountSyncController &other = harness.make();
    ASSERT_TRUE(harness.startHub(other));
    EXPECT_FALSE(other.isHubManagedByApp());
    // An adopted hub has no process id here, because the id stands for a process this controller
    // launched. That is also why stopping it is refused with a message and leaves both the flag
    // and the process as they were.
    EXPECT_EQ(other.hubProcessID(), 0);
    EXPECT_EQ(other.syncStatus(), u"账户服务已在运行 · 手机可在同一局域网配对");
    other.stopAccountHub();
    EXPECT_EQ(other.syncStatus(), u"账户服务由其他进程运行，Nimbra 不会强制停止它。");
    EXPECT_TRUE(other.isHubRunning());
    EXPECT_TRUE(test::isAlive(first));

    // The owner stops it; a refresh elsewhere then finds nothing.
    owner.stopAccountHub();
    // The controller's state changes within the call, but the process needs time to end, so only
    // its death is waited for.
    EXPECT_FALSE(owner.isHubRunning());
    EXPECT_EQ(owner.syncStatus(), u"仅保存在这台电脑");
    EXPECT_TRUE(waitUntil([&] { return !test::isAlive(first); }, 10000));
    // The other controller holds no process to watch, so it learns of the stop by asking. The flag
    // and the status text are waited for separately, which leaves their order open.
    other.refreshAccountHubStatus();
    EXPECT_TRUE(waitUntil([&] { return !other.isHubRunning(); }));
    EXPECT_TRUE(waitUntil([&] { return other.syncStatus() == u"仅保存在这台电脑"; }));

    // A hub that dies is noticed through its end, not through a refresh.
    ASSERT_TRUE(harness.startHub(owner));
    harness.killHub(owner);
    // Checked without waiting: by the time killHub returns, the controller must already have dealt
    // with the end of its process. Only the status text may follow later.
    EXPECT_FALSE(owner.isHubManagedByApp());
    EXPECT_EQ(owner.hubProcessID(), 0);
    EXPECT_TRUE(waitUntil([&] { return owner.syncStatus() == u"仅保存在这台电脑"; }));

    // Releasing the controller ends the hub it launched.
    ASSERT_TRUE(harness.startHub(owner));
    // Read before the release, since the controller must not be used afterwards.
    const qint64 last = owner.hubProcessID();
    harness.release(owner);
    EXPECT_TRUE(waitUntil([&] { return !test::isAlive(last); }, 10000));
}

TEST(AccountHubProcess, InstallsOnAWorkerThenStarts)
{
    AccountHarness harness;
    AccountSyncController &controller = harness.make();
    QStringList progress;
    // Collects each status as it is shown, because the texts replace one another while the worker
    // runs and a later look would find just the last.
    QObject::connect(&controller, &AccountSyncController::accountHubInstallStatusChanged,
                     [&] { progress.append(controller.accountHubInstallStatus()); });
    controller.installAccountHub();
    // The flag and the first text are set before the call returns, so the interface can react
    // before the worker has reported anything.
    EXPECT_TRUE(controller.isInstallingAccountHub());
    EXPECT_EQ(controller.accountHubInstallStatus(), u"正在准备轻量账户服务…");
    ASSERT_TRUE(waitUntil([&] { return controller.isHubRunning(); }, 15000));
    // This hub was started by the installation and not through harness.startHub, so its process id
    // is added to the harness's list by hand.
    harness.launched.append(controller.hubProcessID());
    EXPECT_FALSE(controller.isInstallingAccountHub());
    EXPECT_TRUE(controller.isHubManagedByApp());
    // The middle text only has to occur, since other progress may come before or after it. The
    // final one is fixed: installation hands over to the start.
    EXPECT_TRUE(progress.contains(u"正在安装轻量账户与同步服务…"_s))
            << progress.join(u'|').toStdString();
    EXPECT_EQ(progress.last(), u"账户服务安装完成，正在启动…");

    // A failed install shows the installer's own text and starts nothing.
    AccountSyncOptions options = harness.options();
    // Reports one step before it fails, so the empty status checked below shows that progress
    // already displayed is cleared again on failure.
    options.installAccountHub = [](const LocalRuntimeInstaller::ProgressHandler &report) {
        report(u"正在检查共享运行环境…"_s);
        return tl::expected<QString, InstallFailure>(tl::unexpect,
                                                     LocalRuntimeInstallError::downloadFailed());
    };
    // Built directly because its options differ from the harness's. It borrows the harness's
    // keychain and jobs, so it has to be declared after the harness and is destroyed before it.
    AccountSyncController failing(harness.keychain(), harness.jobs, options);
    failing.installAccountHub();
    ASSERT_TRUE(waitUntil([&] { return !failing.isInstallingAccountHub(); }));
    EXPECT_EQ(failing.errorMessage(), u"运行环境下载失败，请检查网络后重试。");
    EXPECT_TRUE(failing.accountHubInstallStatus().isEmpty());
    EXPECT_FALSE(failing.isHubStarting());
}

TEST(AccountHubProcess, WithoutRuntimeNothingStarts)
{
    AccountHarness harness;
    AccountSyncOptions options = harness.options();
    // An empty optional means that no runtime was found.
    options.accountHubProjectRoot = [] { return std::optional<QString>(); };
    AccountSyncController controller(harness.keychain(), harness.jobs, options);
    controller.startAccountHub();
    // The start is announced at once even though it cannot succeed; the missing runtime surfaces
    // later, as an error message together with a return to the idle status.
    EXPECT_TRUE(controller.isHubStarting());
    EXPECT_EQ(controller.syncStatus(), u"账户服务正在启动…");
    ASSERT_TRUE(waitUntil([&] { return !controller.isHubStarting(); }));
    EXPECT_FALSE(controller.isHubRunning());
    EXPECT_EQ(controller.errorMessage(), AccountSyncError::runtimeUnavailable().description());
    EXPECT_EQ(controller.syncStatus(), u"仅保存在这台电脑");
}

// Nothing is launched, no secret and no password sent, to a service that cannot prove it is
// this user's own hub.
TEST(AccountHubTrust, RefusesServicesItCannotVerify)
{
    struct Case {
        const char *name;
        int status; // what the listener answers to everything
    };
    // Both listeners send the body of a healthy hub. The first pairs it with 200, so neither a
    // good status nor the right service name may count as proof of identity.
    const std::vector<Case> impostors
            = {{"answers 200 without the secret", 200}, {"answers 404", 404}};
    for (const Case &item : impostors) {
        SCOPED_TRACE(item.name);
        test::LocalHttpServer impostor([&](const test::ServedRequest &) {
            return test::ServedResponse{.status = item.status,
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body
                                        = R"({"status":"ok","service":"nimbra-account-hub"})"};
        });
        AccountHarness harness;
        // Set before make(), so that the controller finds the impostor on the port where it
        // expects its hub.
        harness.port = impostor.port();
        AccountSyncController &controller = harness.make();
        controller.startAccountHub();
        ASSERT_TRUE(waitUntil([&] { return !controller.isHubStarting(); }));
        EXPECT_FALSE(controller.isHubRunning());
        EXPECT_EQ(controller.hubProcessID(), 0);
        EXPECT_EQ(controller.errorMessage(), untrusted);
        EXPECT_EQ(controller.syncStatus(), u"已拒绝无法验证的账户服务");

        // The sign-in is refused for the same reason as the start, and the typed password is wiped
        // although it was never sent.
        EXPECT_FALSE(harness.signIn(controller));
        EXPECT_EQ(controller.errorMessage(), untrusted);
        EXPECT_TRUE(controller.passwordDraft().isEmpty());
        // The listener's own record is the evidence: it saw nothing but health checks, and those
        // came without the instance secret. No sign-in request reached it.
        for (const auto &request : impostor.requests()) {
            EXPECT_EQ(request.target, "/v1/health");
            EXPECT_TRUE(request.header(AccountHubClient::hubInstanceSecretHeader).isEmpty());
        }
    }

    // The real hub, its socket's owner decided by the injected check, both ways.
    AccountHarness harness;
    AccountSyncController &owner = harness.make();
    ASSERT_TRUE(harness.startHub(owner));
    // The second argument asks for registration. The account must exist before the loop, where the
    // visitors use a plain sign-in.
    ASSERT_TRUE(harness.signIn(owner, true));
    struct Ownership {
        SocketOwnership owner;
        bool trusted;
    };
    // The same hub keeps running throughout; only the injected answer changes. With noListener the
    // visitor must refuse although the process is in fact listening, so the verdict rests on the
    // ownership check and not on the hub's replies.
    for (const Ownership item : {Ownership{SocketOwnership::otherUser, false},
                                 Ownership{SocketOwnership::noListener, false},
                                 Ownership{SocketOwnership::currentUser, true}}) {
        SCOPED_TRACE(int(item.owner));
        harness.ownership = item.owner;
        // Without this the visitor would restore the saved session, and the sign-in below would
        // not start from a signed-out controller.
        harness.forgetStoredSession();
        AccountSyncController &visitor = harness.make();
        EXPECT_EQ(harness.startHub(visitor), item.trusted);
        // Compares two truth values, so it fails both when an untrusted service goes unreported
        // and when a trusted one is reported.
        EXPECT_EQ(visitor.errorMessage() == untrusted, !item.trusted);
        EXPECT_EQ(harness.signIn(visitor), item.trusted);
        harness.release(visitor);
    }
}

// A request that carries the instance secret or a token goes only to a port on which this user's
// service listens: not to another user's, and not to one that nobody holds yet, which anyone
// could bind before the connection is made.
TEST(AccountHubTrust, NoSecretNorTokenUnlessThisUsersServiceListens)
{
    struct Case {
        const char *name;
        SocketOwnership ownership;
        bool sent;
    };
    const std::vector<Case> cases = {
            {"this user's listener", SocketOwnership::currentUser, true},
            {"another user's listener", SocketOwnership::otherUser, false},
            {"no listener when the request is made", SocketOwnership::noListener, false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Answers everything with 500. The listener records what reached it, and because 500 is
        // not 401 the controller has no reason to drop the session, so isSignedIn() holds in all
        // three cases.
        test::LocalHttpServer hub([](const test::ServedRequest &) {
            return test::ServedResponse{.status = 500,
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = R"({"error":"暂不可用"})"};
        });
        AccountHarness harness;
        harness.port = hub.port();
        harness.ownership = item.ownership;
        // Written to the keychain by hand, so the controller starts with a token without any
        // sign-in having to pass the ownership check first.
        const AccountSession session{.baseURL = harness.hubURL(),
                                     .token = u"owner-token"_s,
                                     .account
                                     = {.id = QUuid::createUuid(), .username = u"nimbra-owner"_s},
                                     .device = {.id = QUuid::createUuid(),
                                                .name = u"电脑"_s,
                                                .kind = u"mac"_s,
                                                .capabilities = SignInBody::macCapabilities()}};
        ASSERT_TRUE(harness.keychain().save(
                session, QLatin1StringView(AccountSyncController::sessionAccount)));

        // The restored session's check, then a synchronisation.
        AccountSyncController &controller = harness.make();
        // The text is the same whether the request was withheld or answered with 500. That is why
        // the outcome is judged below by what the listener recorded.
        ASSERT_TRUE(waitUntil(
                [&] { return controller.syncStatus() == u"账户暂时离线 · 本机对话仍可使用"; }));
        EXPECT_FALSE(harness.sync(controller, {test::conversation(u"A"_s, 1, 1e8)}));
        EXPECT_TRUE(controller.isSignedIn());

        const auto requests = hub.requests();
        // True when requests arrived exactly in the case that allows them. The loop after it then
        // checks that they carried both the token and the instance secret; in the other two cases
        // it has nothing to visit.
        EXPECT_EQ(!requests.isEmpty(), item.sent) << requests.size();
        for (const auto &request : requests) {
            EXPECT_EQ(request.header("Authorization"), "Bearer owner-token");
            EXPECT_FALSE(request.header(AccountHubClient::hubInstanceSecretHeader).isEmpty());
        }
    }
}

TEST(AccountSignIn, RegisterLoginRestoreAndSignOut)
{
    AccountHarness harness;
    AccountSyncController &controller = harness.make();
    EXPECT_FALSE(controller.isSignedIn());
    EXPECT_EQ(controller.syncStatus(), u"仅保存在这台电脑");

    // Nothing listens yet: refused, and the hub is not started by a sign-in.
    EXPECT_FALSE(harness.signIn(controller));
    EXPECT_EQ(controller.errorMessage(), u"账户服务尚未启动，请先启动后再登录。");
    EXPECT_FALSE(controller.isHubStarting());
    EXPECT_EQ(controller.hubProcessID(), 0);
    ASSERT_TRUE(harness.startHub(controller));

    // Too weak a password is refused even for a registration, and the draft is cleared on this
    // failure as well.
    EXPECT_FALSE(harness.signIn(controller, true, u"12345"_s));
    EXPECT_EQ(controller.errorMessage(), AccountSyncError::invalidCredentials().description());
    EXPECT_TRUE(controller.passwordDraft().isEmpty());

    // Records each change, because the text about the new account is soon replaced by the one
    // about the pairing code. The first entry is compared here and the current status after it.
    QStringList statuses;
    QObject::connect(&controller, &AccountSyncController::syncStatusChanged,
                     [&] { statuses.append(controller.syncStatus()); });
    ASSERT_TRUE(harness.signIn(controller, true));
    EXPECT_EQ(statuses.first(), u"账户已创建 · 本机所有者账户");
    EXPECT_EQ(controller.syncStatus(), u"配对码已生成 · 在 iPhone 上输入");
    ASSERT_TRUE(controller.pairingCode());
    EXPECT_TRUE(QRegularExpression(u"^\\d{8}$"_s).match(controller.pairingCode()->code).hasMatch());
    ASSERT_EQ(controller.devices().size(), 1);
    EXPECT_EQ(controller.devices().first().name, u"Test Computer");
    EXPECT_EQ(controller.session()->device.capabilities, SignInBody::macCapabilities());
    EXPECT_TRUE(controller.isPollingComputerTasks());
    EXPECT_TRUE(controller.shouldManageLocalHub());

    // Registering again finds the owner and signs in instead.
    harness.forgetStoredSession();
    AccountSyncController &second = harness.make();
    statuses.clear();
    QObject::connect(&second, &AccountSyncController::syncStatusChanged,
                     [&] { statuses.append(second.syncStatus()); });
    // Asks to register a name that exists already. The call still succeeds, and the recorded
    // statuses show that it ended as a login.
    ASSERT_TRUE(harness.signIn(second, true));
    EXPECT_TRUE(statuses.contains(u"已有账户登录成功 · 本机所有者账户"_s))
            << statuses.join(u'|').toStdString();

    // A wrong password is the hub's own text and drops nothing.
    EXPECT_FALSE(harness.signIn(second, false, u"wrong password"_s));
    EXPECT_EQ(second.errorMessage(), u"用户名或密码不正确。");
    EXPECT_TRUE(second.isSignedIn());

    // A restored session is in use at once and confirmed by the hub.
    const AccountSession stored = *second.session();
    AccountSyncController &restored = harness.make();
    // Checked without waiting: the session is usable as soon as the controller exists. The pairing
    // code and polling follow once the hub has confirmed it.
    EXPECT_TRUE(restored.isSignedIn());
    EXPECT_EQ(restored.syncStatus(), u"已登录 · 本机所有者账户");
    ASSERT_TRUE(waitUntil([&] { return restored.pairingCode().has_value(); }, 10000));
    EXPECT_EQ(restored.devices().size(), 1);
    EXPECT_TRUE(restored.isPollingComputerTasks());

    // Signing out ends the token on the hub too and forgets the session here.
    AccountHarness::await([&](auto done) { restored.signOut(done); });
    EXPECT_FALSE(restored.isSignedIn());
    EXPECT_EQ(restored.syncStatus(), u"仅保存在这台电脑");
    EXPECT_TRUE(restored.devices().isEmpty());
    EXPECT_FALSE(restored.pairingCode());
    EXPECT_FALSE(restored.isPollingComputerTasks());
    EXPECT_FALSE(*harness.keychain().load<AccountSession>(
            QLatin1StringView(AccountSyncController::sessionAccount)));
    // Asks the hub directly with the old token. The 401 shows that the sign-out ended it there and
    // did not merely forget it locally.
    HubPeer peer(harness.hubURL());
    EXPECT_EQ(peer.request("GET", HubPaths::account(), std::nullopt, stored.token).status, 401);

    // A restored session while the hub is stopped stays, offline.
    ASSERT_TRUE(harness.signIn(controller));
    const qint64 hub = controller.hubProcessID();
    controller.stopAccountHub();
    EXPECT_EQ(controller.syncStatus(), u"已登录 · 账户服务已停止");
    ASSERT_TRUE(waitUntil([&] { return !test::isAlive(hub); }, 10000));
    AccountSyncController &offline = harness.make();
    ASSERT_TRUE(
            waitUntil([&] { return offline.syncStatus() == u"账户暂时离线 · 本机对话仍可使用"; }));
    // An unreachable hub is not a refusal: the session is kept and no error is shown, but polling
    // waits for a confirmation.
    EXPECT_TRUE(offline.isSignedIn());
    EXPECT_FALSE(offline.errorMessage());
    EXPECT_FALSE(offline.isPollingComputerTasks());
}

// A window that opens again (or the app's first window) makes its controller first and starts
// the service after it: the restored session's first check finds nothing listening, and the
// session is checked again once the service answers, so phone requests are polled after all.
TEST(AccountSignIn, RestoredSessionIsConfirmedOnceTheServiceStartsAfterIt)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &closed = harness.signedInWithPhone(phone);
    const qint64 hub = closed.hubProcessID();
    harness.release(closed); // the window closes; the service it started ends
    ASSERT_TRUE(waitUntil([&] { return !test::isAlive(hub); }, 10000));

    AccountSyncController &reopened = harness.make();
    // Runs on the next turn of the event loop, after make() has returned and the restored session
    // is already in use. Passing the controller as context cancels the call if the controller goes
    // first.
    QTimer::singleShot(0, &reopened, [&] { reopened.startAccountHub(); });
    ASSERT_TRUE(waitUntil([&] { return reopened.isHubRunning(); }, 15000))
            << reopened.syncStatus().toStdString();
    harness.launched.append(reopened.hubProcessID());
    ASSERT_TRUE(waitUntil([&] { return reopened.isPollingComputerTasks(); }, 15000))
            << reopened.syncStatus().toStdString();
    EXPECT_TRUE(waitUntil([&] { return reopened.pairingCode().has_value(); }, 15000));
    // The computer and the phone. The pairing was made through the earlier hub process, so it must
    // have survived the restart, as must the phone's token used below.
    EXPECT_EQ(reopened.devices().size(), 2);
    EXPECT_EQ(reopened.selectedPhoneID(), phone.deviceID);
    EXPECT_FALSE(reopened.errorMessage());

    phone.askToOpen(reopened.session()->device.id, u"Calculator"_s);
    ASSERT_TRUE(waitUntil([&] { return reopened.pendingComputerTask().has_value(); }, 15000));
    EXPECT_EQ(reopened.computerTaskStatus(), u"手机请求打开 Calculator");
}

TEST(AccountDevices, PairingListAndRevoke)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &controller = harness.signedInWithPhone(phone);
    ASSERT_EQ(controller.devices().size(), 2);
    ASSERT_EQ(controller.iPhones().size(), 1);
    EXPECT_EQ(controller.selectedPhoneID(), phone.deviceID);

    // A code is single use.
    HubPeer intruder(harness.hubURL());
    // The controller still shows the code with which the phone was paired, so this is a second use
    // of the same code.
    EXPECT_FALSE(intruder.pair(controller.pairingCode()->code));

    // A phone's token cannot invite devices or revoke the computer.
    EXPECT_EQ(phone.call("POST", HubPaths::pairingCodes(), QJsonObject()).status, 403);
    EXPECT_EQ(phone.call("DELETE", HubPaths::device(controller.session()->device.id)).status, 403);

    // Refused inside the controller, so the message is there at once and no revocation is left in
    // progress.
    controller.revokeDevice(controller.session()->device);
    EXPECT_EQ(controller.errorMessage(), u"不能撤销当前正在使用的这台电脑。");
    EXPECT_FALSE(controller.revokingDeviceID());

    // Copied, because the revocation removes the phone from the controller's list while it is
    // under way.
    const DeviceSummary iphone = controller.iPhones().first();
    AccountHarness::await([&](auto done) { controller.revokeDevice(iphone, done); });
    EXPECT_EQ(controller.syncStatus(), u"已撤销设备“iPhone”");
    EXPECT_EQ(controller.devices().size(), 1);
    EXPECT_FALSE(controller.selectedPhoneID());
    EXPECT_FALSE(controller.errorMessage());
    EXPECT_EQ(phone.call("GET", HubPaths::devices()).status, 401);
}

// A 401 to a request made with the owner's session drops the session in these operations, and
// only in these.
TEST(AccountSignIn, UnauthorizedDropsTheSessionWhereItShould)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &first = harness.signedInWithPhone(phone);
    // Names no conversation that exists on the hub. The deletion still has to end in 401, because
    // the token is dead.
    const QUuid conversationID = QUuid::createUuid();
    using Operation = std::function<void(AccountSyncController &, AccountSyncController::Done)>;
    struct Case {
        const char *name;
        Operation operation;
        bool drops;
    };
    const std::vector<Case> cases = {
            {"pairing code", [](auto &c, auto done) { c.createPairingCode(done); }, true},
            {"device list", [](auto &c, auto done) { c.refreshDevices(done); }, true},
            {"revocation", [&](auto &c, auto done) { c.revokeDevice(c.iPhones().first(), done); },
             true},
            {"synchronisation",
             [&](auto &c, auto done) {
                 // synchronize passes a result to its callback while an Operation's done takes
                 // none, so the lambda drops it. The outcome is read from the controller
                 // afterwards.
                 c.synchronize({test::conversation(u"A"_s, 1, 1e8)}, [done](auto) { done(); });
             },
             true},
            {"deletion", [&](auto &c, auto done) { c.deleteConversation(conversationID, done); },
             true},
            {"task for the phone", [](auto &c, auto done) { c.queuePhoneTask(std::nullopt, done); },
             true},
            {"restored session",
             [&](auto &c, auto done) {
                 // A second controller restores the dead session from the store.
                 AccountSyncController &restored = harness.make();
                 waitUntil([&] { return !restored.isSignedIn(); });
                 EXPECT_EQ(restored.errorMessage(), expired);
                 c.refreshDevices(done); // so that the row's own check sees the same
             },
             true},
            {"request poll",
             [&](auto &c, auto done) {
                 // Starts nothing itself: polling runs in the background and meets the dead token
                 // on its own. A 401 there is shown as a temporary outage to be retried, so the
                 // session stays.
                 EXPECT_TRUE(waitUntil([&] {
                     return c.computerTaskStatus() == u"手机控制暂时离线 · 稍后自动重试";
                 }));
                 done();
             },
             false},
            {"status report",
             [&](auto &c, auto done) {
                 ASSERT_TRUE(c.pendingComputerTask());
                 // Every line, since the next failed poll replaces it within one poll interval.
                 QStringList lines;
                 const auto watching
                         = QObject::connect(&c, &AccountSyncController::computerTaskStatusChanged,
                                            [&] { lines.append(c.computerTaskStatus()); });
                 c.approvePendingComputerTask();
                 EXPECT_TRUE(waitUntil([&] {
                     return lines.contains(u"电脑任务执行失败："_s + expired);
                 })) << lines.join(u'|').toStdString();
                 // The lambda refers to a local list, while the controller lives on after this row
                 // returns. Without the disconnect, the next status change would write to a list
                 // that is gone.
                 QObject::disconnect(watching);
                 done();
             },
             false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // The previous row left a session in the keychain whose token the hub has forgotten.
        // Clearing it makes this row sign in for a token of its own.
        harness.forgetStoredSession();
        AccountSyncController &controller = harness.make();
        ASSERT_TRUE(harness.signIn(controller));
        // Fills the device list, since the revocation row takes the first entry of iPhones(). That
        // revocation fails with 401, so the phone is still paired for the rows after it.
        AccountHarness::await([&](auto done) { controller.refreshDevices(done); });
        // The row's name also selects this preparation, so the two must be changed together. The
        // request has to arrive while the token is still valid, because polling cannot fetch it
        // later. QByteArrayView compares the characters, not the pointers.
        if (QByteArrayView(item.name) == "status report") {
            phone.askToOpen(controller.session()->device.id, u"Calculator"_s);
            ASSERT_TRUE(waitUntil([&] { return controller.pendingComputerTask().has_value(); }));
        }
        // The hub forgets the token, as when it expired.
        HubPeer computer(harness.hubURL());
        computer.secret = harness.hubSecret();
        ASSERT_EQ(computer.request("DELETE", HubPaths::session(), std::nullopt,
                                   controller.session()->token)
                          .status,
                  204);
        // Clears what earlier steps may have left, so the message checked below comes from the
        // operation itself.
        controller.setErrorMessage(std::nullopt);
        AccountHarness::await([&](auto done) { item.operation(controller, done); });
        EXPECT_EQ(controller.isSignedIn(), !item.drops);
        if (item.drops) {
            EXPECT_EQ(controller.errorMessage(), expired);
            EXPECT_EQ(controller.syncStatus(), u"仅保存在这台电脑");
        }
        harness.release(controller);
    }
    EXPECT_TRUE(first.isSignedIn()) << "other sessions are not touched";
    // Although a request was approved in the status report row, nothing was opened: an approval
    // whose report the hub rejects must not launch the application.
    EXPECT_TRUE(harness.applications.launched.isEmpty());
}

} // namespace
} // namespace nimbra
