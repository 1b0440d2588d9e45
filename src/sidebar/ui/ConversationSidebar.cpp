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
#include "updates/AppUpdateService.h"
#include "updates/ui/SidebarUpdateCard.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>

namespace nimbra {

ConversationSidebar::ConversationSidebar(ChatController &controller, AppUpdateService *updates,
                                         UserDefaults &defaults, SidebarWindow window,
                                         QWidget *parent)
    : QWidget(parent), m_controller(controller), m_defaults(defaults), m_window(std::move(window))
{
    setObjectName(QStringLiteral("conversationSidebar"));
    setMinimumWidth(columnMinimumWidth);
    setMaximumWidth(columnMaximumWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    ConversationListModel &list = m_controller.conversationList();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_updateSlot = new QWidget(this);
    m_updateSlot->setObjectName(QStringLiteral("updateCardSlot"));
    auto *slotLayout = new QVBoxLayout(m_updateSlot);
    slotLayout->setContentsMargins(10, 10, 10, 0);
    if (updates) {
        auto *card = new SidebarUpdateCard(*updates, m_updateSlot);
        slotLayout->addWidget(card);
        // The slot takes no room while the card is away (the card shows itself with a release).
        auto follow = [this, updates] {
            m_updateSlot->setVisible(updates->visibleRelease().has_value());
        };
        connect(updates, &AppUpdateService::visibleReleaseChanged, this, follow);
        follow();
    } else {
        m_updateSlot->hide();
    }
    column->addWidget(m_updateSlot);

    m_header = new SidebarHeader(list, this);
    column->addWidget(m_header);

    m_search = new SidebarSearchModel(&list, this);
    m_rows = new SidebarRowsModel(this);
    m_rows->setSourceModel(m_search);
    m_list = new ConversationListView(list, m_rows, m_window.clock, this);
    column->addWidget(m_list, 1);

    // Over the list while nothing matches.
    m_notice = new QWidget(m_list);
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
    connect(m_footer, &SidebarFooter::accountMenuRequested, this,
            &ConversationSidebar::setIsShowingAccountMenu);

    connect(&list, &ConversationListModel::renamingConversationIDChanged, this,
            &ConversationSidebar::refreshRename);
    connect(&list, &ConversationListModel::deletingConversationIDChanged, this,
            &ConversationSidebar::refreshDelete);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    refreshNotice();
    // Requests made before the sidebar existed are answered now.
    refreshRename();
    refreshDelete();
}

ConversationSidebar::~ConversationSidebar()
{
    delete m_renameDialog.data();
    delete m_deleteConfirmation.data();
}

QSize ConversationSidebar::sizeHint() const
{
    return {columnIdealWidth, QWidget::sizeHint().height()};
}

QLineEdit *ConversationSidebar::searchField() const
{
    return m_header->searchField();
}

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
    // The column's material: the window colour with the thin glass fill over it.
    QPainter painter(this);
    painter.fillRect(rect(), Theme::shared().colors().window);
    painter.fillRect(rect(), glass::fill(glass::Material::thin));
}

void ConversationSidebar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_notice->setGeometry(m_list->viewport()->geometry());
}

void ConversationSidebar::refreshNotice()
{
    m_notice->setGeometry(m_list->viewport()->geometry());
    m_notice->setVisible(m_rows->rowCount() == 0);
}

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
    m_deleteConfirmation->open();
}

} // namespace nimbra
