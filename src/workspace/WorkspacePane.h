#pragma once

#include "workspace/WorkspaceToolbar.h"

#include <QUuid>
#include <QWidget>

class QStackedWidget;

namespace nimbra {

class ChatController;
class ConversationEmptyState;

// The chat pane: the toolbar, a hairline, the conversation's content and the composer below. The
// content is the welcome while the conversation shown has no messages and the message timeline
// otherwise; both stay made and are only shown or hidden, so a starter card that sends the first
// message is never destroyed under its own click. The timeline and the composer are made by the
// window and handed in.
class WorkspacePane : public QWidget {
    Q_OBJECT
public:
    WorkspacePane(ChatController &chat, OpenSettings openSettings, QWidget *timeline,
                  QWidget *composer, QWidget *parent = nullptr);

    WorkspaceToolbar *toolbar() const { return m_toolbar; }
    ConversationEmptyState *emptyState() const { return m_emptyState; }
    QWidget *timeline() const { return m_timeline; }
    QWidget *composer() const { return m_composer; }
    bool isShowingTimeline() const;

signals:
    // The timeline came on screen, or now shows another conversation: it starts at the newest
    // message, as on a first showing.
    void timelineEntered();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshContent();

    ChatController &m_chat;
    WorkspaceToolbar *m_toolbar = nullptr;
    QStackedWidget *m_content = nullptr;
    ConversationEmptyState *m_emptyState = nullptr;
    QWidget *m_timeline = nullptr;
    QWidget *m_composer = nullptr;
    QUuid m_shownConversation;
};

} // namespace nimbra
