// One instance per user: forwarding between two instances, a socket left by an ended instance, an
// instance that is still starting, and the message a command line stands for.
#include "app/shell/AppShell.h"
#include "app/shell/SingleInstance.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace nimbra;
using Outcome = SingleInstance::Outcome;

namespace {

// Drives claim on a Unix socket path in a scratch home, with several SingleInstance objects in one
// process playing separate launches. The first to claim becomes primary and listens; a later claim
// on the same path hands over its message, reports forwarded, and the text arrives through the
// first one's messageReceived. Raw socket and flock calls build the two awkward states by hand: a
// dead socket file and a held lock. A table at the end checks which message a command line turns
// into.
class SingleInstanceTest : public ::testing::Test {
protected:
    test::ScratchHome home;
    // Must stay declared after home, because members are initialized in declaration order and this
    // initializer calls it.
    QString path = home.filePath(QStringLiteral("instance"));
};

} // namespace

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsMessagesToTheRunningOne)
{
    SingleInstance first(path);
    ASSERT_EQ(first.claim(SingleInstance::activateMessage()), Outcome::primary);
    QSignalSpy received(&first, &SingleInstance::messageReceived);

    const QStringList sent = {SingleInstance::activateMessage(),
                              QStringLiteral("nimbra://wechat-analyze?from=链接"),
                              QStringLiteral("nimbra://wechat-analyze\nactivate")};
    for (const QString &message : sent) {
        // Lives for one round only, so each message comes from a fresh launch while first keeps
        // the path.
        SingleInstance later(path);
        EXPECT_EQ(later.claim(message), Outcome::forwarded);
        EXPECT_FALSE(later.isListening());
    }
    ASSERT_TRUE(test::waitUntil([&] { return received.count() == 3; }));
    EXPECT_EQ(received.at(0).at(0).toString(), sent.at(0));
    EXPECT_EQ(received.at(1).at(0).toString(), sent.at(1));
    // A line break cannot split one message into two.
    EXPECT_EQ(received.at(2).at(0).toString(), QStringLiteral("nimbra://wechat-analyze activate"));
    // Only this user may reach the socket.
    EXPECT_EQ(test::fileMode(path), 0700);
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedInstanceIsTakenOver)
{
    // A socket file nobody listens on any more, as a crashed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The braces zero the struct, which supplies the terminator that the memcpy of the bare path
    // bytes leaves out.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // outlives its listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));

    SingleInstance instance(path);
    EXPECT_EQ(instance.claim(SingleInstance::activateMessage(), 500), Outcome::primary);

    // The instance above is still in scope, so forwarding here proves that it really listens on
    // the reclaimed path.
    SingleInstance later(path);
    EXPECT_EQ(later.claim(SingleInstance::activateMessage()), Outcome::forwarded);
}

TEST_F(SingleInstanceTest, AnInstanceStartingUpIsWaitedForNotDuplicated)
{
    // Another process holds the lock but does not listen yet.
    const int lock = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // An flock belongs to the open file description, so a lock taken through this separate open
    // conflicts even within one process.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    SingleInstance starting(path);
    // With the lock held and nobody listening, claim can neither become primary nor forward, so it
    // gives up.
    EXPECT_EQ(starting.claim(SingleInstance::activateMessage(), 200), Outcome::unavailable);
    EXPECT_FALSE(starting.isListening());

    ::close(lock);
    // Closing the only descriptor released the lock, and the same object can claim again after a
    // failed try.
    EXPECT_EQ(starting.claim(SingleInstance::activateMessage(), 200), Outcome::primary);
    EXPECT_EQ(SingleInstance(QString()).claim(SingleInstance::activateMessage()),
              Outcome::unavailable);
}

TEST(AppShellMessageTest, ACommandLineStandsForItsFirstNimbraLinkElseActivate)
{
    const struct {
        QStringList arguments;
        QString message;
    } cases[] = {
            {{QStringLiteral("nimbra")}, QStringLiteral("activate")},
            {{QStringLiteral("nimbra"), QStringLiteral("nimbra://wechat-analyze")},
             QStringLiteral("nimbra://wechat-analyze")},
            {{QStringLiteral("nimbra"), QStringLiteral("NIMBRA://WeChat-Analyze/x?y=1")},
             QStringLiteral("NIMBRA://WeChat-Analyze/x?y=1")},
            {{QStringLiteral("nimbra"), QStringLiteral("https://example.com"),
              QStringLiteral("nimbra://other")},
             QStringLiteral("nimbra://other")},
            {{QStringLiteral("nimbra"), QStringLiteral("https://wechat-analyze")},
             QStringLiteral("activate")},
            {{QStringLiteral("nimbra"), QStringLiteral("/home/someone/file.txt")},
             QStringLiteral("activate")},
            {{QStringLiteral("nimbra://wechat-analyze")}, QStringLiteral("activate")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppShell::messageFor(c.arguments), c.message)
                << c.arguments.join(u' ').toStdString();
}
