/*
 * Builds the column from top to bottom (update card slot, header, list, footer) and keeps the
 * no-results notice, the rename dialog and the delete confirmation in step with the models.
 * Conversations flow from the controller's list through the search model into the rows model,
 * which the view shows. Dialog requests travel as state: an ID set on the list brings a dialog up,
 * and clearing it takes the dialog down. The account menu makes a similar round: the footer asks,
 * this class keeps the flag, and the footer is then told to show or hide its popover.
 */
#include "sidebar/ui/ConversationSidebar.h"

#include "chat/ChatController.h"
#include "design/GlassSurface.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "sidebar/SidebarRowsModel.h"
#include "sidebar/SidebarSearchModel.h"
#include "sidebar/SidebarTexts.h"
#include "sidebar/ui/ConversationListView.h"
#include "sidebar/ui/SidebarDialogs.h"
#include "sidebar/ui/SidebarHeader.h"
#include "sidebar/ui/TransitionSlot.h"
#include "updates/AppUpdateService.h"
#include "updates/ui/SidebarUpdateCard.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbra {

ConversationSidebar::ConversationSidebar(ChatController &controller, AppUpdateService *updates,
                                         UserDefaults &defaults, SidebarWindow window,
                                         QWidget *parent)
    : QWidget(parent), m_controller(controller), m_defaults(defaults), m_window(std::move(window))
{
    setObjectName(QStringLiteral("conversationSidebar"));
    // A first minimum, set again once the header can be measured: a header that needs 180 px
    // leaves it at 210, one that needs 260 raises it to 260, and one that needs 340 is held at
    // 300.
    setMinimumWidth(columnMinimumWidth);
    setMaximumWidth(columnMaximumWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    ConversationListModel &list = m_controller.conversationList();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The card shows itself while a release is offered; it comes down from the column's top edge
    // and goes back up, and the slot takes no room while it is away.
    auto *updateSlot = new TransitionSlot(TransitionSlot::Kind::moveFromTop, {10, 10, 10, 0}, this);
    updateSlot->setObjectName(QStringLiteral("updateCardSlot"));
    if (updates)
        updateSlot->setContent(new SidebarUpdateCard(*updates, updateSlot));
    m_updateSlot = updateSlot;
    column->addWidget(m_updateSlot);

    m_header = new SidebarHeader(list, this);
    column->addWidget(m_header);
    // With large text the column widens to keep the brand's name and "选择" whole.
    setMinimumWidth(std::clamp(m_header->minimumSizeHint().width(), int(columnMinimumWidth),
                               int(columnMaximumWidth)));

    // The models are chained before the view gets them: list, then search, then rows. A row count
    // read from m_rows is therefore a count after searching.
    m_search = new SidebarSearchModel(&list, this);
    m_rows = new SidebarRowsModel(list, m_window.clock, this);
    m_rows->setSourceModel(m_search);
    m_list = new ConversationListView(list, m_rows, this);
    column->addWidget(m_list, 1);

    // Over the list while nothing matches. A sibling of the list rather than its child, so that
    // screen readers find its texts (a list's accessible children are its rows only).
    m_notice = new QWidget(this);
    m_notice->setObjectName(QStringLiteral("noResultsNotice"));
    m_notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *notice = new QVBoxLayout(m_notice);
    notice->setContentsMargins(16, 16, 16, 16);
    notice->setSpacing(8);
    notice->addStretch(1);
    const int glyphSize = QFontMetrics(textStyle::font(TextStyle::title2)).height();
    notice->addWidget(new SymbolGlyph(
                              QStringLiteral("magnifyingglass"), glyphSize,
                              [] {
                                  // Worked out from the current theme when called, so no colour is
                                  // stored here. The alpha is cut to 60 percent of the theme's
                                  // own: 0.5 becomes 0.3.
                                  QColor color = Theme::shared().colors().secondaryLabel;
                                  color.setAlphaF(color.alphaF() * 0.6f);
                                  return color;
                              },
                              m_notice),
                      0, Qt::AlignHCenter);
    auto *noticeTitle = new QLabel(sidebarText::noResultsTitle, m_notice);
    noticeTitle->setFont(textStyle::font(TextStyle::callout, QFont::DemiBold));
    noticeTitle->setAlignment(Qt::AlignCenter);
    notice->addWidget(noticeTitle);
    auto *noticeDetail = new QLabel(sidebarText::noResultsDetail, m_notice);
    noticeDetail->setFont(textStyle::font(TextStyle::caption));
    noticeDetail->setForegroundRole(QPalette::PlaceholderText);
    noticeDetail->setAlignment(Qt::AlignCenter);
    noticeDetail->setWordWrap(true);
    notice->addWidget(noticeDetail);
    notice->addStretch(1);
    // These two signals share a signature, so one loop can connect them; modelReset and
    // layoutChanged have different ones and are connected singly.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_rows, signal, this, &ConversationSidebar::refreshNotice);
    connect(m_rows, &QAbstractItemModel::modelReset, this, &ConversationSidebar::refreshNotice);
    connect(m_rows, &QAbstractItemModel::layoutChanged, this, &ConversationSidebar::refreshNotice);

    m_footer = new SidebarFooter(m_controller, m_defaults,
                                 {.openSettings = m_window.openSettings,
                                  .openVoiceCall = m_window.openVoiceCall,
                                  .copyText = m_window.copyText,
                                  .mascotPath = m_window.mascotPath},
                                 this);
    column->addWidget(m_footer);
    // The footer does not flip its own state on a click. The request sets the flag here, and
    // setIsShowingAccountMenu() passes the result back to it.
    connect(m_footer, &SidebarFooter::accountMenuRequested, this,
            &ConversationSidebar::setIsShowingAccountMenu);

    connect(&list, &ConversationListModel::renamingConversationIDChanged, this,
            &ConversationSidebar::refreshRename);
    connect(&list, &ConversationListModel::deletingConversationIDChanged, this,
            &ConversationSidebar::refreshDelete);
    // The open confirmation names the conversation as it is now: renamed, or gone meanwhile.
    const auto refreshDeleteTitle = [this] {
        // Without this test a mere change to the rows could open a box; here an open one just has
        // its title renewed.
        if (m_deleteConfirmation)
            refreshDelete();
    };
    connect(&list, &QAbstractItemModel::dataChanged, this, refreshDeleteTitle);
    connect(&list, &QAbstractItemModel::rowsRemoved, this, refreshDeleteTitle);
    connect(&list, &QAbstractItemModel::modelReset, this, refreshDeleteTitle);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    // The models may already hold rows from before these connections, so the first state is read
    // rather than waited for.
    refreshNotice();
    // Requests made before the sidebar existed are answered now.
    refreshRename();
    refreshDelete();
}

ConversationSidebar::~ConversationSidebar()
{
    // Both dialogs are children of the window and could outlive the column, while their handlers
    // hold references to the conversation list. One that has closed deletes itself and leaves its
    // QPointer null, which delete accepts.
    delete m_renameDialog.data();
    delete m_deleteConfirmation.data();
}

QSize ConversationSidebar::sizeHint() const
{
    // The width does not depend on the contents; where the constructor raised the minimum above
    // 244, a layout still honours that minimum.
    return {columnIdealWidth, QWidget::sizeHint().height()};
}

QLineEdit *ConversationSidebar::searchField() const
{
    return m_header->searchField();
}

// Serves both the window's binding and the footer's requests. The early return ends the round when
// the same value comes back, and the flag is stored before the footer and the listeners are told,
// so a handler that reads it gets the new value.
void ConversationSidebar::setIsShowingAccountMenu(bool value)
{
    if (m_isShowingAccountMenu == value)
        return;
    m_isShowingAccountMenu = value;
    m_footer->setAccountMenuShown(value);
    emit isShowingAccountMenuChanged();
}

void ConversationSidebar::focusSearch()
{
    searchField()->setFocus(Qt::ShortcutFocusReason);
}

void ConversationSidebar::paintEvent(QPaintEvent *)
{
    // The column's material: the window colour with the ultra-thin glass fill over it.
    QPainter painter(this);
    painter.fillRect(rect(), Theme::shared().colors().window);
    painter.fillRect(rect(), glass::fill(glass::Material::ultraThin));
}

void ConversationSidebar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The notice belongs to no layout, so it has to be moved by hand when the column's size
    // changes.
    placeNotice();
}

// The placing is queued so that it reads the list's geometry after this layout request has been
// handled, not in the middle of it.
bool ConversationSidebar::event(QEvent *event)
{
    // The list moves when the pieces above it come and go.
    if (event->type() == QEvent::LayoutRequest)
        QMetaObject::invokeMethod(this, &ConversationSidebar::placeNotice, Qt::QueuedConnection);
    return QWidget::event(event);
}

void ConversationSidebar::placeNotice()
{
    const QWidget *viewport = m_list->viewport();
    // The viewport's origin is translated into the column's coordinates because the notice is the
    // column's child. A viewport of 244 by 500 that starts 120 px down gives the notice that same
    // rectangle.
    m_notice->setGeometry(QRect(viewport->mapTo(this, QPoint(0, 0)), viewport->size()));
    m_notice->raise();
}

void ConversationSidebar::refreshNotice()
{
    placeNotice();
    // This also holds for a list without conversations, so the notice does not depend on a search
    // being typed.
    const bool empty = m_rows->rowCount() == 0;
    m_notice->setVisible(empty);
    // Heard from the list itself too, where a screen reader's user is when it empties.
    m_list->setAccessibleDescription(empty ? sidebarText::noResultsTitle + QStringLiteral("。")
                                                     + sidebarText::noResultsDetail
                                           : QString());
}

// Brings the dialog in line with the list's request: no ID closes an open dialog, an ID with a
// dialog open changes nothing, and an ID without one opens it. A request that moves to another
// conversation needs no second dialog, since the open one follows the list's draft and reads the
// ID when it saves.
void ConversationSidebar::refreshRename()
{
    ConversationListModel &list = m_controller.conversationList();
    if (!list.renamingConversationID()) {
        if (m_renameDialog)
            m_renameDialog->reject();
        return;
    }
    if (m_renameDialog)
        return;
    // Attached to the window, not the column, which may be hidden.
    m_renameDialog = new RenameConversationDialog(list, window());
    m_renameDialog->open();
}

// Works like refreshRename(), except that an open box is given a new title, because its text was
// fixed when it was built. Closing through done() clicks no button, so withdrawing a request
// deletes nothing.
void ConversationSidebar::refreshDelete()
{
    ConversationListModel &list = m_controller.conversationList();
    if (!list.deletingConversationID()) {
        if (m_deleteConfirmation)
            m_deleteConfirmation->done(QMessageBox::Cancel);
        return;
    }
    if (m_deleteConfirmation) {
        const QString title = sidebarText::deleteConfirmationTitle(deletingTitle(list));
        m_deleteConfirmation->setText(title);
        m_deleteConfirmation->setWindowTitle(title);
        return;
    }
    m_deleteConfirmation = makeDeleteConfirmation(list, window());
    // open() returns at once instead of running its own event loop; the outcome arrives through
    // the handlers that makeDeleteConfirmation() connected.
    m_deleteConfirmation->open();
}

} // namespace nimbra
