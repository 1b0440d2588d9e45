/*
 * Builds the card's widgets once and from then on only shows, hides and relabels them. A
 * controller signal, or the end of construction, runs refresh(), which re-reads the controller and
 * picks the step; the hub and pairing buttons just call the controller and leave the widgets to
 * the next signal. The sign-in button instead raises a flag in the authentication state, which
 * followPresentation() answers by opening a sheet, and closing that sheet lowers the flag. Colours
 * take a separate path through refreshColors() and paintEvent(), driven by theme and accessibility
 * changes.
 */
#include "account/ui/AccountQuickStartView.h"

#include "account/AccountSyncController.h"
#include "account/ui/AccountAuthenticationState.h"
#include "account/ui/AccountErrorLabel.h"
#include "design/AccessibilitySettings.h"
#include "design/ActivityIndicator.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// Used in full for the fill and less half a pixel, so 17.5, for the border that runs just inside
// it.
constexpr qreal cornerRadius = 18;

// The text format stays at the label's default, which is enough for the fixed texts passed here;
// labels filled from the controller set plain text themselves. No colour is set either, so a new
// caption needs a place in one of the lists in refreshColors().
QLabel *captionLabel(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(textStyle::font(TextStyle::caption));
    label->setWordWrap(true);
    return label;
}

// The text starts empty and is set by the builder, or by refresh() for the hub button. With both
// default flags off, Return in a surrounding dialog does not press the button.
GlassButton *stepButton(const QString &name, QWidget *parent)
{
    auto *button = new GlassButton(QString(), true, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

// The returned widget always carries a QHBoxLayout, which is what lets callers cast layout() back
// to that type. Being a widget and not a bare layout, the row can be hidden as a whole.
QWidget *row(QWidget *parent, int spacing = 6)
{
    auto *widget = new QWidget(parent);
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

// Ultra-thin material: lighter than the thin one, so the background shows through.
QColor ultraThinFill()
{
    if (AccessibilitySettings::shared().reduceTransparency())
        return Theme::shared().colors().controlBackground;
    QColor fill = Theme::shared().colors().thinMaterial;
    // Scales the theme's own alpha instead of setting a fixed one, so an alpha of 0.8 would become
    // 0.6.
    fill.setAlphaF(fill.alphaF() * 0.75f);
    return fill;
}

} // namespace

// The controller may be null and is not owned: m_account is a QPointer that turns null when the
// controller is destroyed, hence the checks before use. The sync action is kept because each
// presentation hands it to a new sheet. The authentication state is a child of the card, so it
// outlasts any single sheet.
AccountQuickStartView::AccountQuickStartView(AccountSyncController *account,
                                             AccountSyncAction syncAction, QWidget *parent)
    : QWidget(parent),
      m_account(account),
      m_syncAction(std::move(syncAction)),
      m_authentication(new AccountAuthenticationState(this))
{
    setObjectName(QStringLiteral("accountQuickStartView"));

    // Must be in place before the builders run, since each of them appends to layout().
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);

    // The order of these calls is the order from top to bottom. The error line is added last and
    // so stays below whichever step shows.
    buildHeader();
    buildHubStep();
    buildSignInStep();
    buildPairingStep();
    m_error = new AccountErrorLabel(this);
    m_error->setObjectName(QStringLiteral("errorLine"));
    layout->addWidget(m_error);

    if (m_account) {
        // The generic lambda accepts signals of different signatures and the inner one drops their
        // arguments. That loses nothing, because refresh() reads the whole state again whichever
        // signal came.
        const auto refreshOn
                = [this](auto signal) { connect(m_account, signal, this, [this] { refresh(); }); };
        refreshOn(&AccountSyncController::sessionChanged);
        refreshOn(&AccountSyncController::serviceStateChanged);
        refreshOn(&AccountSyncController::accountHubInstallStatusChanged);
        refreshOn(&AccountSyncController::isWorkingChanged);
        refreshOn(&AccountSyncController::pairingCodeChanged);
        refreshOn(&AccountSyncController::errorMessageChanged);
    }
    // The flag opens the sheet, not the button itself, so code that reaches the state through
    // authentication() can present it the same way.
    connect(m_authentication, &AccountAuthenticationState::isPresentedChanged, this,
            [this] { followPresentation(); });
    connect(&Theme::shared(), &Theme::changed, this, [this] { refreshColors(); });
    // Reduced transparency only affects the fill chosen in paintEvent(), so a repaint is enough.
    // qOverload picks the update() without arguments.
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));

    // Both dereference widgets made by the builders, so they can run only after all of those
    // exist.
    refresh();
    refreshColors();
}

AccountQuickStartView::~AccountQuickStartView()
{
    // An open sheet goes with the card, before the state it observes.
    if (m_sheet) {
        // Without the disconnect, a finished signal raised during the deletion would run the
        // handler from followPresentation() on a card that is being torn down. Deleting here also
        // happens while the card's members still exist, which is no longer so when the base class
        // deletes its children.
        disconnect(m_sheet, nullptr, this, nullptr);
        delete m_sheet;
    }
}

void AccountQuickStartView::buildHeader()
{
    const QFont title2 = textStyle::font(TextStyle::title2);
    // QFontInfo resolves the size in pixels even for a font set in points, where
    // QFont::pixelSize() gives -1. The colour is passed as a function so that the accent can be
    // read again after a theme change. The symbol name stays empty until refresh() sets it.
    m_headerSymbol = new SymbolGlyph(
            QString(), QFontInfo(title2).pixelSize(), [] { return Theme::shared().accent(); },
            this);
    m_headerSymbol->setObjectName(QStringLiteral("headerSymbol"));

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    m_title->setFont(textStyle::font(TextStyle::headline));
    m_subtitle
            = captionLabel(QStringLiteral("聊天只在这台电脑与同一可信局域网中的已配对设备间同步。"),
                           QStringLiteral("subtitleLabel"), this);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(m_headerSymbol, 0, Qt::AlignVCenter);
    header->addLayout(texts, 1);
    // QLayout has no addLayout(), hence the cast; it holds because the constructor installs a
    // QVBoxLayout.
    static_cast<QVBoxLayout *>(layout())->addLayout(header);
}

void AccountQuickStartView::buildHubStep()
{
    m_hubStep = new QWidget(this);
    m_hubStep->setObjectName(QStringLiteral("hubStep"));
    auto *stack = new QVBoxLayout(m_hubStep);
    stack->setContentsMargins(0, 0, 0, 0);

    // While installing or starting: a spinner with its label, and no action.
    m_hubProgress = row(m_hubStep);
    m_hubProgress->setObjectName(QStringLiteral("hubProgress"));
    m_hubProgressLabel = new QLabel(m_hubProgress);
    m_hubProgressLabel->setObjectName(QStringLiteral("hubProgressLabel"));
    m_hubProgressLabel->setTextFormat(Qt::PlainText); // the installer's own lines
    m_hubProgressLabel->setWordWrap(true);
    m_hubProgress->layout()->addWidget(
            new ActivityIndicator(ActivityIndicator::Size::regular, m_hubProgress));
    // The cast gives access to the stretch argument, which QLayout::addWidget() lacks. The label
    // takes all the remaining width because installer lines can be long.
    static_cast<QHBoxLayout *>(m_hubProgress->layout())->addWidget(m_hubProgressLabel, 1);

    m_hubActions = row(m_hubStep);
    m_hubActions->setObjectName(QStringLiteral("hubActions"));
    m_hubButton = stepButton(QStringLiteral("hubButton"), m_hubActions);
    connect(m_hubButton, &QAbstractButton::clicked, this, [this] { pressHubButton(); });
    m_hubNote = captionLabel(QStringLiteral("无需下载聊天或生图大模型"), QStringLiteral("hubNote"),
                             m_hubActions);
    // captionLabel() turns wrapping on, but next to a button and a stretch a wrapping label could
    // be squeezed into several short lines.
    m_hubNote->setWordWrap(false);
    auto *actions = static_cast<QHBoxLayout *>(m_hubActions->layout());
    actions->addWidget(m_hubButton);
    actions->addWidget(m_hubNote);
    actions->addStretch();

    // The two rows share one place: refresh() sets their visibility from opposite conditions, so
    // exactly one of them shows.
    stack->addWidget(m_hubProgress);
    stack->addWidget(m_hubActions);
    layout()->addWidget(m_hubStep);
}

void AccountQuickStartView::buildSignInStep()
{
    m_signInStep = new QWidget(this);
    m_signInStep->setObjectName(QStringLiteral("signInStep"));
    auto *stack = new QVBoxLayout(m_signInStep);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    m_signInButton = stepButton(QStringLiteral("signInButton"), m_signInStep);
    m_signInButton->setText(QStringLiteral("登录 Nimbra"));
    m_signInButton->setSymbol(QStringLiteral("person.crop.circle"));
    // Only presents the sheet, in whatever mode it was last shown.
    connect(m_signInButton, &QAbstractButton::clicked, this,
            [this] { m_authentication->setIsPresented(true); });
    // The trailing stretch keeps the button at its own width at the leading edge.
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(m_signInButton);
    buttonRow->addStretch();
    m_signInNote = captionLabel(QStringLiteral("登录后可同步聊天、生成 8 位配对码并连接 iPhone。"),
                                QStringLiteral("signInNote"), m_signInStep);
    stack->addLayout(buttonRow);
    stack->addWidget(m_signInNote);
    layout()->addWidget(m_signInStep);
}

void AccountQuickStartView::buildPairingStep()
{
    m_pairingStep = new QWidget(this);
    m_pairingStep->setObjectName(QStringLiteral("pairingStep"));
    auto *stack = new QVBoxLayout(m_pairingStep);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    m_pairingButton = stepButton(QStringLiteral("pairingButton"), m_pairingStep);
    m_pairingButton->setText(QStringLiteral("生成 8 位一次性配对码"));
    m_pairingButton->setSymbol(QStringLiteral("link.badge.plus"));
    // No code is taken from this call; refresh() reads it from the controller when a signal
    // arrives.
    connect(m_pairingButton, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->createPairingCode();
    });
    m_pairingSpinner = new ActivityIndicator(ActivityIndicator::Size::small, m_pairingStep);
    m_pairingSpinner->setObjectName(QStringLiteral("pairingSpinner"));
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(m_pairingButton);
    buttonRow->addWidget(m_pairingSpinner);
    buttonRow->addStretch();

    // The code as the service issued it, selectable so that it can be copied.
    m_codeRow = row(m_pairingStep, 14);
    // refresh() hides the row as a whole while there is no code, so the hint and the note do not
    // stand beside an empty label.
    m_codeRow->setObjectName(QStringLiteral("codeRow"));
    m_code = new QLabel(m_codeRow);
    m_code->setObjectName(QStringLiteral("pairingCodeLabel"));
    m_code->setTextFormat(Qt::PlainText);
    QFont codeFont = textStyle::monospaced(TextStyle::title);
    codeFont.setBold(true);
    m_code->setFont(codeFont);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_codeHint = captionLabel(QStringLiteral("在 iPhone 输入电脑地址和此配对码"),
                              QStringLiteral("pairingHint"), m_codeRow);
    m_codeNote = captionLabel(QStringLiteral("短时有效且仅可使用一次"),
                              QStringLiteral("pairingNote"), m_codeRow);
    m_codeHint->setWordWrap(false);
    m_codeNote->setWordWrap(false);
    auto *codeTexts = new QVBoxLayout;
    codeTexts->setSpacing(2);
    codeTexts->addWidget(m_codeHint);
    codeTexts->addWidget(m_codeNote);
    auto *codeLayout = static_cast<QHBoxLayout *>(m_codeRow->layout());
    codeLayout->addWidget(m_code);
    codeLayout->addLayout(codeTexts);
    codeLayout->addStretch();

    // This computer's address on the local network, as the controller reads it.
    m_addressLabel = new QLabel(QStringLiteral("电脑地址"), m_pairingStep);
    m_addressLabel->setObjectName(QStringLiteral("addressLabel"));
    m_address = new QLabel(m_pairingStep);
    m_address->setObjectName(QStringLiteral("addressValue"));
    m_address->setTextFormat(Qt::PlainText);
    m_address->setFont(textStyle::monospaced(TextStyle::caption));
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto *addressRow = new QHBoxLayout;
    addressRow->addWidget(m_addressLabel);
    addressRow->addStretch();
    addressRow->addWidget(m_address);

    stack->addLayout(buttonRow);
    stack->addWidget(m_codeRow);
    stack->addLayout(addressRow);
    layout()->addWidget(m_pairingStep);
}

void AccountQuickStartView::showEvent(QShowEvent *event)
{
    // No widget is updated here: whatever the status request finds reaches them through the
    // controller's signals.
    QWidget::showEvent(event);
    // Each time it comes on screen, not when its window is merely restored.
    if (!event->spontaneous() && m_account)
        m_account->refreshAccountHubStatus();
}

void AccountQuickStartView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect());
    painter.fillPath(glass::roundedRect(card, cornerRadius), ultraThinFill());
    QColor border(Qt::white);
    border.setAlphaF(0.22f);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    // A stroke lies half on each side of its path, so the path is inset by half the pen's width.
    // On a card 300 pixels wide it runs from 0.5 to 299.5, and the line covers 0 to 1 and 299 to
    // 300 without being clipped at the widget's edge.
    painter.drawPath(glass::roundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5));
}

void AccountQuickStartView::pressHubButton()
{
    if (!m_account)
        return;
    // Whatever the label says, the project's presence at the moment of the press decides.
    if (m_account->isAccountHubInstalled())
        m_account->startAccountHub();
    else
        m_account->installAccountHub();
}

void AccountQuickStartView::followPresentation()
{
    // The signal comes when the flag falls as well as when it rises, and only the rise matters
    // here. The test of m_sheet keeps a second sheet from opening over the first.
    if (!m_authentication->isPresented() || m_sheet)
        return;
    m_sheet = new AccountAuthenticationSheet(m_account, m_authentication, m_syncAction, this);
    // However it closes, the flag follows, and the next presentation builds a fresh sheet.
    connect(m_sheet, &QDialog::finished, this, [this] {
        // The order matters. m_sheet is cleared before the flag falls, so anything reacting to the
        // flag already finds no sheet and may present a new one. The sheet goes through
        // deleteLater() because its own signal is still being delivered.
        AccountAuthenticationSheet *closed = m_sheet;
        m_sheet = nullptr;
        m_authentication->setIsPresented(false);
        if (closed)
            closed->deleteLater();
    });
    // open() returns at once, unlike exec(), so the result of the sheet is handled in the lambda
    // above and not after this line.
    m_sheet->open();
}

// Only reads the controller and writes the widgets, without starting any operation, so it may run
// any number of times and from any of the signals.
void AccountQuickStartView::refresh()
{
    if (!m_account)
        return;
    const AccountSyncController &account = *m_account;
    const bool signedIn = account.isSignedIn();
    const bool hubRunning = account.isHubRunning();

    if (signedIn)
        m_title->setText(QStringLiteral("连接你的 iPhone"));
    else if (hubRunning)
        m_title->setText(QStringLiteral("设置本机所有者密码"));
    else
        m_title->setText(QStringLiteral("开启跨设备聊天"));
    m_headerSymbol->setSymbol(signedIn ? QStringLiteral("person.crop.circle.badge.checkmark")
                                       : QStringLiteral("iphone.and.arrow.forward"));

    // The service is tested first here, the sign-in first in the title.
    m_step = !hubRunning ? Step::hubPreparation
                         : (!signedIn ? Step::ownerLogin : Step::phonePairing);
    // Exactly one step shows. A stopped service gives hubPreparation even when someone is signed
    // in, under the title about connecting the phone; a running one gives ownerLogin without a
    // session and phonePairing with one.
    m_hubStep->setVisible(m_step == Step::hubPreparation);
    m_signInStep->setVisible(m_step == Step::ownerLogin);
    m_pairingStep->setVisible(m_step == Step::phonePairing);

    // Hub step.
    const bool installing = account.isInstallingAccountHub();
    const bool starting = account.isHubStarting();
    m_hubProgress->setVisible(installing || starting);
    m_hubActions->setVisible(!installing && !starting);
    // Installing wins if both flags hold, and a fixed text fills in until the installer reports a
    // line. With neither flag the old text stays, unseen, because the progress row is hidden.
    if (installing) {
        const QString status = account.accountHubInstallStatus();
        m_hubProgressLabel->setText(status.isEmpty() ? QStringLiteral("正在安装轻量账户服务…")
                                                     : status);
    } else if (starting) {
        m_hubProgressLabel->setText(QStringLiteral("账户服务正在启动…"));
    }
    // Set even while the actions row is hidden, so the button is right when the row comes back.
    const bool installed = account.isAccountHubInstalled();
    m_hubButton->setText(installed ? QStringLiteral("启动账户服务")
                                   : QStringLiteral("安装账户服务"));
    m_hubButton->setSymbol(installed ? QStringLiteral("play.fill")
                                     : QStringLiteral("arrow.down.circle"));

    // Pairing step.
    if (m_step == Step::phonePairing) {
        // While the controller is working the button is off, so a second press cannot ask for
        // another code.
        m_pairingButton->setEnabled(!account.isWorking());
        m_pairingSpinner->setVisible(account.isWorking());
        const std::optional<PairingCode> &code = account.pairingCode();
        m_codeRow->setVisible(code.has_value());
        // Emptied as well as hidden when there is no code, so a withdrawn one does not remain in
        // the label while this step shows.
        m_code->setText(code ? code->code : QString());
        m_address->setText(account.lanHubURL());
    }

    // Stands outside the step branches, so an error shows whichever step is current; an absent
    // message hides the line.
    m_error->setMessage(account.errorMessage());
}

// The labels hold explicit palettes, which do not follow the theme by themselves, so each theme
// change assigns them again. The error line and the header symbol are left out because they have
// their own colour sources.
void AccountQuickStartView::refreshColors()
{
    const ThemeColors &colors = Theme::shared().colors();
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, colors.secondaryLabel);
    for (QLabel *label : {m_subtitle, m_hubNote, m_signInNote, m_codeNote})
        label->setPalette(secondary);
    QPalette primary = palette();
    primary.setColor(QPalette::WindowText, colors.primaryLabel);
    for (QLabel *label :
         {m_title, m_hubProgressLabel, m_codeHint, m_code, m_addressLabel, m_address})
        label->setPalette(primary);
    // paintEvent() takes the fill from the theme, so the card itself needs a repaint too.
    update();
}

} // namespace nimbra
