/*
 * Builds the sidebar's texts by joining fixed phrases with the titles and counts passed in, and
 * keeps no state.
 */
#include "sidebar/SidebarTexts.h"

namespace nimbra::sidebarText {

QString messageCount(qsizetype count)
{
    return QString::number(count) + QStringLiteral(" 条");
}

QString rowAccessibleLabel(const QString &title, qsizetype messageCount, bool isUnread)
{
    // The parameter hides the function messageCount here, so the number is converted directly. The
    // title "A" with 3 unread messages gives "A，3 条消息，有新回答".
    QString label = title + QStringLiteral("，") + QString::number(messageCount)
            + QStringLiteral(" 条消息");
    if (isUnread)
        label += QStringLiteral("，有新回答");
    return label;
}

QString selectionCount(qsizetype count)
{
    return QStringLiteral("已选 ") + QString::number(count) + QStringLiteral(" 项");
}

QString phoneCount(qsizetype count)
{
    return count == 0 ? QStringLiteral("未连接") : QString::number(count) + QStringLiteral(" 台");
}

QString capabilityFooterTitle(CapabilityReadiness readiness)
{
    switch (readiness) {
    case CapabilityReadiness::checking: return QStringLiteral("正在检查本地能力");
    case CapabilityReadiness::ready: return QStringLiteral("本地运行 · 已就绪");
    case CapabilityReadiness::unavailable: return QStringLiteral("本地能力需要检查");
    }
    // Reached only by a value outside the three cases above, which gets an empty title.
    return {};
}

QString deleteConfirmationTitle(const QString &title)
{
    return QStringLiteral("删除“") + title + QStringLiteral("”？");
}

QString inviteText()
{
    return QStringLiteral("来试试 Nimbra：https://nimbra.app/");
}

} // namespace nimbra::sidebarText
