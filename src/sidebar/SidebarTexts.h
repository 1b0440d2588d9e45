#pragma once

#include "storage/WorkspaceEnums.h"

#include <QString>

// The sidebar's fixed texts and the ones it builds from data. Numbers are plain decimal digits,
// never grouped.

namespace nimbra::sidebarText {

// "<n> 条", the row's message count.
QString messageCount(qsizetype count);
// The row as a screen reader reads it: "<title>，<n> 条消息" and "，有新回答" when unread.
QString rowAccessibleLabel(const QString &title, qsizetype messageCount, bool isUnread);
// "已选 <n> 项".
QString selectionCount(qsizetype count);
// "未连接" for none, else "<n> 台".
QString phoneCount(qsizetype count);
// The capability row's title for the overall readiness.
QString capabilityFooterTitle(CapabilityReadiness readiness);
// "删除“<title>”？"; "这段对话" stands for a conversation that is not there.
QString deleteConfirmationTitle(const QString &title);
inline const QString unknownConversationTitle = QStringLiteral("这段对话");
// What the invite copies: the sentence and the share address, without a space between.
QString inviteText();

inline const QString renameTitle = QStringLiteral("重命名对话");
inline const QString renameMessage = QStringLiteral("名称会保存在这台电脑上。");
inline const QString renamePlaceholder = QStringLiteral("对话名称");
inline const QString deleteMessage = QStringLiteral("此操作无法撤销。");
inline const QString noResultsTitle = QStringLiteral("没有找到对话");
inline const QString noResultsDetail = QStringLiteral("换一个关键词试试。");
inline const QString accountFallbackName = QStringLiteral("Nimbra");

} // namespace nimbra::sidebarText
