// The rich assistant message while a 100 KB reply streams in: every update sets the whole text
// so far, lays the view out and paints the visible part of the chat, as the chat pane does at
// 25 updates a second. Prints the median main-thread cost of one update when the reply has
// reached 10 KB and 100 KB (goal: at most 8 ms at 100 KB), and, as the baseline measured in the
// same run, the cost of building the message anew at every update.
#include "messages/ui/RichAssistantMessage.h"
#include "support/RatioReporter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace nimbra;

namespace {

// About 100 KB of UTF-8 in the shape of a long model reply: a thinking section, paragraphs of
// Chinese and English with inline markdown, lists, and code blocks.
QString longReply()
{
    QString text = QStringLiteral("<nimbra-thinking>\n");
    for (int i = 0; i < 12; ++i)
        text += QStringLiteral("第 %1 步：先确认用户的需求，再检查边界条件和输入格式。\n").arg(i);
    text += QStringLiteral("</nimbra-thinking>\n");
    for (int p = 0; text.toUtf8().size() < 100 * 1024; ++p) {
        text += QStringLiteral("## 第 %1 部分\n").arg(p);
        text += QStringLiteral(
                        "这里解释 **关键概念 %1**，并给出 `example_%1()` 的用法。The function "
                        "returns a *sorted* list; see [文档](https://example.com/docs/%1) "
                        "for details. 注意处理空输入和 ~~旧接口~~ 的兼容性，"
                        "以及大约 3~5 个常见错误。\n")
                        .arg(p);
        text += QStringLiteral("- 第一点：保持函数简短\n- 第二点：为每个分支写测试\n\n");
        if (p % 6 == 5) {
            text += QStringLiteral("```python\ndef example_%1(values):\n    result = []\n"
                                   "    for value in sorted(values):\n"
                                   "        if value is not None:\n"
                                   "            result.append(value * %1)\n"
                                   "    return result\n```\n")
                            .arg(p);
        }
    }
    return text;
}

struct Stage {
    std::unique_ptr<QScrollArea> window;
    RichAssistantMessage *message = nullptr;

    Stage()
    {
        window = std::make_unique<QScrollArea>();
        window->setWidgetResizable(true);
        window->resize(800, 600);
        auto *column = new QWidget;
        auto *layout = new QVBoxLayout(column);
        message = new RichAssistantMessage(column);
        layout->addWidget(message);
        layout->addStretch(1);
        window->setWidget(column);
        window->show();
        QApplication::processEvents();
    }

    // What the main thread does for one update: layout, following the end, painting.
    void settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        window->verticalScrollBar()->setValue(window->verticalScrollBar()->maximum());
        window->repaint();
    }
};

const QString &reply()
{
    static const QString text = longReply();
    return text;
}

// The text's prefix of `bytes` UTF-8 bytes, in UTF-16 units.
qsizetype unitsFor(qsizetype bytes)
{
    return QString::fromUtf8(reply().toUtf8().left(bytes)).size();
}

std::map<std::string, double> medians; // milliseconds

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A stream of 64 characters an update (a fast model at 25 updates a second), around `atBytes`.
void streaming(benchmark::State &state, const char *name, qsizetype atBytes, bool rebuild)
{
    constexpr qsizetype step = 64;
    const qsizetype end = qMin(unitsFor(atBytes), reply().size());
    const qsizetype start = end - step * 48;
    Stage stage;
    stage.message->setText(reply().left(start));
    stage.settle();
    std::vector<double> times;
    qsizetype position = start;
    for (auto _ : state) {
        position += step;
        if (position > end) {
            state.PauseTiming();
            position = start + step;
            stage.message->setText(reply().left(start));
            stage.settle();
            state.ResumeTiming();
        }
        QElapsedTimer timer;
        timer.start();
        if (rebuild) {
            // The naive view: parse and build everything again at every update.
            auto *fresh = new RichAssistantMessage(reply().left(position));
            auto *layout = static_cast<QVBoxLayout *>(stage.message->parentWidget()->layout());
            layout->replaceWidget(stage.message, fresh);
            delete stage.message;
            stage.message = fresh;
        } else {
            stage.message->setText(reply().left(position));
        }
        stage.settle();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
    }
    medians[name] = median(times);
    state.counters["median_ms"] = medians[name];
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("reply: %lld bytes of UTF-8\n", (long long)reply().toUtf8().size());

    benchmark::RegisterBenchmark(
            "update_at_10KB",
            [](benchmark::State &s) { streaming(s, "update_at_10KB", 10 * 1024, false); })
            ->UseManualTime()
            ->Iterations(240)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
            "update_at_100KB",
            [](benchmark::State &s) { streaming(s, "update_at_100KB", 100 * 1024, false); })
            ->UseManualTime()
            ->Iterations(240)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
            "rebuild_at_100KB",
            [](benchmark::State &s) { streaming(s, "rebuild_at_100KB", 100 * 1024, true); })
            ->UseManualTime()
            ->Iterations(24)
            ->Unit(benchmark::kMillisecond);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto figure = [](const char *name) { return medians[name]; };
    std::printf("\nmedian main-thread cost per update:\n");
    std::printf("at 10 KB: %.2f ms\n", figure("update_at_10KB"));
    std::printf("at 100 KB: %.2f ms (goal: at most 8 ms)\n", figure("update_at_100KB"));
    const double rebuild = figure("rebuild_at_100KB"), update = figure("update_at_100KB");
    std::printf("rebuild_vs_update at 100 KB = %.1f (how many times cheaper an update is than "
                "building the message anew)\n",
                update > 0 ? rebuild / update : 0.0);
    return 0;
}
