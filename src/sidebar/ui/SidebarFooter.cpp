/*
 * Builds the column's footer and refreshes its parts separately: the multi-select bar, the
 * capability row, the pet companion and the account bar. The constructor connects model signals to
 * the refresh methods, then calls those methods once for the starting state. Clicks go out through
 * the optional callbacks or to the controller. The account popover is driven from outside:
 * handlers emit accountMenuRequested, and the popover is built or dropped when
 * setAccountMenuShown() brings the answer back. Closing it by a click elsewhere takes the same
 * route, by way of eventFilter().
 */
#include "sidebar/ui/SidebarFooter.h"

#include "account/AccountSyncController.h"
#include "chat/ChatController.h"
#include "design/Hairline.h"
#include "design/ActivityIndicator.h"
#include "design/ColorRole.h"
#include "design/ElidedLabel.h"
#include "design/GlassSurface.h"
#include "design/PlainButton.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "platform/UserDefaults.h"
#include "sidebar/SidebarTexts.h"
#include "sidebar/ui/AccountFooterMenu.h"
#include "sidebar/ui/SidebarHeader.h"
#include "sidebar/ui/SidebarParts.h"
#include "sidebar/ui/TransitionSlot.h"

#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// A filled circle in a colour that follows the theme.
class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget *parent) : QWidget(parent) { setFixedSize(7, 7); }
    // Takes a function rather than a colour; it is called at each paint, so a repaint after a
    // theme change picks up the new shade.
    void setColor(std::function<QColor()> color)
    {
        m_color = std::move(color);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Until a colour function is set there is nothing to call, and the dot stays blank.
        if (!m_color)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color());
        painter.drawEllipse(rect());
    }

private:
    std::function<QColor()> m_color;
};

// The account popover's frame: the glass panel of the design system.
class PopoverFrame : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ThemeColors &colors = Theme::shared().colors();
        // The outline is pulled in by half a pixel so that the 1 px pen, centred on the path,
        // stays inside the widget: a frame of 200 by 100 gives a path of 199 by 99 starting at
        // (0.5, 0.5).
        const QPainterPath path
                = glass::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10);
        painter.fillPath(path, colors.window);
        painter.setPen(QPen(colors.hairline(), 1));
        painter.drawPath(path);
    }
};

// The mascot at `path`, or nothing when it cannot be read.
QPixmap loadMascot(const QString &path, int size, qreal ratio)
{
    if (path.isEmpty())
        return {};
    QImageReader reader(path);
    // Applies the orientation stored in the picture, so a photo saved sideways is shown upright.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    // Scales to device pixels and then marks the ratio. For size 42 at ratio 2, a 300 by 200
    // picture is fitted into 84 by 84 as 84 by 56, and is laid out as 42 by 28.
    QPixmap pixmap = QPixmap::fromImage(
            image.scaled(QSize(size, size) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

} // namespace

SidebarFooter::SidebarFooter(ChatController &controller, UserDefaults &defaults,
                             SidebarFooterActions actions, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_defaults(defaults), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("sidebarFooter"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    // Multi-select bar.
    m_selectionBar = new QWidget(this);
    m_selectionBar->setObjectName(QStringLiteral("selectionBar"));
    auto *bar = new QHBoxLayout(m_selectionBar);
    bar->setContentsMargins(0, 0, 0, 0);
    m_bulkDelete = new QPushButton(QStringLiteral("删除"), m_selectionBar);
    m_bulkDelete->setObjectName(QStringLiteral("bulkDeleteButton"));
    m_bulkDelete->setAutoDefault(false);
    // Neither bulk button passes IDs; both act on the ticked set that the list keeps.
    connect(m_bulkDelete, &QPushButton::clicked, this,
            [this] { m_controller.conversationList().deleteSelectedConversations(); });
    m_bulkBackup = new QPushButton(QStringLiteral("备份"), m_selectionBar);
    m_bulkBackup->setObjectName(QStringLiteral("bulkBackupButton"));
    m_bulkBackup->setAutoDefault(false);
    connect(m_bulkBackup, &QPushButton::clicked, this,
            [this] { m_controller.backups().exportSelectedConversations(); });
    m_selectionCount = new QLabel(m_selectionBar);
    m_selectionCount->setObjectName(QStringLiteral("selectionCount"));
    m_selectionCount->setFont(textStyle::font(TextStyle::caption2));
    m_selectionCount->setForegroundRole(QPalette::PlaceholderText);
    bar->addWidget(m_bulkDelete);
    bar->addWidget(m_bulkBackup);
    bar->addStretch(1);
    bar->addWidget(m_selectionCount);
    layout->addWidget(m_selectionBar);

    // Capability row.
    m_capabilityRow = new ContentButton(this);
    m_capabilityRow->setObjectName(QStringLiteral("capabilityRow"));
    m_capabilityRow->setAccessibleDescription(QStringLiteral("打开本地能力状态"));
    auto *row = new QHBoxLayout(m_capabilityRow);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(7);
    // The spinner and the dot share the place before the title; refreshCapabilities() shows one
    // and hides the other.
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, m_capabilityRow);
    m_spinner->setFixedSize(9, 9);
    m_statusDot = new StatusDot(m_capabilityRow);
    m_capabilityTitle = new ElidedLabel(m_capabilityRow);
    m_capabilityTitle->setObjectName(QStringLiteral("capabilityTitle"));
    m_capabilityTitle->setFont(textStyle::font(TextStyle::caption, QFont::Medium));
    // Lets a press on the text reach the button beneath it. The avatar and the account name
    // further down need the same.
    m_capabilityTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_spinner);
    row->addWidget(m_statusDot);
    row->addWidget(m_capabilityTitle, 1);
    connect(m_capabilityRow, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so the callbacks are tested before use.
        if (m_actions.openSettings)
            m_actions.openSettings(SettingsSection::answers);
    });
    layout->addWidget(m_capabilityRow);

    // Pet companion (built when shown); it fades in from a smaller scale and out to it.
    m_petSlot = new TransitionSlot(TransitionSlot::Kind::scale, {}, this);
    m_petSlot->setObjectName(QStringLiteral("petSlot"));
    layout->addWidget(m_petSlot);

    auto *divider = new Hairline(this);
    divider->setObjectName(QStringLiteral("footerDivider"));
    layout->addWidget(divider);

    // Account bar.
    auto *accountBar = new QHBoxLayout;
    accountBar->setSpacing(8);
    m_accountButton = new ContentButton(this);
    m_accountButton->setObjectName(QStringLiteral("accountButton"));
    auto *accountRow = new QHBoxLayout(m_accountButton);
    accountRow->setContentsMargins(0, 1, 0, 1);
    accountRow->setSpacing(8);
    m_accountAvatar = new QLabel(m_accountButton);
    m_accountAvatar->setFixedSize(25, 25);
    m_accountAvatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_accountName = new ElidedLabel(m_accountButton);
    m_accountName->setObjectName(QStringLiteral("accountName"));
    m_accountName->setFont(textStyle::font(TextStyle::callout, QFont::Medium));
    m_accountName->setAttribute(Qt::WA_TransparentForMouseEvents);
    accountRow->addWidget(m_accountAvatar);
    accountRow->addWidget(m_accountName, 1);
    m_accountButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Asks for the opposite of the present state and leaves m_menuShown alone; it changes when the
    // answer arrives through setAccountMenuShown(). The devices are refreshed after the request,
    // whichever way it went.
    connect(m_accountButton, &QPushButton::clicked, this, [this] {
        emit accountMenuRequested(!m_menuShown);
        refreshDevices();
    });
    accountBar->addWidget(m_accountButton, 1);
    accountBar->addSpacing(4);
    m_voice = new PlainButton(QStringLiteral("waveform"), QStringLiteral("语音"), this);
    m_voice->setObjectName(QStringLiteral("voiceButton"));
    m_voice->setFocusPolicy(Qt::StrongFocus);
    m_voice->setTextStyle(TextStyle::callout);
    connect(m_voice, &QAbstractButton::clicked, this, [this] {
        if (m_actions.openVoiceCall)
            m_actions.openVoiceCall();
    });
    accountBar->addWidget(m_voice);
    m_help = new PlainButton(QStringLiteral("questionmark.circle"), QString(), this);
    m_help->setObjectName(QStringLiteral("helpButton"));
    m_help->setFocusPolicy(Qt::StrongFocus);
    m_help->setTextStyle(TextStyle::title3);
    m_help->setToolTip(QStringLiteral("帮助与使用说明"));
    m_help->setAccessibleName(QStringLiteral("帮助与使用说明"));
    connect(m_help, &QAbstractButton::clicked, this, [this] {
        if (m_actions.openSettings)
            m_actions.openSettings(SettingsSection::about);
    });
    accountBar->addWidget(m_help);
    layout->addLayout(accountBar);

    ConversationListModel &list = m_controller.conversationList();
    // Entering or leaving multi-select mode and changing the ticks both affect the bar, so both
    // signals lead to the same refresh.
    connect(&list, &ConversationListModel::isSelectingConversationsChanged, this,
            &SidebarFooter::refreshSelection);
    connect(&list, &ConversationListModel::selectedConversationIDsChanged, this,
            &SidebarFooter::refreshSelection);
    connect(&m_controller.capabilities(), &LocalCapabilities::capabilityStatusesChanged, this,
            &SidebarFooter::refreshCapabilities);
    // The signal reports changes by key; the filter keeps unrelated settings from rebuilding the
    // companion and reading its picture again.
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString &key) {
        if (key == AccountFooterMenu::showsPetKey)
            refreshPet();
    });
    // There may be no account controller; the bar then shows the fallback name and has no session
    // changes to follow.
    if (AccountSyncController *account = m_controller.accountController())
        connect(account, &AccountSyncController::sessionChanged, this,
                &SidebarFooter::refreshAccount);
    // The avatar is a finished pixmap and the button's red is applied from outside, so both are
    // renewed here. The status dot needs no renewal, as it asks for its colour when painting.
    connect(&Theme::shared(), &Theme::changed, this, [this] {
        refreshAccount();
        applyColorRole(m_bulkDelete, ColorRole::red);
        update();
    });
    applyColorRole(m_bulkDelete, ColorRole::red);
    // The signals above report later changes, so the first state has to be fetched here.
    refreshSelection();
    refreshCapabilities();
    refreshPet();
    refreshAccount();
}

SidebarFooter::~SidebarFooter()
{
    // Deletes the popover while the footer's members still exist. Left to the child clean-up in
    // QWidget's destructor, it would go after they had been destroyed.
    delete m_popover.data();
}

void SidebarFooter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), glass::fill(glass::Material::thin));
}

void SidebarFooter::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A column that goes away (the sign-in screen, a hidden sidebar) takes its popover with it.
    if (m_menuShown)
        emit accountMenuRequested(false);
}

// The bar is visible throughout multi-select mode but disabled until something is ticked: with 0
// ticks both buttons are greyed, with 3 they work. Disabling the parent covers the buttons and the
// count together.
void SidebarFooter::refreshSelection()
{
    const ConversationListModel &list = m_controller.conversationList();
    m_selectionBar->setVisible(list.isSelectingConversations());
    const qsizetype ticked = list.selectedConversationIDs().size();
    m_selectionBar->setEnabled(ticked > 0);
    m_selectionCount->setText(sidebarText::selectionCount(ticked));
}

void SidebarFooter::refreshCapabilities()
{
    const CapabilityReadiness readiness = m_controller.capabilities().overallCapabilityReadiness();
    const QString title = sidebarText::capabilityFooterTitle(readiness);
    m_capabilityTitle->setFullText(title);
    m_capabilityRow->setAccessibleName(title);
    m_spinner->setVisible(readiness == CapabilityReadiness::checking);
    m_statusDot->setVisible(readiness != CapabilityReadiness::checking);
    // The cast holds because the constructor put a StatusDot there. The readiness is copied into
    // the function while the theme is read when painting, so state and colours can change apart.
    // Readiness other than ready or checking gives orange.
    static_cast<StatusDot *>(m_statusDot)->setColor([readiness] {
        const ThemeColors &colors = Theme::shared().colors();
        return readiness == CapabilityReadiness::ready ? colors.green : colors.orange;
    });
}

// Starts from nothing each time: the present card is sent away first, then a new one is built if
// the setting is on and the picture can be read. Turning the setting off therefore stops after the
// first step.
void SidebarFooter::refreshPet()
{
    if (QWidget *leaving = m_pet.data()) {
        // Hidden first, so that the slot keeps its picture for the way out.
        leaving->hide();
        leaving->deleteLater();
        // Forgotten at once, although the object lives on until the event loop deletes it, so a
        // second refresh does not send it away again.
        m_pet = nullptr;
    }
    if (!AccountFooterMenu::showsPet(m_defaults))
        return;
    // Read afresh each time: a picture that went missing leaves the companion out, silently.
    const QPixmap mascot = loadMascot(m_actions.mascotPath ? m_actions.mascotPath() : QString(), 42,
                                      devicePixelRatioF());
    // An unset callback, an empty path and an unreadable file all arrive here as a null pixmap.
    if (mascot.isNull())
        return;
    // The pet companion's card: the accent colour at 0.08 behind it.
    auto *card = new RoundedFill(
            12, [] { return withAlpha(Theme::shared().accent(), 0.08); }, m_petSlot);
    card->setObjectName(QStringLiteral("petCompanion"));
    auto *layout = new QHBoxLayout(card);
    layout->setContentsMargins(7, 7, 7, 7);
    layout->setSpacing(8);
    auto *picture = new QLabel(card);
    picture->setFixedSize(42, 42);
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(mascot);
    layout->addWidget(picture);
    auto *names = new QVBoxLayout;
    names->setSpacing(1);
    auto *name = new QLabel(QStringLiteral("小Kip"), card);
    name->setFont(textStyle::font(TextStyle::caption, QFont::DemiBold));
    auto *line = new QLabel(QStringLiteral("正在陪你"), card);
    line->setFont(textStyle::font(TextStyle::caption2));
    line->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(name);
    names->addWidget(line);
    layout->addLayout(names);
    layout->addStretch(1);
    // The card enters the slot hidden and is shown afterwards, so the slot already holds it when
    // it appears.
    card->hide();
    m_petSlot->setContent(card);
    m_pet = card;
    card->show();
}

QString SidebarFooter::accountName() const
{
    const AccountSyncController *account = m_controller.accountController();
    // No controller and no signed-in session look the same to the user: the fallback name.
    if (!account || !account->session())
        return sidebarText::accountFallbackName;
    return account->session()->account.username;
}

void SidebarFooter::refreshAccount()
{
    const QString name = accountName();
    // The label may shorten a long name, so the full one is also given to screen readers.
    m_accountName->setFullText(name);
    m_accountButton->setAccessibleName(name);
    m_accountAvatar->setPixmap(SidebarHeader::appIcon(25, devicePixelRatioF(), 7));
}

// The answering half of accountMenuRequested. Repeating the present value does nothing, so a
// request that comes round twice neither rebuilds nor drops the popover again.
void SidebarFooter::setAccountMenuShown(bool shown)
{
    if (m_menuShown == shown)
        return;
    m_menuShown = shown;
    refreshPopover();
}

// Makes the popover match m_menuShown. When shown, it is built afresh, measured, placed, and then
// recorded before its event filter is installed; when not, it is let go. Nothing is built while
// one is already up or while the footer is not visible.
void SidebarFooter::refreshPopover()
{
    if (!m_menuShown) {
        if (m_popover) {
            QFrame *popover = m_popover;
            m_popover = nullptr;
            popover->hide();
            // Deletion waits for the event loop, since this can run inside the popover's own Hide
            // event or inside a callback of its menu.
            popover->deleteLater();
        }
        return;
    }
    if (m_popover || !isVisible())
        return;
    auto *popover = new PopoverFrame(this, Qt::Popup | Qt::FramelessWindowHint);
    popover->setObjectName(QStringLiteral("accountPopover"));
    // PopoverFrame paints a rounded panel; without this the corners outside its curve would not be
    // transparent.
    popover->setAttribute(Qt::WA_TranslucentBackground);
    // The press that closes the popover stops there: replayed to the account button, it would
    // open the popover again.
    popover->setAttribute(Qt::WA_NoMouseReplay);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    // The menu's entries call back into the footer, which asks for the menu to close as well as
    // doing what was chosen.
    auto *menu = new AccountFooterMenu(
            m_controller.accountController(), m_defaults,
            {.openConnections = [this] { openMenuSection(SettingsSection::connections); },
             .inviteFriend = [this] { copyInviteLink(); },
             .openSettings = [this] { openMenuSection(SettingsSection::general); }},
            popover);
    layout->addWidget(menu);
    // The position depends on the popover's height, so it takes its final size first.
    popover->adjustSize();
    // Above the account button, its arrow edge at the bottom.
    const QPoint anchor = m_accountButton->mapToGlobal(QPoint(0, 0));
    // Leaves a 6 px gap over the button: with the button's top at 900 and a popover 300 high, it
    // starts at 594 and ends at 894.
    QPoint at(anchor.x(), anchor.y() - popover->height() - 6);
    if (const QScreen *screen = m_accountButton->screen()) {
        const QRect area = screen->availableGeometry();
        // Keeps the popover on the screen sideways: with an area from 0 to 1919 and a width of
        // 260, x goes no further than 1659. The inner maximum covers a popover wider than the
        // area, where the upper bound would fall below the lower one, which std::clamp does not
        // allow.
        at.setX(std::clamp(at.x(), area.left(),
                           std::max(area.left(), area.right() - popover->width())));
        // A popover too tall for the room above the button starts at the top of the area and may
        // then reach down over the button.
        at.setY(std::max(at.y(), area.top()));
    }
    popover->move(at);
    // Recorded before the filter is installed and the popover shown, since eventFilter()
    // recognises it by this pointer.
    m_popover = popover;
    // Closed from outside (a click elsewhere, Escape): the flag follows, in eventFilter().
    popover->installEventFilter(this);
    popover->show();
    // Gives the menu the keyboard as soon as the popover is up.
    menu->setFocus(Qt::PopupFocusReason);
}

bool SidebarFooter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_popover && event->type() == QEvent::MouseButtonPress) {
        // A press outside the popover closes it and goes no further. On the account button it is
        // that button's press, which refreshes the devices whether it opens or closes the menu.
        const auto *press = static_cast<QMouseEvent *>(event);
        const QPoint global = press->globalPosition().toPoint();
        // A popup also receives presses made outside it. The point is turned into each widget's
        // own coordinates, so the two tests read: not on the popover, but on the account button.
        if (!m_popover->rect().contains(m_popover->mapFromGlobal(global))
            && m_accountButton->rect().contains(m_accountButton->mapFromGlobal(global)))
            refreshDevices();
    }
    // When the popover is closed from outside, m_menuShown is still true and the request brings it
    // into line. When refreshPopover() closes it, the flag is already false and nothing is sent.
    if (watched == m_popover && event->type() == QEvent::Hide && m_menuShown)
        emit accountMenuRequested(false);
    // The base filter returns false, so the watched events still reach the popover.
    return QWidget::eventFilter(watched, event);
}

void SidebarFooter::refreshDevices()
{
    // On every press, opening or closing: the menu's phone count comes from this list.
    if (AccountSyncController *account = m_controller.accountController())
        account->refreshDevices();
}

void SidebarFooter::openMenuSection(SettingsSection section)
{
    // The request comes first so that the popover can be gone before settings opens. The menu that
    // made this call survives it, because refreshPopover() defers the deletion.
    emit accountMenuRequested(false);
    if (m_actions.openSettings)
        m_actions.openSettings(section);
}

void SidebarFooter::copyInviteLink()
{
    if (m_actions.copyText)
        m_actions.copyText(sidebarText::inviteText());
    // The menu is asked to close even when no clipboard callback was given.
    emit accountMenuRequested(false);
}

} // namespace nimbra
