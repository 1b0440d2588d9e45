// Load and save of a workspace at the store's limits, against Qt's own JSON round trip of the
// same bytes. Prints load_vs_qjson and save_vs_qjson: how many times faster ours is.
//
// It also prints load_vs_floor (goal: at most 2): the load against the least any load of the file
// must do, a warm simdjson parse of the padded bytes plus QString::fromUtf8 of every string value.
// The parser is warmed and the bytes padded once, outside the timing. decode_one_thread_vs_floor
// is the decoding alone, on one thread, from the same padded bytes. (Repeated loads on several
// threads pay page faults the floor does not: glibc hands each worker thread's freed heap back to
// the system between loads. The first load of a run, where the threads pay off, is the cold one.)
//
// Last, the peak memory a load of a file of many tiny conversations takes, as a multiple of the
// file's size, on one thread and on all: threads must not multiply it.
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
#include <QThread>
#include <QUuid>

#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Converts every string value of the tree, as any load must; returns how many characters.
qsizetype stringsOf(simdjson::dom::element element)
{
    qsizetype characters = 0;
    switch (element.type()) {
    case simdjson::dom::element_type::ARRAY:
        for (simdjson::dom::element item : simdjson::dom::array(element))
            characters += stringsOf(item);
        break;
    case simdjson::dom::element_type::OBJECT:
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(element))
            characters += stringsOf(field.value);
        break;
    case simdjson::dom::element_type::STRING: {
        const std::string_view text(element);
        const QString converted = QString::fromUtf8(text.data(), qsizetype(text.size()));
        benchmark::DoNotOptimize(converted.constData());
        characters += converted.size();
        break;
    }
    default: break;
    }
    return characters;
}

// A workspace file of tiny conversations just under 64 MiB; returns its size.
qint64 writeTinyConversations(const QString &path)
{
    QByteArray json = R"({"conversations":[)";
    json.reserve(WorkspacePersistenceStore::maximumFileBytes);
    for (int i = 0; json.size() < WorkspacePersistenceStore::maximumFileBytes - 1000; ++i) {
        if (i > 0)
            json += ',';
        json += R"({"createdAt":1,"id":")"
                + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1()
                + R"(","messages":[],"title":"t","updatedAt":2})";
    }
    json += R"(],"customMemory":"","memoryEnabled":false,"preferences":{"accent":"teal",)"
            R"("appearance":"system","defaultMode":"assistant","sendKeyBehavior":"returnKey",)"
            R"("showTimestamps":false},"selectedConversationID":)"
            R"("00000000-0000-0000-0000-000000000000","version":1})";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size())
        std::abort();
    return json.size();
}

// VmRSS or VmHWM of this process, in bytes.
long long statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// How far decoding the mapped file raises the peak resident memory.
long long peakGrowthOfDecoding(const QString &path, int threads)
{
    const auto file = files::MappedFile::open(path, json::readAheadPadding);
    if (!file)
        std::abort();
    {
        QFile reset(QStringLiteral("/proc/self/clear_refs"));
        if (reset.open(QIODevice::WriteOnly))
            reset.write("5");
    }
    const long long before = statusBytes("VmRSS");
    const auto decoded = decodeWorkspaceState(QByteArrayView((*file)->data(), (*file)->size()),
                                              (*file)->capacity(), threads);
    benchmark::DoNotOptimize(decoded);
    return statusBytes("VmHWM") - before;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--memory") == 0) {
        std::printf("%lld\n",
                    peakGrowthOfDecoding(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3])));
        return 0;
    }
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
    // Padded once; both the floor and the one-thread decode read these bytes.
    const simdjson::padded_string padded(data.bytes.constData(), size_t(data.bytes.size()));
    benchmark::RegisterBenchmark("floor", [&padded](benchmark::State &s) {
        simdjson::dom::parser parser;
        (void)parser.parse(padded); // warm: its buffers are allocated and touched
        measured(s, [&] {
            simdjson::dom::element root;
            if (parser.parse(padded).get(root))
                std::abort();
            benchmark::DoNotOptimize(stringsOf(root));
        });
    });
    benchmark::RegisterBenchmark("decode_one_thread", [&padded](benchmark::State &s) {
        measured(s, [&] {
            benchmark::DoNotOptimize(
                    decodeWorkspaceState(QByteArrayView(padded.data(), qsizetype(padded.size())),
                                         qsizetype(padded.size() + simdjson::SIMDJSON_PADDING), 1));
        });
    });
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nsteady (repeated in one process):\n");
    reporter.printRatio("load_vs_qjson", "qjson_fromJson", "load");
    reporter.printRatio("save_vs_qjson", "qjson_toJson", "save");
    reporter.printRatio("load_vs_floor (goal: at most 2)", "load", "floor");
    reporter.printRatio("decode_one_thread_vs_floor", "decode_one_thread", "floor");

    std::printf("\ncold (once in a fresh process, median of 5):\n");
    double cold[4];
    const char *names[] = {"load", "save", "qjson_fromJson", "qjson_toJson"};
    for (int i = 0; i < 4; ++i) {
        cold[i] = coldMedian(QString::fromLatin1(names[i]), dataFolder);
        std::printf("%s: %.1f ms\n", names[i], cold[i]);
    }
    std::printf("load_vs_qjson = %.2f\n", cold[2] / cold[0]);
    std::printf("save_vs_qjson = %.2f\n", cold[3] / cold[1]);

    std::printf("\nmemory (a fresh process each, many tiny conversations):\n");
    const QString tiny = folder.path() + QStringLiteral("/tiny.json");
    const qint64 tinySize = writeTinyConversations(tiny);
    for (const int threads : {1, QThread::idealThreadCount()}) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--memory"), tiny, QString::number(threads)});
        child.waitForFinished(-1);
        const double peak = child.readAllStandardOutput().trimmed().toDouble();
        std::printf("load_memory_vs_file (%d thread%s) = %.2f\n", threads, threads == 1 ? "" : "s",
                    peak / double(tinySize));
    }
    return 0;
}
