/*
 * Stores, replaces, finds and removes secrets through a libsecret backend in a live Secret
 * Service, each secret being addressed by a service and an account. The fixture gets a backend
 * before each test, and its lookup and store helpers turn backend errors into test failures, so
 * that the tests can compare plain values. Items outlive the process that stored them, so the
 * tests take fresh service names and remove what they stored. The last test does without the
 * fixture and starts the program again with an unreachable bus.
 */
#include "platform/SecretStore.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <vector>

namespace nimbra {
namespace {

// Runs against the real Secret Service of the session (scripts/test starts one in a private
// D-Bus session with an unlocked gnome-keyring). Each test uses its own service names.
class SecretStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp with backend still null; googletest then leaves out the test
        // body, as it does after the failed assertion below. Test bodies can therefore use backend
        // without checking it.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run under dbus-run-session with gnome-keyring";
        backend = libsecretBackend();
        ASSERT_TRUE(backend);
    }

    // A new name on every call, so that items left by an aborted run, or written by a parallel
    // one, cannot be found by mistake.
    static QString uniqueService()
    {
        return u"com.orsk.nimbra.test."_qs + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }

    // The stored value; a failed lookup fails the test.
    std::optional<QByteArray> lookup(const QString &service, const QString &account)
    {
        // The result has two layers: the outer one tells whether the lookup worked, the inner one
        // whether there is such an item. An absent item is thus nullopt and not an error.
        const auto found = backend->lookup(service, account);
        if (!found) {
            ADD_FAILURE() << "lookup failed with error " << int(found.error());
            // Differs from nullopt, so a failed lookup cannot pass for a missing item in the
            // caller's comparison.
            return QByteArray("<lookup failed>");
        }
        return *found;
    }

    // Stores the value; a refusal fails the test with its error.
    bool store(const QString &service, const QString &account, const QByteArray &value)
    {
        const auto stored = backend->store(service, account, value);
        // An ASSERT macro returns without a value and would not compile in a function returning
        // bool, so the failure is recorded here and callers stop on the returned false.
        if (!stored)
            ADD_FAILURE() << "store failed with error " << int(stored.error());
        return bool(stored);
    }

    std::shared_ptr<SecretBackend> backend;
};

TEST_F(SecretStore, StoreLookupReplaceRemove)
{
    const QString service = uniqueService();
    const QString account = u"user@example.com"_qs;

    EXPECT_EQ(lookup(service, account), std::nullopt);
    ASSERT_TRUE(store(service, account, "first"));
    EXPECT_EQ(lookup(service, account), QByteArray("first"));
    // Longer than the first value, so a replacement cut to the old length would show.
    ASSERT_TRUE(store(service, account, "second, longer value"));
    EXPECT_EQ(lookup(service, account), QByteArray("second, longer value"));

    ASSERT_TRUE(backend->remove(service, account));
    EXPECT_EQ(lookup(service, account), std::nullopt);
    // Removing what is not there succeeds, both for an item just removed and for a service that
    // had none.
    EXPECT_TRUE(backend->remove(service, account));
    EXPECT_TRUE(backend->remove(uniqueService(), account));
}

TEST_F(SecretStore, ValuesAreBinarySafe)
{
    const QString service = uniqueService();
    // Holds all 256 byte values, among them NUL and sequences that are not valid UTF-8.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    struct Case {
        const char *account;
        QByteArray value;
    };
    // The "nul" case passes its length because the constructor would otherwise stop at the first
    // NUL. The "empty" case must come back as an empty value, which is distinct from nullopt for
    // no item.
    const std::vector<Case> cases = {
            {"empty", QByteArray()},
            {"bytes", all},
            {"nul", QByteArray("\0\0a\0", 4)},
            {"utf8", u"密钥 🔑"_qs.toUtf8()},
            {"json", R"({"token":"abc","expires":760000000})"},
            {"large", QByteArray(64 * 1024, '\x7F')},
    };
    for (const auto &c : cases) {
        const QString account = QString::fromLatin1(c.account);
        ASSERT_TRUE(store(service, account, c.value)) << c.account;
        EXPECT_EQ(lookup(service, account), c.value) << c.account;
        EXPECT_TRUE(backend->remove(service, account));
    }
}

TEST_F(SecretStore, ServicesAndAccountsKeepSeparateItems)
{
    // Three of the four pairs are stored, so neighbours share either the account or the service;
    // the fourth, second with b, must stay unknown.
    const QString first = uniqueService(), second = uniqueService();
    ASSERT_TRUE(store(first, u"a"_qs, "first/a"));
    ASSERT_TRUE(store(second, u"a"_qs, "second/a"));
    ASSERT_TRUE(store(first, u"b"_qs, "first/b"));
    EXPECT_EQ(lookup(first, u"a"_qs), QByteArray("first/a"));
    EXPECT_EQ(lookup(second, u"a"_qs), QByteArray("second/a"));
    EXPECT_EQ(lookup(first, u"b"_qs), QByteArray("first/b"));
    EXPECT_EQ(lookup(second, u"b"_qs), std::nullopt);

    // The two items left each share one half of the removed key, so a removal that matched on one
    // half would take one of them along.
    ASSERT_TRUE(backend->remove(first, u"a"_qs));
    EXPECT_EQ(lookup(second, u"a"_qs), QByteArray("second/a"));
    EXPECT_EQ(lookup(first, u"b"_qs), QByteArray("first/b"));
    backend->remove(second, u"a"_qs);
    backend->remove(first, u"b"_qs);
}

TEST_F(SecretStore, StoredItemIsVisibleToOtherSecretServiceClients)
{
    const QString service = uniqueService();
    const QString account = u"api-key"_qs;
    ASSERT_TRUE(store(service, account, "sk-test-1234"));

    QProcess tool;
    // secret-tool searches by attribute name and value, so it finds the item only if the backend
    // files it under attributes named "service" and "account".
    tool.start(u"secret-tool"_qs, {u"lookup"_qs, u"service"_qs, service, u"account"_qs, account});
    ASSERT_TRUE(tool.waitForStarted()) << "secret-tool is missing";
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(tool.readAllStandardOutput(), "sk-test-1234");
    backend->remove(service, account);
}

// Without a reachable Secret Service every call reports an error. The libsecret connection is
// cached per process, so the check runs in a child copy of this program on a bogus bus address.
TEST(SecretStoreWithoutService, ReportsNotAvailable)
{
    // Marks the child process. It makes its checks and returns here; without this return it would
    // start a child of its own, and so on.
    if (qEnvironmentVariableIsSet("NIMBRA_SECRET_CHILD")) {
        const auto backend = libsecretBackend();
        const auto looked = backend->lookup(u"com.orsk.nimbra.test"_qs, u"a"_qs);
        ASSERT_FALSE(looked);
        EXPECT_EQ(looked.error(), SecretStoreError::unavailable);
        const auto stored = backend->store(u"com.orsk.nimbra.test"_qs, u"a"_qs, "x");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), SecretStoreError::unavailable);
        const auto removed = backend->remove(u"com.orsk.nimbra.test"_qs, u"a"_qs);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), SecretStoreError::unavailable);
        return;
    }
    test::ScratchHome home;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"NIMBRA_SECRET_CHILD"_qs, u"1"_qs);
    // Replaces the inherited address with a socket path in the scratch directory where nothing
    // listens, so connecting fails.
    environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_qs,
                       u"unix:path="_qs + home.filePath(u"no-bus"_qs));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter repeats this test's suite and name and has to change with them.
    child.start(QCoreApplication::applicationFilePath(),
                {u"--gtest_filter=SecretStoreWithoutService.ReportsNotAvailable"_qs});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child hangs";
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is not enough: a filter that matches no test also ends with success, so
    // the output must show that one test passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
} // namespace nimbra
