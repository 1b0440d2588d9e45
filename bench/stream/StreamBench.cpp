// The model runner's stream reader fed a long thinking stream, as the 0.04 s poll sees it: prints
// the cost per delta at the start and at the end of the stream and their ratio. The visible text
// handed on after every delta must not cost more as the stream grows.
#include "platform/FileOps.h"
#include "runtime/ModelRunner.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace nimbra;

namespace {

constexpr int deltas = 20000;
constexpr int linesPerPoll = 10; // about what a fast runtime writes in 0.04 s
constexpr int window = 1000;

double startCost = 0, endCost = 0;

QByteArray deltaLine(int i)
{
    // About 10 characters of text each: 200 KB in all, with a thinking section up front.
    QString text = i == 0 ? QStringLiteral("<think>") : QString();
    text += QStringLiteral("思考第%1步;").arg(i % 1000, 3, 10, QLatin1Char('0'));
    if (i == deltas / 2)
        text += QStringLiteral("</think>");
    return "{\"event\":\"delta\",\"text\":\"" + text.toUtf8() + "\"}\n";
}

void readStream(benchmark::State &state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("stdout.json"));
    std::vector<QByteArray> lines;
    for (int i = 0; i < deltas; ++i)
        lines.push_back(deltaLine(i));
    for (auto _ : state) {
        const int writer
                = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        StreamState stream;
        qsizetype visibleSize = 0;
        const std::function<void(const QString &)> onUpdate
                = [&](const QString &visible) { visibleSize = visible.size(); };
        double first = 0, last = 0;
        for (int i = 0; i < deltas; i += linesPerPoll) {
            QByteArray poll;
            for (int j = i; j < i + linesPerPoll; ++j)
                poll += lines[size_t(j)];
            files::writeAll(writer, poll.constData(), poll.size(), path);
            const auto begin = std::chrono::steady_clock::now();
            ModelRunner::consumeStreamOutput(reader, stream, onUpdate);
            const double seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
                              .count();
            if (i < window)
                first += seconds;
            else if (i >= deltas - window)
                last += seconds;
        }
        benchmark::DoNotOptimize(visibleSize);
        ::close(writer);
        ::close(reader);
        startCost = first / window;
        endCost = last / window;
        state.counters["start_us_per_delta"] = startCost * 1e6;
        state.counters["end_us_per_delta"] = endCost * 1e6;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("stream_reader", readStream)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("cost per delta: start %.2f us, end %.2f us\n", startCost * 1e6, endCost * 1e6);
    std::printf("end_vs_start = %.2f (goal: at most 2)\n",
                startCost > 0 ? endCost / startCost : 0.0);
    return 0;
}
