/*
 * Builds two settings pages, along with the button factories and notice texts they draw on. On the
 * data page, clicks go straight to the chat controller's backups or conversation list. Only its
 * two counts are live: signals from the conversation list lead to a fresh count, while the folder
 * is written once at construction. The about page has fixed contents and reacts only to theme
 * changes, which repaint its icon and recolour its accent text.
 */
#include "settings/ui/DataAboutSections.h"

#include "chat/ChatController.h"
#include "design/GlassButton.h"
#include "design/SymbolGlyph.h"
#include "design/SymbolIcons.h"
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"
#include "platform/Paths.h"
#include "settings/ui/FlowLayout.h"
#include "settings/ui/SettingsCard.h"
#include "settings/ui/SettingsWidgets.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace nimbra {

namespace dataActions {

namespace {

// Shared setup for the import and export buttons. Auto-default is turned off because in a dialog
// Qt may otherwise let the Enter key press such a button, which would start an import or export
// nobody clicked for.
GlassButton *glassButton(const QString &text, const QString &symbol, const QString &name,
                         QWidget *parent)
{
    auto *button = new GlassButton(text, /*prominent*/ false, parent);
    button->setObjectName(name);
    button->setSymbol(symbol);
    button->setAutoDefault(false);
    button->setAccessibleName(text);
    return button;
}

} // namespace

// The parent owns the returned button, and the caller still has to place it in a layout. The
// controller is the connection's context, so Qt drops the connection when either side is destroyed
// and the captured pointer is not used afterwards. The import and clear buttons are wired the same
// way.
QPushButton *exportAllConversationsButton(ChatController *controller, QWidget *parent)
{
    auto *button
            = glassButton(QStringLiteral("导出所有对话"), QStringLiteral("square.and.arrow.up"),
                          QStringLiteral("exportAllButton"), parent);
    QObject::connect(button, &QPushButton::clicked, controller,
                     [controller] { controller->backups().exportConversations(); });
    return button;
}

QPushButton *importConversationBackupButton(ChatController *controller, QWidget *parent)
{
    auto *button
            = glassButton(QStringLiteral("导入对话备份"), QStringLiteral("square.and.arrow.down"),
                          QStringLiteral("importBackupButton"), parent);
    QObject::connect(button, &QPushButton::clicked, controller,
                     [controller] { controller->backups().chooseConversationBackup(); });
    return button;
}

QPushButton *clearAllConversationsButton(ChatController *controller, QWidget *parent)
{
    auto *button = new SettingsButton(QStringLiteral("清空所有对话"), QString(), parent);
    button->setObjectName(QStringLiteral("clearAllButton"));
    button->setDestructive(true);
    // The click only sets a flag on the conversation list and returns. No conversation is removed
    // in this handler, and it learns nothing of the user's answer.
    QObject::connect(button, &QPushButton::clicked, controller, [controller] {
        controller->conversationList().setIsConfirmingClearAll(true);
    });
    return button;
}

QString localPhotoPrivacyCopy()
{
    return QStringLiteral("照片不会写入聊天档案，只在当前提问期间使用。");
}

QString importantAnswerWarning()
{
    return QStringLiteral("回答可能不准确。请核对医疗、法律、财务和其他重要信息。");
}

} // namespace dataActions

namespace {

// Puts a new caption on the left and the caller's label on the right, with a stretch between them.
// The caller keeps its pointer to the value label and can change the text later without touching
// the row. The returned layout has no parent until it is added to a card.
QHBoxLayout *valueRow(const QString &label, QLabel *value, QWidget *parent)
{
    auto *row = new QHBoxLayout;
    row->addWidget(new SettingsLabel(label, TextStyle::body, ColorRole::primary, parent));
    row->addStretch(1);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(value);
    // The value alone would be read out as a bare number or path, so the caption is attached as
    // its description.
    value->setAccessibleDescription(label);
    return row;
}

// The application icon at 72 x 72, or a drawn stand-in where the desktop gives none.
class AppIcon : public QWidget {
public:
    explicit AppIcon(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(72, 72);
        connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("nimbra"));
        // An icon can be non-null and still offer no sizes. Painting one of those might leave the
        // area blank, so it is treated like a missing icon.
        if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
            icon.paint(&painter, rect());
            return;
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::shared().accent());
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 16, 16);
        painter.drawPixmap(QRect(18, 18, 36, 36),
                           SymbolIcons::pixmap(QStringLiteral("sparkles"), 36, Qt::white,
                                               devicePixelRatioF()));
    }
};

} // namespace

// Compares cleaned paths as text, without looking at the disk. With the home "/home/u", the folder
// "/home/u/Data/" becomes "~/Data" and the home itself becomes "~". The slash added to the prefix
// keeps "/home/u2" from matching.
QString DataSettingsSection::displayedFolder(const QString &folder, const QString &home)
{
    const QString cleanHome = QDir::cleanPath(home);
    const QString cleanFolder = QDir::cleanPath(folder);
    // An empty home or "/" is ruled out first. With an empty one the prefix would be just "/",
    // which every absolute path starts with, and "/srv/data" would be shown as "~/srv/data".
    if (!cleanHome.isEmpty() && cleanHome != u"/"
        && (cleanFolder == cleanHome || cleanFolder.startsWith(cleanHome + u'/')))
        return u'~' + cleanFolder.mid(cleanHome.size());
    return cleanFolder;
}

DataSettingsSection::DataSettingsSection(ChatController *controller, const QString &dataFolder,
                                         QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);

    // 1. What the workspace holds.
    auto *archive
            = new SettingsCard(QStringLiteral("本地档案"), QStringLiteral("internaldrive"), this);
    archive->setObjectName(QStringLiteral("archiveCard"));
    // This label and the message count start empty and are kept as members, because refreshCounts
    // fills them at the end of the constructor and again on later changes.
    m_conversations = new SettingsLabel(QString(), TextStyle::body, ColorRole::primary, archive);
    m_conversations->setObjectName(QStringLiteral("conversationCount"));
    m_conversations->setWordWrap(false);
    archive->addRow(valueRow(QStringLiteral("对话"), m_conversations, archive));
    m_messages = new SettingsLabel(QString(), TextStyle::body, ColorRole::primary, archive);
    m_messages->setObjectName(QStringLiteral("messageCount"));
    m_messages->setWordWrap(false);
    archive->addRow(valueRow(QStringLiteral("文字消息"), m_messages, archive));
    auto *location = new SettingsLabel(displayedFolder(dataFolder, paths::homeFolder()),
                                       TextStyle::body, ColorRole::secondary, archive);
    location->setObjectName(QStringLiteral("dataLocation"));
    location->setSelectable(true);
    location->setWordWrap(false);
    // The tooltip is given the folder as it was passed in, so the full path remains available
    // where the label shows the shortened form.
    location->setToolTip(settingsUi::plainToolTip(dataFolder));
    archive->addRow(valueRow(QStringLiteral("位置"), location, archive));
    archive->addRow(settingsUi::divider(archive));
    archive->addRow(new SettingsLabel(QStringLiteral("聊天和设置会在重启后保留。"),
                                      TextStyle::caption, ColorRole::secondary, archive));
    archive->addRow(new SettingsLabel(dataActions::localPhotoPrivacyCopy(), TextStyle::caption,
                                      ColorRole::secondary, archive));
    page->addWidget(archive);

    // 2. Import, export, reveal.
    auto *buttons = new FlowLayout;
    // The flow layout does not belong to the page yet, so the buttons get this widget as their
    // parent directly. Adding the layout to the page below hands over the layout itself.
    buttons->addWidget(dataActions::importConversationBackupButton(controller, this));
    buttons->addWidget(dataActions::exportAllConversationsButton(controller, this));
    auto *reveal = new GlassButton(QStringLiteral("在文件管理器中显示"), false, this);
    reveal->setObjectName(QStringLiteral("revealDataFolderButton"));
    reveal->setSymbol(QStringLiteral("folder"));
    reveal->setAutoDefault(false);
    reveal->setAccessibleName(reveal->text());
    connect(reveal, &QPushButton::clicked, controller,
            [controller] { controller->backups().revealDataFolder(); });
    buttons->addWidget(reveal);
    page->addLayout(buttons);

    // 3. What a backup may be.
    page->addWidget(new SettingsLabel(
            QStringLiteral("支持 .json 全量备份和 .md 单段对话备份；导入前会显示内容数量。"),
            TextStyle::caption, ColorRole::secondary, this));

    // 4. Danger zone.
    auto *danger = new SettingsCard(QStringLiteral("危险操作"),
                                    QStringLiteral("exclamationmark.triangle"), this);
    danger->setObjectName(QStringLiteral("dangerCard"));
    danger->addRow(
            new SettingsLabel(QStringLiteral("清空后无法撤销。需要备份时，请先导出所有对话。"),
                              TextStyle::caption, ColorRole::secondary, danger));
    danger->addRow(dataActions::clearAllConversationsButton(controller, danger), Qt::AlignLeft);
    page->addWidget(danger);

    ConversationListModel *list = &controller->conversationList();
    // Both signals have the same signature, which the braced list requires. The reset and data
    // signals take different arguments, so each has its own connect. Qt lets a slot take fewer
    // arguments than the signal sends, so refreshCounts can serve them all.
    for (auto changed : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(list, changed, this, &DataSettingsSection::refreshCounts);
    connect(list, &QAbstractItemModel::modelReset, this, &DataSettingsSection::refreshCounts);
    connect(list, &QAbstractItemModel::dataChanged, this, &DataSettingsSection::refreshCounts);
    // Messages can come and go inside a conversation without a row being added or removed, so the
    // message count needs this signal too.
    connect(list, &ConversationListModel::messagesChanged, this,
            &DataSettingsSection::refreshCounts);
    refreshCounts();
}

// Reads both totals afresh instead of adjusting them by what a signal reports. Several signals for
// one change therefore do no harm: they just write the same numbers again.
void DataSettingsSection::refreshCounts()
{
    const ConversationListModel &list = m_controller->conversationList();
    m_conversations->setText(QString::number(list.conversations().size()));
    m_messages->setText(QString::number(list.messageCount()));
}

// NIMBRA_VERSION must be defined as a string literal, since QStringLiteral works only on literals;
// without a definition this does not compile. The fallback covers a macro that is defined but
// empty.
QString AboutSettingsSection::appVersion()
{
    const QString version = QStringLiteral(NIMBRA_VERSION);
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

AboutSettingsSection::AboutSettingsSection(QWidget *parent) : QWidget(parent)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 34, 0, 0);
    page->setSpacing(18);

    auto *icon = new AppIcon(this);
    icon->setObjectName(QStringLiteral("appIcon"));
    page->addWidget(icon, 0, Qt::AlignHCenter);

    auto *names = new QVBoxLayout;
    names->setSpacing(4);
    auto *name = new SettingsLabel(QStringLiteral("Nimbra"), TextStyle::title2, ColorRole::primary,
                                   this);
    textStyle::follow(name, TextStyle::title2, QFont::DemiBold);
    name->setAlignment(Qt::AlignHCenter);
    names->addWidget(name);
    auto *version = new SettingsLabel(QStringLiteral("版本 ") + appVersion(), TextStyle::caption,
                                      ColorRole::secondary, this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setAlignment(Qt::AlignHCenter);
    names->addWidget(version);
    page->addLayout(names);

    auto *note = new SettingsLabel(
            QStringLiteral("Nimbra 默认在这台电脑上本地运行。只有你主动选择在线 API "
                           "或开启联网搜索时，相关内容才会发送到网络服务。"),
            TextStyle::body, ColorRole::primary, this);
    note->setObjectName(QStringLiteral("localFirstNote"));
    note->setAlignment(Qt::AlignHCenter);
    // A widget added to a layout with an alignment gets its preferred size instead of the full
    // width. The fixed width decides where this long text wraps, and the warning below uses the
    // same 440 so that both blocks line up.
    note->setFixedWidth(440);
    page->addWidget(note, 0, Qt::AlignHCenter);

    // "本地优先" in the accent colour, symbol and text alike.
    auto *localFirst = new QWidget(this);
    localFirst->setObjectName(QStringLiteral("localFirstLabel"));
    // The symbol and the text are separate child widgets, so the container carries the name that
    // presents them as one label.
    localFirst->setAccessibleName(QStringLiteral("本地优先"));
    auto *localFirstLayout = new QHBoxLayout(localFirst);
    localFirstLayout->setContentsMargins(0, 0, 0, 0);
    localFirstLayout->setSpacing(5);
    localFirstLayout->addWidget(new SymbolGlyph(
            QStringLiteral("lock.shield"), SymbolGlyph::pixelSizeForPoints(12),
            [] { return Theme::shared().accent(); }, localFirst));
    auto *localFirstText = new QLabel(QStringLiteral("本地优先"), localFirst);
    localFirstText->setTextFormat(Qt::PlainText);
    textStyle::follow(localFirstText, TextStyle::callout, QFont::DemiBold);
    localFirstLayout->addWidget(localFirstText);
    // The symbol beside it is given a callable for its colour, but a plain QLabel keeps whatever
    // its palette holds, so the accent has to be written again after each theme change. Starting
    // from the label's current palette leaves the other colour roles as they are.
    auto paintAccent = [localFirstText] {
        QPalette palette = localFirstText->palette();
        palette.setColor(QPalette::WindowText, Theme::shared().accent());
        localFirstText->setPalette(palette);
    };
    // The theme signal reports only later changes, so the first colour is set by this direct call.
    paintAccent();
    // The label itself is the context, so the connection ends with it and the captured pointer
    // cannot outlive its target.
    connect(&Theme::shared(), &Theme::changed, localFirstText, paintAccent);
    page->addWidget(localFirst, 0, Qt::AlignHCenter);

    auto *warning = new SettingsLabel(dataActions::importantAnswerWarning(), TextStyle::caption,
                                      ColorRole::secondary, this);
    warning->setObjectName(QStringLiteral("answerWarning"));
    warning->setAlignment(Qt::AlignHCenter);
    warning->setFixedWidth(440);
    page->addWidget(warning, 0, Qt::AlignHCenter);
    // The stretch takes up the spare height at the bottom; without it the layout would spread that
    // space among the items above.
    page->addStretch(1);
}

} // namespace nimbra
