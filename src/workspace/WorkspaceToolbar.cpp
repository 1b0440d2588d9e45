/*
 * Builds the row above the conversation: title and message count, a badge, buttons that open
 * settings sections, and two menus. The constructor creates the widgets, then the menus that refer
 * to them, then connects the models' signals and runs each refresh method once. After that a
 * change in a model leads to the matching refresh method, which reads the current value again
 * instead of relying on what the signal carries. Refreshes that change a control's text end in
 * fitControls(), as does a resize; it decides whether the pairing and memory buttons stand in the
 * row or in the actions menu.
 */
#include "workspace/WorkspaceToolbar.h"

#include "chat/ChatController.h"
#include "design/AccessibilitySettings.h"
#include "design/CapsuleMenuButton.h"
#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "runtime/CloudAIProvider.h"
#include "design/ElidedLabel.h"

#include <QAccessible>
#include <QActionGroup>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// fitControls() adds up the row with these two values as well, so the layout and that sum must go
// on using the same ones.
constexpr int rowSpacing = 12;
constexpr int rowPadding = 20;
constexpr int badgeSymbolSpacing = 5;
constexpr int badgePaddingX = 9;
constexpr int badgePaddingY = 5;
constexpr int actionsSymbolFrame = 28;

// The ascent makes a symbol about as tall as the letters beside it, and lets it follow the font's
// size.
int symbolSize(const QFont &font)
{
    return QFontMetrics(font).ascent();
}

// "本地" beside a shield, on a thin-material capsule: says where the conversation is kept. Painted
// as one element, so a screen reader hears one label.
class LocalBadge : public QWidget {
public:
    explicit LocalBadge(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("localBadge"));
        textStyle::follow(this, TextStyle::caption, QFont::Medium);
        setAccessibleName(QStringLiteral("本地运行"));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
        connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
                qOverload<>(&QWidget::update));
    }

    static QString text() { return QStringLiteral("本地"); }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // Must add up the same parts paintEvent() places. With an ascent of 12 and a text 24 wide
        // this gives 18 + 12 + 5 + 24 = 59; the text is then painted from x = 9 + 12 + 5 = 26 and
        // ends at 50, which leaves the padding of 9.
        return {badgePaddingX * 2 + symbolSize(font()) + badgeSymbolSpacing
                        + metrics.horizontalAdvance(text()),
                badgePaddingY * 2 + metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glass::fill(glass::Material::thin));
        // A radius of half the height turns the ends into half circles.
        painter.drawPath(glass::roundedRect(bounds, bounds.height() / 2));
        const QColor color = colorForRole(ColorRole::secondary);
        const int size = symbolSize(font());
        painter.drawPixmap(QRect(badgePaddingX, (height() - size) / 2, size, size),
                           SymbolIcons::pixmap(QStringLiteral("checkmark.shield"), size, color,
                                               devicePixelRatioF()));
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(
                rect().adjusted(badgePaddingX + size + badgeSymbolSpacing, 0, -badgePaddingX, 0),
                Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// The button starts without text. Callers that show a label set it later, and its fixed size
// policy keeps the layout from squeezing it below its size hint.
GlassButton *toolbarButton(const QString &name, const QString &symbol, QWidget *parent)
{
    auto *button = new GlassButton(QString(), false, parent);
    button->setObjectName(name);
    button->setSymbol(symbol);
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

} // namespace

WorkspaceToolbar::WorkspaceToolbar(ChatController &chat, OpenSettings openSettings, QWidget *parent)
    : QWidget(parent), m_chat(chat), m_openSettings(std::move(openSettings))
{
    setObjectName(QStringLiteral("workspaceToolbar"));
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(rowPadding, 0, rowPadding, 0);
    row->setSpacing(rowSpacing);

    auto *titleBlock = m_titleBlock = new QWidget(this);
    titleBlock->setObjectName(QStringLiteral("titleBlock"));
    auto *titleLines = new QVBoxLayout(titleBlock);
    titleLines->setContentsMargins(0, 0, 0, 0);
    titleLines->setSpacing(2);
    m_title = new ElidedLabel(titleBlock);
    m_title->setObjectName(QStringLiteral("conversationTitle"));
    textStyle::follow(m_title, TextStyle::headline);
    // In a narrow window the count is cut too rather than clipped.
    m_subtitle = new ElidedLabel(titleBlock);
    m_subtitle->setObjectName(QStringLiteral("conversationSubtitle"));
    textStyle::follow(m_subtitle, TextStyle::caption);
    titleLines->addStretch(1);
    titleLines->addWidget(m_title);
    titleLines->addWidget(m_subtitle);
    titleLines->addStretch(1);
    // The title block gives way first: the title is cut, the controls keep their size.
    titleBlock->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Also the width fitControls() reserves for the title, so raising it makes the buttons move
    // into the menu sooner.
    titleBlock->setMinimumWidth(40);
    row->addWidget(titleBlock);
    row->addStretch(1);

    m_badge = new LocalBadge(this);
    row->addWidget(m_badge);

    m_provider = toolbarButton(QStringLiteral("providerButton"), QStringLiteral("network"), this);
    // The three settings buttons differ only in the section they ask for. m_openSettings is called
    // without a check, so the constructor has to be given something callable.
    connect(m_provider, &QAbstractButton::clicked, this,
            [this] { m_openSettings(SettingsSection::cloudAPI); });
    row->addWidget(m_provider);

    m_pairing = toolbarButton(QStringLiteral("pairingButton"),
                              QStringLiteral("iphone.gen3.radiowaves.left.and.right"), this);
    m_pairing->setText(QStringLiteral("手机配对"));
    connect(m_pairing, &QAbstractButton::clicked, this,
            [this] { m_openSettings(SettingsSection::connections); });
    row->addWidget(m_pairing);

    // Text and symbol depend on whether memory is on, so refreshMemory() fills them in.
    m_memory = toolbarButton(QStringLiteral("memoryButton"), QString(), this);
    m_memory->setAccessibleDescription(QStringLiteral("打开记忆设置"));
    connect(m_memory, &QAbstractButton::clicked, this,
            [this] { m_openSettings(SettingsSection::memory); });
    row->addWidget(m_memory);

    m_modeButton = new CapsuleMenuButton(this);
    m_modeButton->setObjectName(QStringLiteral("answerModeMenuButton"));
    row->addWidget(m_modeButton);

    m_actionsButton = new CapsuleMenuButton(this);
    m_actionsButton->setObjectName(QStringLiteral("conversationActionsButton"));
    m_actionsButton->setSymbol(QStringLiteral("ellipsis"));
    m_actionsButton->setSymbolFrame(actionsSymbolFrame);
    m_actionsButton->setAccessibleName(QStringLiteral("对话操作"));
    row->addWidget(m_actionsButton);

    // Has to come after the buttons, because the menu actions are connected to m_pairing and
    // m_memory, and before the refresh calls, which write to the actions.
    buildMenus();

    ConversationListModel &conversations = m_chat.conversationList();
    // Title and count are read together from the active conversation, so one handler serves all
    // these signals. It also runs for changes to other conversations and then just sets the same
    // texts again.
    const auto conversationChanged = [this] { refreshConversation(); };
    connect(&conversations, &ConversationListModel::selectedConversationIDChanged, this,
            conversationChanged);
    connect(&conversations, &QAbstractItemModel::dataChanged, this, conversationChanged);
    connect(&conversations, &QAbstractItemModel::rowsInserted, this, conversationChanged);
    connect(&conversations, &QAbstractItemModel::rowsRemoved, this, conversationChanged);
    connect(&conversations, &QAbstractItemModel::rowsMoved, this, conversationChanged);
    connect(&conversations, &QAbstractItemModel::modelReset, this, conversationChanged);
    connect(&conversations, &ConversationListModel::messagesChanged, this, conversationChanged);
    connect(&m_chat.cloudSettings(), &CloudSettings::cloudProviderChanged, this,
            &WorkspaceToolbar::refreshProvider);
    connect(&m_chat.workspaceSettings(), &WorkspaceSettings::memoryEnabledChanged, this,
            &WorkspaceToolbar::refreshMemory);
    connect(&m_chat.composer(), &Composer::modeChanged, this, &WorkspaceToolbar::refreshMode);
    connect(&m_chat.generation(), &Generation::isGeneratingChanged, this,
            &WorkspaceToolbar::refreshGenerating);
    connect(&Theme::shared(), &Theme::changed, this, &WorkspaceToolbar::refreshColors);
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));

    // The signals report only later changes, so the first state is read here.
    refreshConversation();
    refreshProvider();
    refreshMemory();
    refreshMode();
    refreshGenerating();
    refreshColors();
}

void WorkspaceToolbar::buildMenus()
{
    m_modeMenu = new QMenu(QStringLiteral("回答模式"), this);
    m_modeMenu->setObjectName(QStringLiteral("answerModeMenu"));
    m_modeGroup = new QActionGroup(m_modeMenu);
    m_modeGroup->setExclusive(true);
    for (const AnswerMode mode : allCases<AnswerMode>()) {
        QAction *action = m_modeMenu->addAction(literalText(answerMode::displayName(mode)));
        action->setObjectName(QStringLiteral("mode.") + toRaw(mode));
        // The raw value is the link between an action and its mode: the handler below,
        // refreshMode() and refreshColors() all go by it.
        action->setData(toRaw(mode));
        action->setCheckable(true);
        m_modeGroup->addAction(action);
    }
    // triggered() is sent when an action is chosen, not by setChecked(), so refreshMode() can set
    // the checks without coming back here.
    connect(m_modeGroup, &QActionGroup::triggered, this, [this](QAction *action) {
        if (const auto mode = fromRaw<AnswerMode>(action->data().toString()))
            m_chat.composer().setMode(*mode);
        // The check follows the mode the composer holds, also when it kept its mode.
        refreshMode();
    });
    m_modeButton->setMenu(m_modeMenu);

    m_actionsMenu = new QMenu(QStringLiteral("对话操作"), this);
    m_actionsMenu->setObjectName(QStringLiteral("conversationActionsMenu"));
    // Where the pairing and memory buttons go, labels whole, when the row has no room for them.
    m_pairingAction = m_actionsMenu->addAction(QStringLiteral("手机配对"));
    m_pairingAction->setObjectName(QStringLiteral("pairingAction"));
    // For the actions of this menu the data holds a symbol name, from which refreshColors() makes
    // the icon. A new action needs one too.
    m_pairingAction->setData(QStringLiteral("iphone.gen3.radiowaves.left.and.right"));
    // Clicks the button itself, so menu and button share one handler. click() also works while the
    // button is hidden, which is when this action is on show.
    connect(m_pairingAction, &QAction::triggered, m_pairing, &QAbstractButton::click);
    m_memoryAction = m_actionsMenu->addAction(QString());
    m_memoryAction->setObjectName(QStringLiteral("memoryAction"));
    connect(m_memoryAction, &QAction::triggered, m_memory, &QAbstractButton::click);
    // Divides the moved buttons from the fixed actions. fitControls() finds it by its object name
    // and hides it when neither button has moved.
    QAction *overflowEnd = m_actionsMenu->addSeparator();
    overflowEnd->setObjectName(QStringLiteral("overflowSeparator"));
    QAction *rename = m_actionsMenu->addAction(QStringLiteral("重命名"));
    rename->setObjectName(QStringLiteral("renameAction"));
    rename->setData(QStringLiteral("pencil"));
    connect(rename, &QAction::triggered, this,
            [this] { m_chat.conversationList().beginRenamingActiveConversation(); });
    QAction *exportAction = m_actionsMenu->addAction(QStringLiteral("导出当前对话"));
    exportAction->setObjectName(QStringLiteral("exportAction"));
    exportAction->setData(QStringLiteral("square.and.arrow.up"));
    connect(exportAction, &QAction::triggered, this,
            [this] { m_chat.backups().exportCurrentConversation(); });
    m_actionsMenu->addSeparator();
    QAction *remove = m_actionsMenu->addAction(QStringLiteral("删除对话"));
    remove->setObjectName(QStringLiteral("deleteAction"));
    remove->setData(QStringLiteral("trash"));
    // Only records the selected conversation as the one being deleted; nothing is removed from the
    // list in this handler.
    connect(remove, &QAction::triggered, this, [this] {
        ConversationListModel &conversations = m_chat.conversationList();
        conversations.setDeletingConversationID(conversations.selectedConversationID());
    });
    m_actionsButton->setMenu(m_actionsMenu);
}

void WorkspaceToolbar::refreshConversation()
{
    const ConversationThread conversation = m_chat.conversationList().activeConversation();
    m_title->setFullText(conversation.title);
    m_subtitle->setFullText(QString::number(conversation.messages.size())
                            + QStringLiteral(" 条消息 · 保存在这台电脑"));
}

void WorkspaceToolbar::refreshProvider()
{
    const QString name = cloudAIProvider::displayName(m_chat.cloudSettings().cloudProvider());
    m_provider->setText(literalText(name));
    m_provider->setAccessibleName(QStringLiteral("在线 API：") + name);
    // Provider names differ in length, so another choice can push a button out of the row or bring
    // it back.
    fitControls();
}

void WorkspaceToolbar::refreshMemory()
{
    const bool enabled = m_chat.workspaceSettings().memoryEnabled();
    m_memory->setText(enabled ? QStringLiteral("记忆已开") : QStringLiteral("记忆已关"));
    m_memory->setSymbol(enabled ? QStringLiteral("brain.head.profile.fill")
                                : QStringLiteral("brain.head.profile"));
    // The menu action mirrors the button, so both must change together. Its symbol name has to be
    // set before refreshColors(), which builds the icon from it.
    m_memoryAction->setText(m_memory->text());
    m_memoryAction->setData(m_memory->symbol());
    refreshColors();
    fitControls();
}

void WorkspaceToolbar::refreshMode()
{
    const AnswerMode mode = m_chat.composer().mode();
    // The button shows the short name to save room in the row, while screen readers get the longer
    // display name.
    m_modeButton->setTitle(answerMode::shortName(mode));
    m_modeButton->setSymbol(answerMode::symbolName(mode));
    m_modeButton->setAccessibleName(QStringLiteral("回答模式：") + answerMode::displayName(mode));
    // Each action is compared with the composer's mode, so a choice the composer did not take
    // loses its check again.
    for (QAction *action : m_modeGroup->actions())
        action->setChecked(action->data().toString() == toRaw(mode));
    fitControls();
}

void WorkspaceToolbar::refreshGenerating()
{
    // Only the answer mode waits for the answer; the settings and the conversation's actions stay.
    m_modeButton->setEnabled(!m_chat.generation().isGenerating());
}

void WorkspaceToolbar::refreshColors()
{
    applyColorRole(m_title, ColorRole::primary);
    applyColorRole(m_subtitle, ColorRole::secondary);
    const QColor symbols = colorForRole(ColorRole::primary);
    // The icons are made in a fixed colour, so a change of theme means making them anew.
    for (QAction *action : m_modeGroup->actions()) {
        if (const auto mode = fromRaw<AnswerMode>(action->data().toString()))
            action->setIcon(SymbolIcons::icon(answerMode::symbolName(*mode), symbols));
    }
    for (QAction *action : m_actionsMenu->actions()) {
        if (action->isSeparator())
            continue;
        // The destructive action is marked in red.
        const QColor color
                = action->objectName() == u"deleteAction" ? colorForRole(ColorRole::red) : symbols;
        action->setIcon(SymbolIcons::icon(action->data().toString(), color));
    }
    update();
}

void WorkspaceToolbar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The hints have not changed here, only the width they are compared with.
    fitControls();
}

void WorkspaceToolbar::fitControls()
{
    // The title block gives way first, down to its least width. Past that the pairing button,
    // then the memory button, move into the actions menu: a control is shown whole or not at all.
    if (!m_memoryAction || !m_modeGroup)
        return;
    // Adds up the width with both buttons in the row. If the six hints come to 480, the sum is 40
    // + 40 + 6 * 12 + 480 = 632. With a pairing button of 110, a width of 600 moves it out and
    // leaves 632 - 122 = 510, so memory stays; at 500 memory moves as well.
    int needed = 2 * rowPadding + m_titleBlock->minimumWidth();
    const QList<const QWidget *> controls
            = {m_badge, m_provider, m_pairing, m_memory, m_modeButton, m_actionsButton};
    // Hidden buttons are counted too, by their hints. The result therefore does not depend on what
    // is showing now, and a button returns once the row is wide enough.
    for (const QWidget *control : controls)
        needed += rowSpacing + control->sizeHint().width();
    const bool pairingFits = needed <= width();
    if (!pairingFits)
        needed -= rowSpacing + m_pairing->sizeHint().width();
    // If pairing fits, the sum is unchanged and memory fits as well, so the memory button is never
    // the only one to move.
    const bool memoryFits = needed <= width();
    // Button and action get opposite values, so each command can be reached in exactly one of the
    // two places.
    m_pairing->setVisible(pairingFits);
    m_pairingAction->setVisible(!pairingFits);
    m_memory->setVisible(memoryFits);
    m_memoryAction->setVisible(!memoryFits);
    const QList<QAction *> actions = m_actionsMenu->actions();
    for (QAction *action : actions)
        if (action->objectName() == u"overflowSeparator")
            action->setVisible(!pairingFits || !memoryFits);
}

void WorkspaceToolbar::paintEvent(QPaintEvent *)
{
    // The bar material: the regular glass fill over the window.
    QPainter painter(this);
    painter.fillRect(rect(), Theme::shared().colors().window);
    painter.fillRect(rect(), glass::fill(glass::Material::regular));
}

} // namespace nimbra
