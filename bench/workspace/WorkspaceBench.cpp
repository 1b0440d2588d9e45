// Load and save of a workspace at the store's limits, against Qt's own JSON round trip of the
// same bytes. Prints load_vs_qjson and save_vs_qjson: how many times faster ours is.
//
// Two views are printed. "steady" repeats each operation in one process (Google Benchmark). "cold"
// runs each operation once in a fresh child process, as the application does at start: there every
// page of new memory costs a page fault, which on some virtual machines is the largest cost.
#include "platform/FileOps.h"
#include "storage/WorkspacePersistenceStore.h"
#include "support/RatioReporter.h"
#include "support/WorkspaceAtTheLimits.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace nimbra;

namespace {

long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Runs `body` for every benchmark iteration and reports the page faults it caused.
template<typename Body>
void measured(benchmark::State &s, Body &&body)
{
    const long before = minorFaults();
    for (auto _ : s)
        body();
    s.counters["faults"] = benchmark::Counter(double(minorFaults() - before),
                                              benchmark::Counter::kAvgIterations);
}

struct Files {
    std::shared_ptr<WorkspacePersistenceStore> store;
    QByteArray bytes;
};

Files *files_ = nullptr;

// One operation, timed in milliseconds; what it needs is prepared before the clock starts.
double runOnce(const QString &operation, const QString &folder)
{
    auto store = std::make_shared<WorkspacePersistenceStore>(folder);
    QElapsedTimer timer;
    if (operation == u"load") {
        timer.start();
        auto loaded = store->load();
        return timer.nsecsElapsed() / 1e6;
    }
    const QByteArray bytes = *files::readFile(store->statePath());
    if (operation == u"save") {
        const WorkspaceState state = **store->load();
        timer.start();
        auto saved = store->save(state);
        return timer.nsecsElapsed() / 1e6;
    }
    if (operation == u"qjson_fromJson") {
        timer.start();
        auto document = QJsonDocument::fromJson(bytes);
        return timer.nsecsElapsed() / 1e6;
    }
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    timer.start();
    auto json = document.toJson(QJsonDocument::Compact);
    return timer.nsecsElapsed() / 1e6;
}

// The median of five runs, each in a fresh process.
double coldMedian(const QString &operation, const QString &folder)
{
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--cold"), operation, folder});
        child.waitForFinished(-1);
        times.push_back(child.readAllStandardOutput().trimmed().toDouble());
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--cold") == 0) {
        std::printf("%.3f\n",
                    runOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])));
        return 0;
    }
    benchmark::Initialize(&argc, argv);

    QTemporaryDir folder;
    const QString dataFolder = folder.path() + QStringLiteral("/Nimbra");
    Files data{std::make_shared<WorkspacePersistenceStore>(dataFolder), {}};
    const WorkspaceState state = bench::workspaceAtTheLimits();
    if (!data.store->save(state)) {
        std::fprintf(stderr, "could not write the workspace\n");
        return 1;
    }
    data.bytes = *files::readFile(data.store->statePath());
    files_ = &data;
    std::printf("workspace file: %lld bytes (limit %lld)\n", (long long)data.bytes.size(),
                (long long)WorkspacePersistenceStore::maximumFileBytes);

    const QJsonDocument document = QJsonDocument::fromJson(data.bytes);
    benchmark::RegisterBenchmark("load", [](benchmark::State &s) {
        measured(s, [] { benchmark::DoNotOptimize(files_->store->load()); });
    });
    benchmark::RegisterBenchmark("save", [&state](benchmark::State &s) {
        measured(s, [&] { benchmark::DoNotOptimize(files_->store->save(state)); });
    });
    benchmark::RegisterBenchmark("qjson_fromJson", [](benchmark::State &s) {
        measured(s, [] { benchmark::DoNotOptimize(QJsonDocument::fromJson(files_->bytes)); });
    });
    benchmark::RegisterBenchmark("qjson_toJson", [&document](benchmark::State &s) {
        measured(s, [&] { benchmark::DoNotOptimize(document.toJson(QJsonDocument::Compact)); });
    });
    benchmark::RegisterBenchmark("simdjson_parse", [](benchmark::State &s) {
        simdjson::dom::parser parser;
        measured(s, [&] {
            const auto bytes = *files::readFile(files_->store->statePath());
            benchmark::DoNotOptimize(parser.parse(bytes.constData(), size_t(bytes.size())));
        });
    });
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nsteady (repeated in one process):\n");
    reporter.printRatio("load_vs_qjson", "qjson_fromJson", "load");
    reporter.printRatio("save_vs_qjson", "qjson_toJson", "save");
    reporter.printRatio("load_vs_simdjson (stretch goal: at most 2)", "load", "simdjson_parse");

    std::printf("\ncold (once in a fresh process, median of 5):\n");
    double cold[4];
    const char *names[] = {"load", "save", "qjson_fromJson", "qjson_toJson"};
    for (int i = 0; i < 4; ++i) {
        cold[i] = coldMedian(QString::fromLatin1(names[i]), dataFolder);
        std::printf("%s: %.1f ms\n", names[i], cold[i]);
    }
    std::printf("load_vs_qjson = %.2f\n", cold[2] / cold[0]);
    std::printf("save_vs_qjson = %.2f\n", cold[3] / cold[1]);
    return 0;
}
