// A search keystroke in the sidebar at the workspace's limits (50 conversations of 40 messages of
// 4000 scalars) for a query that matches nothing, the worst case: every message is compared. Each
// keystroke filters the list as the sidebar's view of it does and works out the date groups of
// every conversation again. Prints the median time per keystroke against the goal of 5 ms (a
// ratio of at most 1 meets it) and the rows rebuilt per keystroke (rows inserted, removed, moved
// or reset; the goal is none once nothing matches).
#include "chat/ConversationListModel.h"
#include "sidebar/ConversationDateGroup.h"
#include "sidebar/SidebarRowsModel.h"
#include "sidebar/SidebarSearchModel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace nimbra;

namespace {

constexpr int conversations = 50;
constexpr int messagesPerConversation = 40;
constexpr int scalarsPerMessage = 4000;
constexpr double goalMs = 5.0;

QString messageText(int seed)
{
    // Chinese and Latin text, as conversations are; nothing of it matches the query.
    const QString pieces[] = {QStringLiteral("今天我们来讨论一下项目的进度和下一步计划。"),
                              QStringLiteral("The quick brown fox jumps over the lazy dog. "),
                              QStringLiteral("数据库迁移需要在周末完成，请提前备份。"),
                              QStringLiteral("Café résumé naïve façade 1234567890 "),
                              QStringLiteral("请把会议纪要发给所有参会的同事。")};
    QString text;
    text.reserve(scalarsPerMessage + 64);
    for (int i = seed; text.size() < scalarsPerMessage; ++i)
        text += pieces[i % 5];
    text.truncate(scalarsPerMessage);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    const Date now = codec::now();
    QList<ConversationThread> threads;
    for (int c = 0; c < conversations; ++c) {
        ConversationThread thread;
        thread.title = QStringLiteral("对话 ") + QString::number(c);
        thread.createdAt = now - 86400.0 * c;
        thread.updatedAt = now - 3600.0 * 5 * c;
        for (int m = 0; m < messagesPerConversation; ++m) {
            WorkspaceMessage message;
            message.text = messageText(c + m);
            message.createdAt = thread.createdAt + m;
            thread.messages.append(message);
        }
        threads.append(thread);
    }
    ConversationListModel model;
    model.restore(threads, threads.last().id);

    struct Result {
        double medianMs = 0;
        double firstMedianMs = 0; // the first letter after an empty search
        double coldMs = 0; // the very first letter: the texts are folded then
        double firstRebuilt = 0, laterRebuilt = 0;
    };
    // Types a query letter by letter, then clears it, over and over: the first letter hides
    // every row, the next ones compare everything again and hide nothing more.
    const auto measure = [&model](QSortFilterProxyModel &search) {
        SidebarRowsModel rows(model, {});
        rows.setSourceModel(&search);
        qint64 rebuilt = 0;
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            QObject::connect(&rows, signal, [&rebuilt](const QModelIndex &, int first, int last) {
                rebuilt += last - first + 1;
            });
        QObject::connect(&rows, &QAbstractItemModel::rowsMoved,
                         [&rebuilt](const QModelIndex &, int first, int last) {
                             rebuilt += last - first + 1;
                         });
        QObject::connect(&rows, &QAbstractItemModel::modelReset,
                         [&rebuilt, &rows] { rebuilt += rows.rowCount(); });
        QObject::connect(&rows, &QAbstractItemModel::layoutChanged,
                         [&rebuilt, &rows] { rebuilt += rows.rowCount(); });

        const QString query = QStringLiteral("鲸鱼洄游季节");
        constexpr int rounds = 12;
        std::vector<double> millis, firstMillis;
        double cold = 0;
        qint64 laterRebuilt = 0, laterKeystrokes = 0, firstRebuilt = 0;
        int groups = 0;
        for (int round = 0; round < rounds; ++round) {
            for (int length = 1; length <= query.size(); ++length) {
                const qint64 before = rebuilt;
                const auto start = std::chrono::steady_clock::now();
                model.setSearchText(query.left(length));
                // The groups, as the list lays itself out again.
                const QDateTime clock = QDateTime::currentDateTime();
                for (const ConversationThread &thread : model.conversations())
                    groups += int(conversationDateGroup::of(thread.updatedAt, clock));
                const auto end = std::chrono::steady_clock::now();
                millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
                if (length == 1) {
                    if (round == 0)
                        cold = millis.back();
                    firstMillis.push_back(millis.back());
                    firstRebuilt += rebuilt - before;
                } else {
                    laterRebuilt += rebuilt - before;
                    ++laterKeystrokes;
                }
            }
            model.setSearchText(QString());
        }
        std::sort(millis.begin(), millis.end());
        std::sort(firstMillis.begin(), firstMillis.end());
        Q_UNUSED(groups);
        return Result{.medianMs = millis[millis.size() / 2],
                      .firstMedianMs = firstMillis[firstMillis.size() / 2],
                      .coldMs = cold,
                      .firstRebuilt = double(firstRebuilt) / rounds,
                      .laterRebuilt = double(laterRebuilt) / double(laterKeystrokes)};
    };

    // The sidebar's list, and for comparison the conversation list's own search, which composes
    // and folds every text on every keystroke.
    SidebarSearchModel sidebar(&model);
    const Result indexed = measure(sidebar);
    ConversationSearchModel plain(&model);
    const Result unindexed = measure(plain);

    std::printf("sidebar-search-keystroke-median-ms = %.3f\n", indexed.medianMs);
    std::printf("sidebar-search-keystroke-vs-goal-5ms = %.2f\n", indexed.medianMs / goalMs);
    std::printf("sidebar-search-first-keystroke-median-ms = %.3f\n", indexed.firstMedianMs);
    std::printf("sidebar-search-cold-first-keystroke-ms = %.3f\n", indexed.coldMs);
    std::printf("sidebar-rows-rebuilt-first-keystroke = %.1f\n", indexed.firstRebuilt);
    std::printf("sidebar-rows-rebuilt-per-later-keystroke = %.2f\n", indexed.laterRebuilt);
    std::printf("unfolded-search-keystroke-median-ms = %.3f\n", unindexed.medianMs);
    std::printf("unfolded-vs-sidebar-search = %.2f\n",
                indexed.medianMs > 0 ? unindexed.medianMs / indexed.medianMs : 0.0);
    return 0;
}
