/*
 * Builds the account menu and paints its rows. Clicks go out through the owner's actions, the
 * account or the user defaults, and what the menu shows comes back through their change signals
 * into refreshPhones and refreshPet, so the widgets hold no state of their own to keep in step. A
 * row reads its colours from the theme on each paint, and contentRect gives both the area it
 * paints its content in and the area that takes clicks.
 */
#include "sidebar/ui/AccountFooterMenu.h"

#include "account/AccountSyncController.h"
#include "design/Hairline.h"
#include "design/SymbolGlyph.h"
#include "design/SwitchToggle.h"
#include "design/SymbolIcons.h"
#include "design/Theme.h"
#include "platform/UserDefaults.h"
#include "sidebar/SidebarTexts.h"
#include "sidebar/ui/SidebarParts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr int symbolColumn = 20;
constexpr int itemSpacing = 12;

QFont menuFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

// A row

AccountMenuRow::AccountMenuRow(const QString &symbol, const QString &text, bool destructive,
                               QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol), m_destructive(destructive)
{
    setText(text);
    setFont(menuFont());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The colours are looked up while painting, so a repaint is enough to take on a new theme.
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void AccountMenuRow::setDetail(const QString &detail)
{
    if (m_detail == detail)
        return;
    m_detail = detail;
    // The detail is painted by hand, so a screen reader learns of it only through this
    // description.
    setAccessibleDescription(detail);
    update();
}

QSize AccountMenuRow::sizeHint() const
{
    // The menu's width less its 8 px margins on both sides: 320 - 16 = 304.
    return {AccountFooterMenu::menuWidth - 16, rowHeight};
}

QRect AccountMenuRow::contentRect() const
{
    // The band is as high as the taller of text and symbol column. With a font 17 px high it is
    // 20, so in a 44 px row it starts at y = 12, and a 304 px wide row leaves 276 px between the
    // insets.
    const int band = std::max(QFontMetrics(font()).height(), symbolColumn);
    return {sideInset, (height() - band) / 2, width() - 2 * sideInset, band};
}

bool AccountMenuRow::hitButton(const QPoint &pos) const
{
    // QAbstractButton asks this for mouse input only; the keyboard still activates the row
    // wherever the pointer is.
    return contentRect().contains(pos);
}

void AccountMenuRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &colors = Theme::shared().colors();
    // Set before anything is drawn, so that the symbol, the detail and the text all fade while the
    // row is pressed.
    if (isDown())
        painter.setOpacity(0.55);
    const QRect content = contentRect();
    const QColor color = m_destructive ? colors.red : colors.primaryLabel;
    const QFontMetrics metrics(font());
    const int glyph = metrics.height();
    // Centres the symbol in its column: a 16 px glyph starts (20 - 16) / 2 = 2 px in, so the texts
    // of all rows line up whatever the glyph's size.
    painter.drawPixmap(content.left() + (symbolColumn - glyph) / 2,
                       content.center().y() - glyph / 2 + 1,
                       SymbolIcons::pixmap(m_symbol, glyph, color, devicePixelRatioF()));
    int textLeft = content.left() + symbolColumn + itemSpacing;
    int textRight = content.right();
    if (!m_detail.isEmpty()) {
        const int detailWidth = metrics.horizontalAdvance(m_detail);
        painter.setPen(colors.secondaryLabel);
        // QRect::right() is the last pixel inside the rectangle, so the extra pixel of width makes
        // the detail end exactly at the content's right edge.
        painter.drawText(QRect(content.right() - detailWidth, content.top(), detailWidth + 1,
                               content.height()),
                         Qt::AlignRight | Qt::AlignVCenter, m_detail);
        // The text gives way to the detail: a 40 px detail takes 52 px with the spacing, and the
        // text is elided in what remains.
        textRight -= detailWidth + itemSpacing;
    }
    painter.setPen(color);
    painter.drawText(QRect(textLeft, content.top(), textRight - textLeft, content.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(text(), Qt::ElideRight, textRight - textLeft));
    if (hasFocus()) {
        QColor ring = Theme::shared().accent();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        // Inset by 2 px so that the 1.5 px stroke is not cut off at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
    }
}

// The menu

bool AccountFooterMenu::showsPet(const UserDefaults &defaults)
{
    const QVariant value = defaults.value(showsPetKey);
    return value.isValid() && value.toBool();
}

AccountFooterMenu::AccountFooterMenu(AccountSyncController *account, UserDefaults &defaults,
                                     Actions actions, QWidget *parent)
    : QWidget(parent), m_account(account), m_defaults(defaults), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("accountMenu"));
    setFixedWidth(menuWidth);
    // Set before the pet row is built, which takes its glyph size and label font from font().
    setFont(menuFont());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(0);

    m_phones = new AccountMenuRow(QStringLiteral("iphone.and.arrow.forward"),
                                  QStringLiteral("连接手机"), false, this);
    m_phones->setObjectName(QStringLiteral("connectPhoneRow"));
    connect(m_phones, &QAbstractButton::clicked, this, [this] {
        // An owner may leave an action empty, and calling an empty std::function throws.
        if (m_actions.openConnections)
            m_actions.openConnections();
    });
    layout->addWidget(m_phones);

    // The pet row: the geometry of a row, with a switch at its end instead of a button.
    auto *pet = new QWidget(this);
    pet->setFixedHeight(AccountMenuRow::rowHeight);
    auto *petLayout = new QHBoxLayout(pet);
    petLayout->setContentsMargins(AccountMenuRow::sideInset, 0, AccountMenuRow::sideInset, 0);
    petLayout->setSpacing(itemSpacing);
    auto *petSymbol = new SymbolGlyph(
            QStringLiteral("face.smiling"), QFontMetrics(font()).height(),
            [] { return Theme::shared().colors().primaryLabel; }, pet);
    // A fixed column around the glyph, as paintEvent leaves in the other rows, so that this label
    // starts at the same x as theirs.
    auto *petColumn = new QWidget(pet);
    petColumn->setFixedWidth(symbolColumn);
    auto *petColumnLayout = new QHBoxLayout(petColumn);
    petColumnLayout->setContentsMargins(0, 0, 0, 0);
    petColumnLayout->addWidget(petSymbol, 0, Qt::AlignCenter);
    petLayout->addWidget(petColumn);
    auto *petText = new QLabel(QStringLiteral("显示宠物"), pet);
    petText->setFont(font());
    petLayout->addWidget(petText);
    petLayout->addStretch(1);
    m_petSwitch = new SwitchToggle(pet);
    m_petSwitch->setObjectName(QStringLiteral("petSwitch"));
    m_petSwitch->setAccessibleName(QStringLiteral("显示宠物"));
    // clicked comes from the user only. refreshPet's setChecked would emit toggled but not
    // clicked, so a change read from the defaults is not written back to them.
    connect(m_petSwitch, &QAbstractButton::clicked, this,
            [this](bool on) { m_defaults.setValue(showsPetKey, on); });
    petLayout->addWidget(m_petSwitch);
    layout->addWidget(pet);

    auto *invite = new AccountMenuRow(QStringLiteral("paperplane"), QStringLiteral("邀请好友"),
                                      false, this);
    invite->setObjectName(QStringLiteral("inviteRow"));
    connect(invite, &QAbstractButton::clicked, this, [this] {
        if (m_actions.inviteFriend)
            m_actions.inviteFriend();
    });
    layout->addWidget(invite);

    layout->addSpacing(5);
    layout->addWidget(new Hairline(this));
    layout->addSpacing(5);

    auto *settings
            = new AccountMenuRow(QStringLiteral("gearshape"), QStringLiteral("设置"), false, this);
    settings->setObjectName(QStringLiteral("settingsRow"));
    // This is display text alone; the row binds no key.
    settings->setDetail(QStringLiteral("Ctrl+,"));
    connect(settings, &QAbstractButton::clicked, this, [this] {
        if (m_actions.openSettings)
            m_actions.openSettings();
    });
    layout->addWidget(settings);

    auto *signOut = new AccountMenuRow(QStringLiteral("rectangle.portrait.and.arrow.right"),
                                       QStringLiteral("退出登录"), true, this);
    signOut->setObjectName(QStringLiteral("signOutRow"));
    connect(signOut, &QAbstractButton::clicked, this, [this] {
        // No confirmation and no progress: the account clears its state when the hub answered
        // (or failed to), and the count below follows.
        if (m_account)
            m_account->signOut();
    });
    layout->addWidget(signOut);

    // Without an account nothing is connected and the phone count stays at zero, shown as "未连接".
    if (m_account) {
        connect(m_account, &AccountSyncController::devicesChanged, this,
                &AccountFooterMenu::refreshPhones);
        connect(m_account, &AccountSyncController::sessionChanged, this,
                &AccountFooterMenu::refreshPhones);
    }
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString &key) {
        if (key == showsPetKey)
            refreshPet();
    });
    // The signals report later changes only, so the first values are read here, once both widgets
    // exist.
    refreshPhones();
    refreshPet();
}

void AccountFooterMenu::refreshPhones()
{
    // m_account turns null when the account object is destroyed, and the row then counts zero
    // phones.
    m_phones->setDetail(sidebarText::phoneCount(m_account ? m_account->iPhones().size() : 0));
}

void AccountFooterMenu::refreshPet()
{
    m_petSwitch->setChecked(showsPet(m_defaults));
}

} // namespace nimbra
