// Load and save of a workspace at the store's limits, against Qt's own JSON round trip of the
// same bytes. Prints load_vs_qjson and save_vs_qjson (how many times faster ours is).
#include "platform/FileOps.h"
#include "storage/WorkspaceJson.h"
#include "storage/WorkspacePersistenceStore.h"
#include "support/RatioReporter.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <simdjson.h>

#include <cstdio>

using namespace nimbra;

namespace {

QString cjkText(qsizetype scalars, int seed)
{
    QString text;
    text.reserve(scalars);
    for (qsizetype i = 0; i < scalars; ++i)
        text.append(QChar(char16_t(0x4e00 + (i * 7 + seed) % 20000)));
    return text;
}

// 50 conversations, 2000 messages of 4000 CJK scalars, and model context until the file is just
// under 64 MiB.
WorkspaceState workspaceAtTheLimits()
{
    WorkspaceState state;
    for (int c = 0; c < 50; ++c) {
        ConversationThread conversation;
        conversation.title = cjkText(80, c);
        for (int m = 0; m < 40; ++m) {
            WorkspaceMessage message;
            message.role = m % 2 ? WorkspaceMessage::Role::assistant : WorkspaceMessage::Role::user;
            message.text = cjkText(4000, c * 40 + m);
            conversation.messages.append(message);
        }
        state.conversations.append(conversation);
    }
    state.selectedConversationID = state.conversations.last().id;
    const qsizetype base = encodeJson(state).size();
    const qsizetype perMessage = (WorkspacePersistenceStore::maximumFileBytes - base) / 2000 - 64;
    // Search results and documents: mixed Latin and CJK text, about 2 bytes per character.
    const QString block = QStringLiteral("【来源】https://example.com/article?id=42 联网搜索结果 snippet text. ");
    const qsizetype blockBytes = json::JsonWriter().value(block).bytes().size() - 2;
    for (auto &conversation : state.conversations) {
        for (auto &message : conversation.messages) {
            message.modelContext = block.repeated(perMessage / blockBytes);
        }
    }
    return state;
}

struct Fixture {
    QTemporaryDir folder;
    std::shared_ptr<WorkspacePersistenceStore> store;
    WorkspaceState state;
    QByteArray bytes;
    QJsonDocument document;

    Fixture()
    {
        store = std::make_shared<WorkspacePersistenceStore>(folder.path() + QStringLiteral("/Nimbra"));
        state = workspaceAtTheLimits();
        if (!store->save(state)) {
            std::fprintf(stderr, "could not write the workspace\n");
            std::exit(1);
        }
        bytes = *files::readFile(store->statePath());
        document = QJsonDocument::fromJson(bytes);
        if (const QString dump = qEnvironmentVariable("NIMBRA_BENCH_DUMP"); !dump.isEmpty())
            files::atomicWrite(dump, bytes, 0600);
        std::printf("workspace file: %lld bytes (limit %lld)\n", (long long)bytes.size(),
                    (long long)WorkspacePersistenceStore::maximumFileBytes);
    }
};

Fixture *fixture = nullptr;

void loadWorkspace(benchmark::State &s)
{
    for (auto _ : s) {
        auto loaded = fixture->store->load();
        benchmark::DoNotOptimize(loaded);
    }
}

void saveWorkspace(benchmark::State &s)
{
    for (auto _ : s) {
        auto saved = fixture->store->save(fixture->state);
        benchmark::DoNotOptimize(saved);
    }
}

void qjsonFromJson(benchmark::State &s)
{
    for (auto _ : s) {
        auto document = QJsonDocument::fromJson(fixture->bytes);
        benchmark::DoNotOptimize(document);
    }
}

void qjsonToJson(benchmark::State &s)
{
    for (auto _ : s) {
        auto bytes = fixture->document.toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(bytes);
    }
}

void simdjsonParse(benchmark::State &s)
{
    simdjson::dom::parser parser;
    for (auto _ : s) {
        auto bytes = *files::readFile(fixture->store->statePath());
        auto result = parser.parse(bytes.constData(), size_t(bytes.size()));
        benchmark::DoNotOptimize(result);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Fixture data;
    fixture = &data;
    for (auto [name, function] : {std::pair{"load", &loadWorkspace}, {"save", &saveWorkspace},
                                  {"qjson_fromJson", &qjsonFromJson}, {"qjson_toJson", &qjsonToJson},
                                  {"simdjson_parse", &simdjsonParse}})
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("load_vs_qjson", "qjson_fromJson", "load");
    reporter.printRatio("save_vs_qjson", "qjson_toJson", "save");
    reporter.printRatio("load_vs_simdjson (stretch goal <= 2)", "load", "simdjson_parse");
    return 0;
}
