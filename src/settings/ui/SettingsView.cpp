/*
 * Builds a fixed-size, window-modal settings dialog with a section list beside a header and a
 * scrolling pane. m_section records the current section: a row change goes through chooseSection()
 * to showSection(), which updates list and header and lets rebuildContent() replace the pane with
 * a new widget from makeContent(). Two message boxes follow flags kept by the controller's models,
 * opening when a flag is set, closing when it clears and passing the user's answer back. Showing
 * the dialog arms the save, and hiding it saves once.
 */
#include "settings/ui/SettingsView.h"

#include "chat/ChatController.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "settings/ui/AnswerSettingsSection.h"
#include "settings/ui/CloudAPISettingsView.h"
#include "settings/ui/ConnectionsSettingsView.h"
#include "settings/ui/DataAboutSections.h"
#include "settings/ui/GeneralSettingsSection.h"
#include "settings/ui/LanguageSettingsSection.h"
#include "settings/ui/MemorySettingsSection.h"
#include "settings/ui/SettingsWidgets.h"
#include "settings/ui/VoiceSettings.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr int listMinimumWidth = 170;
constexpr int listRowHeight = 28;
constexpr int headerHeight = 64;
constexpr int headerInset = 22;
constexpr int contentInset = 24;
constexpr int contentMaximumWidth = 640;

// The header: the section's title and subtitle on the bar material.
class SettingsHeader : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), glassFill());
    }

private:
    // Computed at paint time from the current theme, so no colour is cached. The factor scales the
    // HSV value by 1.2 in the dark scheme and 1.02 in the light one: a value of 50 becomes 60 in
    // the dark.
    static QColor glassFill()
    {
        const ThemeColors &colors = Theme::shared().colors();
        QColor bar = colors.window;
        bar = bar.lighter(Theme::shared().colorScheme() == ColorScheme::dark ? 120 : 102);
        return bar;
    }
};

// Rows at least 28 px tall, taller when the text needs it.
class SectionRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The zero width leaves the measured width alone, which idealWidth() relies on through
    // sizeHintForColumn(). A row measured at 22 px grows to 28, one of 34 stays.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index).expandedTo(QSize(0, listRowHeight));
    }
};

// The section list, its rows inset from the column's edges.
class SectionList : public QListWidget {
public:
    explicit SectionList(QWidget *parent) : QListWidget(parent)
    {
        setViewportMargins(6, 8, 6, 8);
        // The view does not take ownership of a delegate, so the list is made its parent to free
        // it.
        setItemDelegate(new SectionRowDelegate(this));
    }

    // As wide as its widest row, never narrower than the column's minimum.
    int idealWidth() const
    {
        const QMargins margins = viewportMargins();
        return std::max(listMinimumWidth,
                        sizeHintForColumn(0) + margins.left() + margins.right() + 2 * frameWidth()
                                + 2 * spacing());
    }
};

// The divider between the section list and the detail pane: a hairline the user may drag.
class ColumnHandle : public QSplitterHandle {
public:
    ColumnHandle(Qt::Orientation orientation, QSplitter *parent)
        : QSplitterHandle(orientation, parent)
    {
        connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Theme::shared().colors().separator);
    }
};

class ColumnSplitter : public QSplitter {
public:
    explicit ColumnSplitter(QWidget *parent) : QSplitter(Qt::Horizontal, parent)
    {
        // At a width of 1 Qt masks the handle to a hairline but lets it take the mouse a few
        // pixels to either side, so the thin line can still be grabbed.
        setHandleWidth(1);
        // A drag stops at a pane's minimum width instead of folding the pane away.
        setChildrenCollapsible(false);
    }

protected:
    QSplitterHandle *createHandle() override { return new ColumnHandle(orientation(), this); }
};

// The constructor fills the list from the same sequence, so the position found here is also the
// row number. A value missing from the sequence would give one past the last row.
int indexOf(SettingsSection section)
{
    const auto cases = allCases<SettingsSection>();
    return int(std::find(cases.begin(), cases.end(), section) - cases.begin());
}

} // namespace

QString SettingsView::subtitle(SettingsSection section)
{
    // There is no default label, so a compiler can warn when a new section lacks a subtitle; a
    // value that matches no case falls through to an empty string.
    switch (section) {
    case SettingsSection::general: return QStringLiteral("让 Nimbra 更符合你的使用习惯");
    case SettingsSection::language: return QStringLiteral("选择 Nimbra 的回答语言");
    case SettingsSection::answers: return QStringLiteral("选择本地回答能力");
    case SettingsSection::cloudAPI: return QStringLiteral("安全连接在线模型服务");
    case SettingsSection::connections: return QStringLiteral("账户同步、手机配对、电脑助手与插件");
    case SettingsSection::memory: return QStringLiteral("控制聊天上下文与长期偏好");
    case SettingsSection::data: return QStringLiteral("管理保存在这台电脑上并在重启后保留的内容");
    case SettingsSection::about: return QStringLiteral("版本、隐私和能力说明");
    }
    return {};
}

SettingsView::SettingsView(ChatController *controller, SettingsViewParts parts,
                           SettingsSection section, QWidget *parent)
    : QDialog(parent), m_controller(controller), m_parts(std::move(parts)), m_section(section)
{
    setObjectName(QStringLiteral("settingsView"));
    setWindowTitle(QStringLiteral("设置"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(fixedSize);
    setSizeGripEnabled(false);

    auto *frame = new QHBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    auto *split = new ColumnSplitter(this);
    split->setObjectName(QStringLiteral("columns"));
    frame->addWidget(split);

    // Section list.
    auto *list = new SectionList(split);
    m_list = list;
    m_list->setObjectName(QStringLiteral("sectionList"));
    m_list->setAccessibleName(QStringLiteral("设置"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setMinimumWidth(listMinimumWidth);
    m_list->setIconSize(QSize(16, 16));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSpacing(2);
    // The raw value stored under UserRole is what the row-change handler turns back into a
    // section.
    for (SettingsSection each : allCases<SettingsSection>()) {
        auto *item = new QListWidgetItem(settingsSection::title(each), m_list);
        item->setData(Qt::UserRole, toRaw(each));
        item->setData(Qt::AccessibleTextRole, settingsSection::title(each));
    }
    split->addWidget(m_list);

    // Detail pane: header, divider, scrolling content.
    auto *detail = new QWidget(split);
    detail->setObjectName(QStringLiteral("detailPane"));
    detail->setAutoFillBackground(true);
    auto *detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);

    auto *header = new SettingsHeader(detail);
    header->setObjectName(QStringLiteral("settingsHeader"));
    // 64 px, or as tall as a large text size needs.
    header->setMinimumHeight(headerHeight);
    // The height is the layout's hint, raised to the minimum: a hint of 52 px gives 64, one of 80
    // stays 80. The scroll area below takes the rest through its stretch of 1.
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(headerInset, 8, headerInset, 8);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    // Both labels start empty; showSection() fills them at the end of the constructor.
    m_title = new SettingsLabel(QString(), TextStyle::title2, ColorRole::primary, header);
    m_title->setObjectName(QStringLiteral("headerTitle"));
    textStyle::follow(m_title, TextStyle::title2, QFont::DemiBold);
    m_title->setWordWrap(false);
    m_subtitle = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, header);
    m_subtitle->setObjectName(QStringLiteral("headerSubtitle"));
    m_subtitle->setWordWrap(false);
    // This stretch and its twin after the subtitle share the spare height, which centres the two
    // lines vertically.
    titles->addStretch(1);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    titles->addStretch(1);
    headerLayout->addLayout(titles);
    headerLayout->addStretch(1);
    m_done = new QPushButton(QStringLiteral("完成"), header);
    m_done->setObjectName(QStringLiteral("doneButton"));
    // Return presses the default button, which is why keyPressEvent() holds that key back from
    // single-line fields.
    m_done->setDefault(true);
    headerLayout->addWidget(m_done, 0, Qt::AlignVCenter);
    detailLayout->addWidget(header);
    detailLayout->addWidget(settingsUi::divider(detail));

    m_scroll = new QScrollArea(detail);
    m_scroll->setObjectName(QStringLiteral("contentScroll"));
    // Makes the content follow the pane's width, so that text wraps and the page scrolls
    // vertically, with no horizontal bar.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detailLayout->addWidget(m_scroll, 1);
    split->addWidget(detail);
    split->setStretchFactor(1, 1);
    // The detail pane gets what the list and the handle leave. In a window 900 px wide, a list of
    // 180 and a handle of 1 leave 719.
    const int listWidth = list->idealWidth();
    split->setSizes({listWidth, fixedSize.width() - listWidth - split->handleWidth()});

    // "完成" saves through the close; the close saves whatever closed the window.
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);

    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        // A row of -1 means that no row is current, and there would be no item to read.
        if (row < 0)
            return;
        chooseSection(fromRaw<SettingsSection>(m_list->item(row)->data(Qt::UserRole).toString())
                              .value_or(SettingsSection::general));
    });
    // The list always keeps its one row: a deselection (Ctrl+click) puts it back.
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        // Selecting the row emits this signal again, but the selection is then no longer empty, so
        // the handler stops there.
        if (m_list->selectedItems().isEmpty())
            m_list->item(indexOf(m_section))->setSelected(true);
    });

    // These signals carry no decision: the two slots read the flags themselves and open or close
    // their box to match.
    ConversationListModel &conversations = m_controller->conversationList();
    connect(&conversations, &ConversationListModel::isConfirmingClearAllChanged, this,
            &SettingsView::refreshClearAllConfirmation);
    connect(&m_controller->backups(), &ConversationBackups::isConfirmingImportChanged, this,
            &SettingsView::refreshImportConfirmation);

    // The pixmaps have their colour drawn in, so a theme change has to make them anew. Row numbers
    // index allCases directly, which holds as long as the list is filled in that order.
    auto refreshIcons = [this] {
        const qreal ratio = devicePixelRatioF();
        for (int row = 0; row < m_list->count(); ++row) {
            const QString symbol
                    = settingsSection::symbolName(allCases<SettingsSection>()[size_t(row)]);
            // The accent colour, and white on the selected row's accent highlight.
            QIcon icon;
            icon.addPixmap(SymbolIcons::pixmap(symbol, 16, Theme::shared().accent(), ratio),
                           QIcon::Normal);
            icon.addPixmap(SymbolIcons::pixmap(symbol, 16, Qt::white, ratio), QIcon::Selected);
            m_list->item(row)->setIcon(icon);
        }
    };
    refreshIcons();
    connect(&Theme::shared(), &Theme::changed, this, refreshIcons);

    // Comes last because it uses the list, the labels and the scroll area made above.
    showSection(section);
}

SettingsView::~SettingsView() = default;

// Switches without emitting sectionChosen(), so code can set the section without it passing for a
// user's choice.
void SettingsView::showSection(SettingsSection section)
{
    // In the constructor's call m_section already equals the argument, and the missing content is
    // what triggers the first build. Later calls for the same section keep the existing widget and
    // whatever is entered in it.
    const bool changed = section != m_section || !m_content;
    m_section = section;
    {
        // Without the blocker, setCurrentRow() would come back through currentRowChanged into
        // chooseSection().
        const QSignalBlocker blocker(m_list);
        m_list->setCurrentRow(indexOf(section));
        m_list->item(indexOf(section))->setSelected(true);
    }
    m_title->setText(settingsSection::title(section));
    m_subtitle->setText(subtitle(section));
    // The scrolling pane is a Tab stop of its own (it scrolls with the keys): named after its
    // section.
    m_scroll->setAccessibleName(settingsSection::title(section));
    if (changed)
        rebuildContent();
}

// The path for user choices, from the list or from a link inside a section. sectionChosen() goes
// out after the new content is in place, and choosing the current section again emits nothing.
void SettingsView::chooseSection(SettingsSection section)
{
    if (section == m_section)
        return;
    showSection(section);
    emit sectionChosen(section);
}

void SettingsView::rebuildContent()
{
    // Created without a parent; the scroll area takes ownership in setWidget() below.
    auto *wrapper = new QWidget;
    wrapper->setObjectName(QStringLiteral("contentWrapper"));
    auto *outer = new QVBoxLayout(wrapper);
    outer->setContentsMargins(contentInset, contentInset, contentInset, contentInset);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_content = makeContent(m_section, wrapper);
    m_content->setMaximumWidth(contentMaximumWidth);
    m_content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The stretches of 1, 1000 and 1 give the content nearly the whole row until it reaches its
    // maximum, and then centre it. With 800 px to share, the content stops at 640 and 80 are left
    // on either side; with 600, it gets about 599.
    row->addStretch(1);
    row->addWidget(m_content, 1000);
    row->addStretch(1);
    outer->addLayout(row);
    // Takes up the spare height, so a short section stays at the top.
    outer->addStretch(1);
    // The old content may be the sender of what switched the section ("打开 API 设置").
    if (QWidget *old = m_scroll->takeWidget())
        old->deleteLater();
    // setWidget() deletes a widget still installed at once, so the old one has to be taken out
    // first. Its deleteLater() lets a signal handler still running inside it return before it
    // goes.
    m_scroll->setWidget(wrapper);
}

// Makes a new widget for each switch, owned by the parent passed in. State that must outlast a
// switch therefore belongs in the objects handed to the section, not in its widgets.
QWidget *SettingsView::makeContent(SettingsSection section, QWidget *parent)
{
    switch (section) {
    case SettingsSection::general:
        return new GeneralSettingsSection(&m_controller->workspaceSettings(), parent);
    case SettingsSection::language:
        return new LanguageSettingsSection(&m_controller->workspaceSettings(), parent);
    case SettingsSection::answers: {
        auto *answers
                = new AnswerSettingsSection(m_controller, m_parts.speech, m_parts.voice, parent);
        // Goes through chooseSection(), so the list moves and sectionChosen() is emitted as for a
        // click on a row.
        connect(answers, &AnswerSettingsSection::openSectionRequested, this,
                [this](SettingsSection next) { chooseSection(next); });
        return answers;
    }
    case SettingsSection::cloudAPI:
        return new CloudAPISettingsView(&m_controller->cloudSettings(), parent);
    case SettingsSection::connections:
        return new ConnectionsSettingsView(m_controller, m_parts, parent);
    case SettingsSection::memory:
        return new MemorySettingsSection(&m_controller->workspaceSettings(), parent);
    case SettingsSection::data:
        return new DataSettingsSection(m_controller, m_parts.dataFolder, parent);
    case SettingsSection::about: return new AboutSettingsSection(parent);
    }
    // rebuildContent() uses the result without a null check, so an unmatched value still yields an
    // empty widget.
    return new QWidget(parent);
}

// Brings the box in line with the model's flag. It may be called at any time: it does nothing when
// the two already agree.
void SettingsView::refreshClearAllConfirmation()
{
    ConversationListModel &conversations = m_controller->conversationList();
    if (!conversations.isConfirmingClearAll()) {
        if (m_clearAllBox) {
            // The flag was cleared elsewhere. Clearing the pointer and disconnecting before
            // close() keeps the finished handler from running and taking this for the user's
            // answer.
            QMessageBox *box = m_clearAllBox;
            m_clearAllBox = nullptr;
            box->disconnect(this);
            box->close();
            box->deleteLater();
        }
        return;
    }
    // Keeps to one box at a time. While the dialog is hidden the request waits, and showEvent()
    // calls this again.
    if (m_clearAllBox || !isVisible())
        return;
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("clearAllConfirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    box->setText(QStringLiteral("清空所有对话？"));
    box->setInformativeText(QStringLiteral("聊天文字将被永久删除；记忆篮子和应用设置会保留。"));
    QPushButton *clear
            = box->addButton(QStringLiteral("清空所有对话"), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("confirmClearAllButton"));
    QPushButton *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelClearAllButton"));
    // Return and Escape both cancel, so clearing takes a deliberate press of the other button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    m_clearAllBox = box;
    // The pointer is reset before the flag is lowered, so a change signal that re-enters this
    // function finds no box to close. The clicked button is read first, and deleteLater() keeps
    // the box alive while its own signal is being handled.
    connect(box, &QMessageBox::finished, this, [this, box, clear] {
        const bool confirmed = box->clickedButton() == clear;
        m_clearAllBox = nullptr;
        box->disconnect(this);
        box->deleteLater();
        ConversationListModel &list = m_controller->conversationList();
        list.setIsConfirmingClearAll(false);
        if (confirmed)
            list.clearAllConversations();
    });
    // open() returns at once, and the answer arrives through the finished handler above.
    box->open();
}

// Follows the same steps as refreshClearAllConfirmation(), with the flag of the backups object.
void SettingsView::refreshImportConfirmation()
{
    ConversationBackups &backups = m_controller->backups();
    if (!backups.isConfirmingImport()) {
        if (m_importBox) {
            QMessageBox *box = m_importBox;
            // As with the other box, disconnecting before close() keeps a closing by code from
            // reaching cancelConversationImport() as if the user had refused.
            m_importBox = nullptr;
            box->disconnect(this);
            box->close();
            box->deleteLater();
        }
        return;
    }
    if (m_importBox || !isVisible())
        return;
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("importConfirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Question);
    box->setText(QStringLiteral("导入对话备份？"));
    // The summary is read once, when the box is made; it is not updated while the box is open.
    box->setInformativeText(backups.pendingImportSummary()
                            + QStringLiteral("。重复对话会跳过；当前记忆篮子和设置不会被替换。"));
    QPushButton *import = box->addButton(QStringLiteral("导入"), QMessageBox::AcceptRole);
    import->setObjectName(QStringLiteral("confirmImportButton"));
    QPushButton *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelImportButton"));
    // Return imports here, unlike in the clear-all box, while Escape still cancels.
    box->setDefaultButton(import);
    box->setEscapeButton(cancel);
    m_importBox = box;
    // Either way the backups object is told the outcome, so closing the box with Escape also
    // cancels the pending import. Unlike the clear-all handler, this one does not set the flag
    // itself.
    connect(box, &QMessageBox::finished, this, [this, box, import] {
        const bool confirmed = box->clickedButton() == import;
        m_importBox = nullptr;
        box->disconnect(this);
        box->deleteLater();
        ConversationBackups &backups = m_controller->backups();
        if (confirmed)
            backups.confirmConversationImport();
        else
            backups.cancelConversationImport();
    });
    box->open();
}

void SettingsView::keyPressEvent(QKeyEvent *event)
{
    // A single-line field keeps Return: typing a key or a model name must not close the window.
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // QLineEdit handles Return but lets the event travel on to the dialog, where QDialog would
    // press the default button. Accepting it here stops that; Escape and other keys still reach
    // QDialog.
    if (isReturn && qobject_cast<QLineEdit *>(focusWidget())) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SettingsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous event comes from the window system, such as a restore after minimising, and
    // does not start a new session of the dialog.
    if (event->spontaneous())
        return;
    // Reset at each real show, so a dialog that is hidden and shown again saves again on its next
    // close.
    m_savedSinceShown = false;
    // A confirmation asked for before the window was on screen.
    refreshClearAllConfirmation();
    refreshImportConfirmation();
}

void SettingsView::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // Done, Escape and the title bar's close button all end in a hide, which makes this the one
    // place to save. Minimising arrives as a spontaneous hide and is passed over.
    if (!event->spontaneous())
        saveOnClose();
}

void SettingsView::saveOnClose()
{
    // Lets the first hide after a show save and turns later ones into no-ops until showEvent()
    // resets the flag.
    if (m_savedSinceShown)
        return;
    m_savedSinceShown = true;
    m_controller->workspaceSettings().saveMemorySettings();
    // The voice part is optional; without it just the memory settings are saved.
    if (m_parts.voice)
        m_parts.voice->saveVoiceSettings();
}

} // namespace nimbra
