/*
 * Stacks the toolbar, a divider, the switching content and the composer in one column, and decides
 * which of two pages the content shows. Signals from the conversation list lead to
 * refreshContent(), which reads the active conversation afresh and picks the welcome or the
 * timeline by whether it has messages. m_shownConversation remembers the id last seen there; it
 * filters message signals and tells a switch of conversation from a new message in the same one.
 */
#include "workspace/WorkspacePane.h"

#include "chat/ChatController.h"
#include "design/Hairline.h"
#include "design/Theme.h"
#include "workspace/ConversationEmptyState.h"

#include <QPainter>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace nimbra {

namespace { } // namespace

WorkspacePane::WorkspacePane(ChatController &chat, OpenSettings openSettings, QWidget *timeline,
                             QWidget *composer, QWidget *parent)
    : QWidget(parent), m_chat(chat), m_timeline(timeline), m_composer(composer)
{
    setObjectName(QStringLiteral("workspacePane"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_toolbar = new WorkspaceToolbar(m_chat, std::move(openSettings), this);
    column->addWidget(m_toolbar);
    auto *divider = new Hairline(this, Hairline::Colour::faint);
    divider->setObjectName(QStringLiteral("toolbarDivider"));
    column->addWidget(divider);

    // The welcome's actions: the quick-start card's sign-in awaits the window's synchronisation,
    // and a starter card sends its own prompt in place of the draft.
    const QPointer<ChatController> guarded(&m_chat);
    // The callback may be called after the controller is gone, hence the guarded pointer. In that
    // case done still runs, so whoever waits for the synchronisation is not left waiting.
    AccountSyncAction syncAction = [guarded](std::function<void()> done) {
        if (guarded)
            guarded->synchronizeAccount(std::move(done));
        else if (done)
            done();
    };
    m_content = new QStackedWidget(this);
    m_content->setObjectName(QStringLiteral("conversationContent"));
    m_emptyState = new ConversationEmptyState(
            m_chat.accountController(), std::move(syncAction),
            [this](const QString &prompt) { m_chat.generation().send(prompt); }, m_content);
    // The first page added becomes the current one, so the pane starts on the welcome and the
    // first refreshContent() sees that the timeline was not showing.
    m_content->addWidget(m_emptyState);
    m_content->addWidget(m_timeline);
    // The stretch gives the spare height to the content rather than to the toolbar or composer.
    column->addWidget(m_content, 1);
    column->addWidget(m_composer);

    ConversationListModel &conversations = m_chat.conversationList();
    const auto refresh = [this] { refreshContent(); };
    connect(&conversations, &ConversationListModel::selectedConversationIDChanged, this, refresh);
    connect(&conversations, &ConversationListModel::messagesChanged, this,
            [this](const QUuid &conversationID) {
                if (conversationID == m_shownConversation)
                    refreshContent();
            });
    // A synchronisation or an import may replace the conversation shown.
    connect(&conversations, &QAbstractItemModel::rowsRemoved, this, refresh);
    connect(&conversations, &QAbstractItemModel::rowsInserted, this, refresh);
    connect(&conversations, &QAbstractItemModel::modelReset, this, refresh);
    connect(&conversations, &QAbstractItemModel::dataChanged, this, refresh);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    const auto refreshProvider = [this] {
        m_emptyState->setAnswersLocally(m_chat.cloudSettings().cloudProvider()
                                        == CloudAIProvider::local);
    };
    connect(&m_chat.cloudSettings(), &CloudSettings::cloudProviderChanged, this, refreshProvider);
    refreshProvider();

    // Needs both pages in the stack. If the conversation already has messages, timelineEntered()
    // goes out during construction, before a caller can have connected to it.
    refreshContent();
}

bool WorkspacePane::isShowingTimeline() const
{
    return m_content->currentWidget() == m_timeline;
}

void WorkspacePane::refreshContent()
{
    const ConversationThread conversation = m_chat.conversationList().activeConversation();
    // Both comparisons must be made before the page and the stored id change below.
    const bool wasTimeline = isShowingTimeline();
    const bool otherConversation = conversation.id != m_shownConversation;
    m_shownConversation = conversation.id;
    if (conversation.messages.isEmpty()) {
        // The id is already stored, so the first message of this conversation passes the filter on
        // messagesChanged. The page then goes from welcome to timeline and the signal is sent.
        m_content->setCurrentWidget(m_emptyState);
        return;
    }
    m_content->setCurrentWidget(m_timeline);
    // A further message in the conversation on show sends nothing, while going from one
    // conversation with messages to another does, although the page stays the same.
    if (!wasTimeline || otherConversation)
        emit timelineEntered();
}

void WorkspacePane::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Theme::shared().colors().window);
}

} // namespace nimbra
