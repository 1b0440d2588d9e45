// The memory selector at the workspace's limits: 2000 earlier messages of 4000 CJK scalars, chosen
// from on the GUI thread while a request is prepared. Prints the time against the goal (30 ms)
// and against the former selector, kept below as the baseline, which built a set of one-scalar
// strings for every message.
#include "platform/Text.h"
#include "runtime/ConversationMemorySelector.h"
#include "support/RatioReporter.h"
#include "support/WorkspaceAtTheLimits.h"

#include <QCoreApplication>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

using namespace nimbra;

namespace {

// Only divides the measured times for the printed ratio. Missing the goal does not change the exit
// code.
constexpr double goalMs = 30;

namespace baseline {

bool isAsciiLetterOrDigit(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

using text::isLetterMarkOrNumber;

const QSet<char32_t> &ignoredScalars()
{
    static const QSet<char32_t> scalars = [] {
        QSet<char32_t> set{U' ', U'\n', U'\t', U'\r', U'(', U')', U'[', U']', U'{', U'}'};
        for (const char32_t c :
             std::u32string_view(U"，。！？；：、（）的了是在我你他她它和与吗呢啊哦请想说问答这那"))
            set.insert(c);
        return set;
    }();
    return scalars;
}

const QSet<QString> &ignoredLatinWords()
{
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char *word :
             {"a",  "an",  "and",  "are",  "for",  "from",  "how",    "i",    "in",  "is",
              "it", "me",  "my",   "of",   "on",   "or",    "please", "tell", "the", "this",
              "to", "was", "were", "what", "when", "where", "who",    "with", "you", "your"})
            set.insert(QLatin1String(word));
        return set;
    }();
    return words;
}

// Splits lower-cased text into a set of features: runs of ASCII letters and digits become words,
// and other letters, marks and numbers count one scalar each. "Plan B 项目的" gives "plan", "项" and
// "目": "b" is too short and "的" is ignored.
QSet<QString> meaningfulFeatures(const QString &text)
{
    QSet<QString> features;
    QString word;
    // Runs at every scalar that ends a word, often with nothing collected, which the length test
    // turns away. The word is cleared even when rejected, or it would run into the next one.
    const auto flushLatinWord = [&] {
        if (word.size() >= 2 && !ignoredLatinWords().contains(word))
            features.insert(word);
        word.clear();
    };
    // UCS-4 keeps a scalar outside the BMP whole, where UTF-16 would give two surrogates.
    const QList<uint> scalars = text.toLower().toUcs4();
    for (const uint scalar : scalars) {
        const char32_t c = scalar;
        if (isAsciiLetterOrDigit(c)) {
            word.append(QChar(c));
            continue;
        }
        flushLatinWord();
        if (c > 0x7F && isLetterMarkOrNumber(c) && !ignoredScalars().contains(c))
            features.insert(QString::fromUcs4(&c, 1));
    }
    // A text that ends in a word has no separator after it to flush that word.
    flushLatinWord();
    return features;
}

// Counts distinct shared features, so repetition earns nothing: "deadline deadline 项" scores 2
// against a query holding "deadline" and "项".
qsizetype relevanceScore(const QString &text, const QSet<QString> &queryFeatures)
{
    qsizetype shared = 0;
    for (const QString &feature : meaningfulFeatures(text)) {
        if (queryFeatures.contains(feature))
            ++shared;
    }
    return shared;
}

// The other half of a question and answer pair, looked for only directly beside the message: the
// assistant after a user, or the user before an assistant. The index must be valid in the list.
std::optional<qsizetype> conversationNeighbor(qsizetype index,
                                              const QList<PersistedChatMessage> &messages)
{
    using Role = PersistedChatMessage::Role;
    const Role role = messages[index].role;
    if (role == Role::user && index + 1 < messages.size()
        && messages[index + 1].role == Role::assistant)
        return index + 1;
    if (role == Role::assistant && index > 0 && messages[index - 1].role == Role::user)
        return index - 1;
    return std::nullopt;
}

// Returns at most maximumMessages in their original order: the newest ones unconditionally, then
// older ones that share features with the query in the room left.
QList<PersistedChatMessage> select(const QList<PersistedChatMessage> &messages,
                                   const QString &query, qsizetype maximumMessages,
                                   qsizetype recentMessages)
{
    if (maximumMessages <= 0 || messages.isEmpty())
        return {};
    // The clamp keeps first() and last() below within range, even for a negative recentMessages.
    // With 2000 messages, a maximum of 12 and 8 recent, 1992 are older and there is room for 4.
    const qsizetype recentCount
            = std::min({messages.size(), maximumMessages, std::max<qsizetype>(recentMessages, 0)});
    const QList<PersistedChatMessage> older = messages.first(messages.size() - recentCount);
    const QList<PersistedChatMessage> recent = messages.last(recentCount);
    const qsizetype room = maximumMessages - recentCount;
    if (room <= 0 || older.isEmpty())
        return recent;
    // A query of nothing but ignored words and punctuation has no features, so no older message
    // could score.
    const QSet<QString> queryFeatures = meaningfulFeatures(query);
    if (queryFeatures.isEmpty())
        return recent;

    QList<std::pair<qsizetype, qsizetype>> candidates;
    for (qsizetype i = 0; i < older.size(); ++i) {
        if (const qsizetype score = relevanceScore(older[i].text, queryFeatures); score > 0)
            candidates.append({i, score});
    }
    // Best score first, and the later message on a tie. Indexes are unique, so the order is fully
    // determined although std::sort is not stable.
    std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    });

    // A set, because a partner may also be a candidate itself and must count once, and because
    // walking it in index order restores the order of the conversation.
    std::set<qsizetype> chosen;
    for (const auto &candidate : std::as_const(candidates)) {
        const qsizetype index = candidate.first;
        if (qsizetype(chosen.size()) >= room)
            break;
        chosen.insert(index);
        // The partner needs room of its own. With room for 3, candidates 10 (user) and 21
        // (assistant) give 10, 11 and 21; message 20 is left out.
        if (qsizetype(chosen.size()) < room) {
            if (const std::optional<qsizetype> partner = conversationNeighbor(index, older))
                chosen.insert(*partner);
        }
    }

    QList<PersistedChatMessage> result;
    for (const qsizetype index : chosen)
        result.append(older[index]);
    result.append(recent);
    return result;
}

} // namespace baseline

// 50 conversations × 40 messages of 4000 CJK scalars, as the controller lists them; the last 8
// stand for the current conversation.
QList<PersistedChatMessage> messagesAtTheLimits()
{
    // Even indexes are user messages and odd ones assistant messages, so the last 8 begin with a
    // user message and no pair is split between older and recent.
    QList<PersistedChatMessage> messages;
    for (int i = 0; i < 2000; ++i)
        messages.append(
                {i % 2 ? PersistedChatMessage::Role::assistant : PersistedChatMessage::Role::user,
                 bench::cjkText(4000, i)});
    return messages;
}

// A prompt as typed, and the longest one the composer lets through.
const QString typicalQuery = QStringLiteral(
        "请帮我总结一下上周关于项目计划的讨论，还有 deadline 和 budget 怎么安排？");
const QString longestQuery = bench::cjkText(4000, 12345);

// Built on the first call, which is the comparison in main, so no benchmark's time includes
// building the list.
const QList<PersistedChatMessage> &messages()
{
    static const QList<PersistedChatMessage> list = messagesAtTheLimits();
    return list;
}

// The query is captured by value because the lambda runs later, from RunSpecifiedBenchmarks. The
// limits 12 and 8 must stay those of the comparison in main, which otherwise checks a different
// case from the one timed.
template<typename Select>
void registerSelect(const char *name, Select select, const QString &query)
{
    benchmark::RegisterBenchmark(name,
                                 [select, query](benchmark::State &state) {
                                     for (auto _ : state)
                                         benchmark::DoNotOptimize(select(messages(), query, 12, 8));
                                 })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    // The two must choose alike, or the comparison means nothing.
    for (const QString &query : {typicalQuery, longestQuery}) {
        // Done before anything is registered, so a mismatch ends the run with exit code 1 and no
        // figures.
        if (ConversationMemorySelector::select(messages(), query, 12, 8)
            != baseline::select(messages(), query, 12, 8)) {
            std::fprintf(stderr, "the selector and the baseline choose different messages\n");
            return 1;
        }
    }

    // The reporter looks results up by these names below, so a renamed benchmark must be renamed
    // there too.
    registerSelect("select_typical", &ConversationMemorySelector::select, typicalQuery);
    registerSelect("select_longest", &ConversationMemorySelector::select, longestQuery);
    registerSelect("baseline_typical", &baseline::select, typicalQuery);
    registerSelect("baseline_longest", &baseline::select, longestQuery);

    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Read only after the run, when the reporter has the times. A time of 15 ms prints 0.50.
    for (const char *name : {"select_typical", "select_longest"})
        std::printf("%s_vs_goal (%.0f ms; goal: at most 1) = %.2f\n", name, goalMs,
                    reporter.time(name) / goalMs);
    reporter.printRatio("baseline_vs_select_typical (times faster)", "baseline_typical",
                        "select_typical");
    reporter.printRatio("baseline_vs_select_longest (times faster)", "baseline_longest",
                        "select_longest");
    benchmark::Shutdown();
    return 0;
}
