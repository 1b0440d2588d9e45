// Conversation synchronisation: one full run of 50 conversations × 40 messages against the real
// stand-in account service on loopback, and the merge alone of 2000 local against 20,000 remote
// messages. Prints the time of each and the HTTP requests one run makes.

#include "account/AccountSyncController.h"
#include "account/ConversationMerge.h"
#include "platform/JobPool.h"
#include "account/SyncConversion.h"
#include "platform/SecretStore.h"
#include "runtime/RuntimeLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include "BuildPaths.h"

namespace {

using namespace nimbra;

class MemorySecrets : public SecretBackend {
public:
    tl::expected<std::optional<QByteArray>, SecretStoreError> lookup(
            const QString &service, const QString &account) override
    {
        const auto it = m_items.constFind({service, account});
        return it == m_items.cend() ? std::optional<QByteArray>{} : std::optional(*it);
    }
    tl::expected<void, SecretStoreError> store(const QString &service, const QString &account,
                                               const QByteArray &value) override
    {
        m_items.insert({service, account}, value);
        return {};
    }
    tl::expected<void, SecretStoreError> remove(const QString &service,
                                                const QString &account) override
    {
        m_items.remove({service, account});
        return {};
    }

private:
    QMap<QPair<QString, QString>, QByteArray> m_items;
};

ConversationThread conversation(int index, int messages, double updatedAt)
{
    ConversationThread thread;
    thread.title = QStringLiteral("对话 ") + QString::number(index);
    thread.createdAt = updatedAt - 3600;
    thread.updatedAt = updatedAt;
    for (int i = 0; i < messages; ++i) {
        WorkspaceMessage message;
        message.role = i % 2 ? WorkspaceMessage::Role::assistant : WorkspaceMessage::Role::user;
        message.text = QStringLiteral("第 %1 条消息：一段普通长度的文字，中文与 English 混排。")
                               .arg(i)
                               .repeated(4);
        message.createdAt = std::floor(updatedAt) - messages + i;
        thread.messages.append(message);
    }
    return thread;
}

QList<ConversationThread> conversations(int count, int messages, double base)
{
    QList<ConversationThread> list;
    for (int i = 0; i < count; ++i)
        list.append(conversation(i, messages, base + i));
    return list;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    // Sleeps in the event loop between events; the tick only bounds the wait.
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(50);
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A scratch home with the stand-in runtime as the managed project, its hub started by the
// controller and an owner signed in.
struct SignedInHub {
    QTemporaryDir home;
    JobPool jobs;
    std::unique_ptr<AccountSyncController> controller;
    int requests = 0;
    bool ready = false;

    SignedInHub()
    {
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
        const RuntimeLocator locator(RuntimeLocator::Layout{
                .supportRoot = home.path() + QStringLiteral("/data/Nimbra"),
                .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
                .developmentCheckout = std::nullopt,
        });
        const auto root = locator.prepareManagedProject();
        if (!root)
            return;
        QDir().mkpath(*root + QStringLiteral("/.venv/bin"));
        QFile::link(QStringLiteral("/usr/bin/python3"),
                    *root + QStringLiteral("/.venv/bin/python"));

        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        AccountSyncOptions options{
                .hubURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)),
                .hubListenHost = QStringLiteral("127.0.0.1"),
                .accountHubProjectRoot = [root = *root] { return std::optional(root); },
                .computerName = [] { return std::optional(QStringLiteral("Bench")); }};
        controller = std::make_unique<AccountSyncController>(
                KeyringStore(QStringLiteral("local.nimbra.bench"),
                             std::make_shared<MemorySecrets>()),
                jobs, options);
        for (auto *manager : controller->findChildren<QNetworkAccessManager *>())
            QObject::connect(manager, &QNetworkAccessManager::finished, [this] { ++requests; });
        controller->startAccountHub();
        if (!waitUntil([&] { return !controller->isHubStarting(); }, 20000)
            || !controller->isHubRunning())
            return;
        controller->setPasswordDraft(QStringLiteral("correct horse"));
        std::optional<bool> signedIn;
        controller->registerAccount([&](bool ok) { signedIn = ok; });
        ready = waitUntil([&] { return signedIn.has_value(); }, 20000) && *signedIn;
    }
    ~SignedInHub()
    {
        controller.reset(); // terminates the hub it launched
    }
};

int lastRunRequests = 0;

void BM_FullSync(benchmark::State &state)
{
    SignedInHub hub;
    if (!hub.ready) {
        state.SkipWithError("the stand-in account service did not start");
        return;
    }
    const QList<ConversationThread> local = conversations(50, 40, 800'000'000);
    for (auto _ : state) {
        const int before = hub.requests;
        std::optional<bool> ok;
        hub.controller->synchronize(local, [&](auto result) { ok = bool(result); });
        if (!waitUntil([&] { return ok.has_value(); }, 60000) || !*ok) {
            state.SkipWithError("synchronisation failed");
            return;
        }
        lastRunRequests = hub.requests - before;
    }
    state.counters["requests"] = lastRunRequests;
}
BENCHMARK(BM_FullSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_MergeOnly(benchmark::State &state)
{
    // 50 × 40 local; 500 × 40 remote, the 50 local ones among them with newer copies.
    const QList<ConversationThread> local = conversations(50, 40, 800'000'000);
    QList<SyncConversation> remote;
    for (const ConversationThread &thread : conversations(500, 40, 800'000'100)) {
        ConversationThread copy = thread;
        if (remote.size() < 50)
            copy.id = local[remote.size()].id;
        remote.append(SyncConversion::syncConversation(copy));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ConversationMerge::merge(local, remote, {}));
}
BENCHMARK(BM_MergeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("HTTP requests per full synchronisation (50 × 40) = %d\n", lastRunRequests);
    benchmark::Shutdown();
    return 0;
}
