// A reply streamed into the last message of a workspace at its limits (50 conversations, 2000
// messages), as the conversation list tells it to its views: prints how many conversation rows and
// how many messages each update touches (goal: 1 and 1), and the main-thread time per update.
#include "chat/ConversationListModel.h"
#include "support/WorkspaceAtTheLimits.h"

#include <QCoreApplication>
#include <QModelIndex>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace nimbra;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int updates = 500;

    const WorkspaceState state = bench::workspaceAtTheLimits();
    ConversationListModel model;
    model.restore(state.conversations, state.selectedConversationID);
    // The sidebar's view of the list, as the window keeps it.
    ConversationSearchModel sidebar(&model);

    // Every row a view would redraw: changed rows, and every row of an insertion, removal, move or
    // reset.
    qint64 rowsTouched = 0, sidebarRowsTouched = 0, messagesTouched = 0;
    const auto count = [](QAbstractItemModel *source, qint64 &rows) {
        QObject::connect(source, &QAbstractItemModel::dataChanged,
                         [&rows](const QModelIndex &top, const QModelIndex &bottom) {
                             rows += bottom.row() - top.row() + 1;
                         });
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            QObject::connect(source, signal, [&rows](const QModelIndex &, int first, int last) {
                rows += last - first + 1;
            });
        QObject::connect(
                source, &QAbstractItemModel::rowsMoved,
                [&rows](const QModelIndex &, int first, int last) { rows += last - first + 1; });
        QObject::connect(source, &QAbstractItemModel::modelReset,
                         [&rows, source] { rows += source->rowCount(); });
        QObject::connect(source, &QAbstractItemModel::layoutChanged,
                         [&rows, source] { rows += source->rowCount(); });
    };
    count(&model, rowsTouched);
    count(&sidebar, sidebarRowsTouched);
    QObject::connect(&model, &ConversationListModel::messagesChanged,
                     [&](const QUuid &, ConversationListModel::MessageChange,
                         const QList<QUuid> &ids) { messagesTouched += ids.size(); });

    const QUuid conversation = model.conversations().last().id;
    WorkspaceMessage reply = model.conversations().last().messages.last();
    reply.text.clear();
    std::vector<double> micros;
    micros.reserve(updates);
    for (int i = 0; i < updates; ++i) {
        reply.text += QStringLiteral("流式输出的一小段文字;");
        const auto begin = std::chrono::steady_clock::now();
        model.updateMessage(reply, conversation);
        micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                        .count());
    }
    std::sort(micros.begin(), micros.end());

    std::printf("updates = %d over %lld messages in %lld conversations\n", updates,
                static_cast<long long>(model.messageCount()),
                static_cast<long long>(model.rowCount()));
    std::printf("conversation rows touched per update = %.2f (goal 1)\n",
                double(rowsTouched) / updates);
    std::printf("sidebar rows touched per update = %.2f (goal 1)\n",
                double(sidebarRowsTouched) / updates);
    std::printf("messages touched per update = %.2f (goal 1)\n", double(messagesTouched) / updates);
    std::printf("main-thread time per update: median %.1f us, 95th percentile %.1f us\n",
                micros[micros.size() / 2], micros[micros.size() * 95 / 100]);
    return rowsTouched == updates && messagesTouched == updates ? 0 : 1;
}
