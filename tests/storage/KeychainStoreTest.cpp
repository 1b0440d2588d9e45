/*
 * Checks KeyringStore, which saves typed values as JSON under a service and an account name,
 * through an in-memory backend and through the real Secret Service. The parameterised tests run
 * the same steps against both, so the fake has to behave like the real one. The other tests cover
 * a refusal with a chosen reason, the stored text as another program reads it, and failure when no
 * session bus is reachable.
 */
#include "platform/Codecs.h"
#include "storage/KeyringStore.h"

#include "support/FakeSecretBackend.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// Runs the same cases against the in-memory store and against the real Secret Service.
class KeychainStoreTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The parameter picks the backend. A skip here also keeps the test body from running, so
        // the null backend is not used.
        if (GetParam()) {
            if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
                GTEST_SKIP()
                        << "no session bus: scripts/test runs this inside one with gnome-keyring";
            backend = libsecretBackend();
        } else {
            backend = std::make_shared<nimbra::test::FakeSecretBackend>();
        }
        // A fresh service name for each test keeps it away from items that other runs left in a
        // real keyring.
        service = QStringLiteral("local.nimbra.test-") + codec::uuidString(codec::newUuid());
    }

    std::shared_ptr<SecretBackend> backend;
    QString service;
};

} // namespace

TEST_P(KeychainStoreTest, SaveLoadReplaceDelete)
{
    KeyringStore store(service, backend);
    const QString account = QStringLiteral("cloud-api-key-deepSeek");
    auto missing = store.load<QString>(account);
    // The outer result tells whether the lookup worked, the inner optional whether an item exists;
    // a missing item is a success without a value.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    const QString tricky = QStringLiteral("sk-\"quoted\" \\ back/slash\n第二行");
    ASSERT_TRUE(store.save(tricky, account));
    EXPECT_EQ(store.load<QString>(account)->value(), tricky);
    ASSERT_TRUE(store.save(QStringLiteral("replaced"), account));
    EXPECT_EQ(store.load<QString>(account)->value(), QStringLiteral("replaced"));

    // The item exists and holds a JSON string, so asking for a bool fails in decoding and not in
    // the backend.
    const auto asBool = store.load<bool>(account);
    ASSERT_FALSE(asBool);
    EXPECT_TRUE(std::holds_alternative<DecodingError>(asBool.error()));

    EXPECT_TRUE(store.remove(account));
    EXPECT_TRUE(store.remove(account)) << "deleting a missing item succeeds";
    EXPECT_FALSE(store.load<QString>(account)->has_value());
}

TEST_P(KeychainStoreTest, ServicesKeepSeparateItems)
{
    KeyringStore first(service, backend);
    // Both stores use one backend and one account name, so only the service name keeps the items
    // apart.
    KeyringStore second(service + QStringLiteral(".other"), backend);
    ASSERT_TRUE(first.save(QStringList{QStringLiteral("a"), QStringLiteral("b")},
                           QStringLiteral("same")));
    ASSERT_TRUE(second.save(true, QStringLiteral("same")));
    EXPECT_EQ(first.load<QStringList>(QStringLiteral("same"))->value(),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(second.load<bool>(QStringLiteral("same"))->value(), true);
    // Items in the real Secret Service can outlive the test unless removed.
    first.remove(QStringLiteral("same"));
    second.remove(QStringLiteral("same"));
}

INSTANTIATE_TEST_SUITE_P(Backends, KeychainStoreTest, ::testing::Values(false, true),
                         [](const auto &info) {
                             return info.param ? "SecretService" : "InMemory";
                         });

TEST(KeychainStore, RefusalCarriesTheReasonAndTheFixedText)
{
    auto backend = std::make_shared<nimbra::test::FakeSecretBackend>();
    backend->failWith = SecretStoreError::locked;
    KeyringStore store(QStringLiteral("s"), backend);
    const auto saved = store.save(QStringLiteral("v"), QStringLiteral("a"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(std::get<KeyringError>(saved.error()).reason, SecretStoreError::locked);
    EXPECT_EQ(KeyringError::description(), QStringLiteral("无法安全保存 Nimbra 登录状态。"));
    // An error, not an empty optional, so a locked keyring is not taken for a missing item.
    // Removing fails too, unlike the removal of a missing item.
    EXPECT_FALSE(store.load<QString>(QStringLiteral("a")));
    EXPECT_FALSE(store.remove(QStringLiteral("a")));
}

TEST(KeychainStore, ValueIsVisibleToOtherSecretServiceClients)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus";
    const QString service
            = QStringLiteral("local.nimbra.test-") + codec::uuidString(codec::newUuid());
    KeyringStore store(service, libsecretBackend());
    ASSERT_TRUE(store.save(QStringLiteral("secret/值"),
                           QStringLiteral("nimbra-mac-account-session-v1")));
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"),
                 {QStringLiteral("lookup"), QStringLiteral("service"), service,
                  QStringLiteral("account"), QStringLiteral("nimbra-mac-account-session-v1")});
    ASSERT_TRUE(lookup.waitForFinished(10000));
    EXPECT_EQ(lookup.exitCode(), 0);
    // The item is stored as JSON text, so the quotes belong to it and the slash is written with a
    // backslash before it.
    EXPECT_EQ(QString::fromUtf8(lookup.readAllStandardOutput()), QStringLiteral("\"secret\\/值\""));
    store.remove(QStringLiteral("nimbra-mac-account-session-v1"));
}

TEST(KeychainStore, MissingSecretServiceIsAnErrorNotAFallback)
{
    // A child process with no reachable session bus must fail, never store elsewhere.
    if (qEnvironmentVariableIsSet("NIMBRA_KEYCHAIN_CHILD")) {
        // This branch runs in the child, which is this same test started again below; the variable
        // keeps it from starting a further child.
        KeyringStore store(QStringLiteral("local.nimbra.test-nobus"), libsecretBackend());
        const auto saved = store.save(QStringLiteral("v"), QStringLiteral("a"));
        ASSERT_FALSE(saved);
        EXPECT_TRUE(std::holds_alternative<KeyringError>(saved.error()));
        return;
    }
    nimbra::test::ScratchHome home;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NIMBRA_KEYCHAIN_CHILD"), QStringLiteral("1"));
    // Points the child at a socket path inside the scratch folder where nothing listens.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-bus")));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral(
                        "--gtest_filter=KeychainStore.MissingSecretServiceIsAnErrorNotAFallback")});
    ASSERT_TRUE(child.waitForFinished(30000));
    // The exit code is 0 only if the child's own checks passed.
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    EXPECT_TRUE(QDir(home.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
}
