/*
 * Builds the owner's sign-in and registration dialog and keeps it in step with two outside
 * objects: the controller, which holds the password draft, working flag and error message, and the
 * state, which holds mode, confirmation, local error and presentation flag. Edits and clicks write
 * to those objects, and their change signals call the refresh methods that update the widgets.
 * Submitting checks the input, then hands the controller a callback that runs the sync action and
 * clears the flag. Either object may go away first, so both are held by QPointer and tested before
 * use.
 */
#include "account/ui/AccountAuthenticationSheet.h"

#include "account/AccountSyncController.h"
#include "account/ui/AccountAuthenticationState.h"
#include "account/ui/AccountErrorLabel.h"
#include "design/ActivityIndicator.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/PlainButton.h"
#include "design/SheetWindow.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "platform/Text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbra {

namespace {

// Counted in graphemes by submit() and refreshSubmit(). The password placeholder and the local
// error text spell out the same 6, so they have to change with it.
constexpr int minimumPasswordLength = 6;

// The mode's symbol on an 82 x 82 circle of thin material.
class HeaderBadge : public QWidget {
public:
    // Takes over the symbol, which the sheet creates without a parent. The fill is looked up at
    // paint time, so a theme change needs nothing more than a repaint.
    explicit HeaderBadge(SymbolGlyph *symbol, QWidget *parent) : QWidget(parent)
    {
        setFixedSize(82, 82);
        symbol->setParent(this);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(symbol, 0, Qt::AlignCenter);
        connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glass::fill(glass::Material::thin));
        painter.drawEllipse(QRectF(rect()));
    }
};

QLineEdit *passwordField(const QString &placeholder, const QString &name, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setPlaceholderText(placeholder);
    // The placeholder goes once something is typed; the name stays.
    field->setAccessibleName(placeholder);
    field->setEchoMode(QLineEdit::Password);
    field->setClearButtonEnabled(false);
    field->setMinimumHeight(28);
    return field;
}

} // namespace

// Owns neither the controller nor the state. Either may be null: its connections are then skipped,
// and the refresh methods fall back to an empty draft, the login form and no error.
AccountAuthenticationSheet::AccountAuthenticationSheet(AccountSyncController *account,
                                                       AccountAuthenticationState *state,
                                                       AccountSyncAction syncAction,
                                                       QWidget *parent)
    : QDialog(parent, sheetWindowFlags),
      m_account(account),
      m_state(state),
      m_syncAction(std::move(syncAction))
{
    setObjectName(QStringLiteral("accountAuthenticationSheet"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_WindowPropagation);
    setSizeGripEnabled(false);

    // Close row.
    auto *close = new PlainButton(QStringLiteral("xmark"), QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setTone(PlainButton::Tone::primary);
    close->setTextStyle(TextStyle::body);
    // Only clears the flag. The dialog itself closes when isPresentedChanged reaches
    // followPresentation().
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (m_state)
            m_state->setIsPresented(false);
    });
    auto *closeRow = new QHBoxLayout;
    closeRow->setContentsMargins(20, 20, 20, 20);
    closeRow->addStretch();
    closeRow->addWidget(close);

    // 1. Header symbol.
    m_symbol = new SymbolGlyph(QString(), qMin(SymbolGlyph::pixelSizeForPoints(52), 64),
                               [] { return Theme::shared().accent(); });
    m_symbol->setObjectName(QStringLiteral("headerSymbol"));
    auto *badge = new HeaderBadge(m_symbol, this);

    // 2. Titles.
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    m_title->setFont(textStyle::font(TextStyle::largeTitle, QFont::Bold));
    m_title->setAlignment(Qt::AlignCenter);
    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("subtitleLabel"));
    m_subtitle->setFont(textStyle::font(TextStyle::body));
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);

    // 3. Fields.
    m_password = passwordField(QStringLiteral("密码（至少 6 位）"), QStringLiteral("passwordField"),
                               this);
    m_confirmation = passwordField(QStringLiteral("再次输入密码"),
                                   QStringLiteral("confirmationField"), this);
    // textEdited fires for the user's input but not for setText(), so refreshPassword() can write
    // the field without sending the text back to the controller.
    connect(m_password, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_account)
            m_account->setPasswordDraft(text);
    });
    connect(m_confirmation, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_state)
            m_state->setConfirmation(text);
    });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { submit(); });
    connect(m_confirmation, &QLineEdit::returnPressed, this, [this] { submit(); });
    auto *fields = new QVBoxLayout;
    fields->setSpacing(12);
    fields->addWidget(m_password);
    fields->addWidget(m_confirmation);

    // 4. Error row.
    m_error = new AccountErrorLabel(this);
    m_error->setObjectName(QStringLiteral("errorRow"));

    // 5. Submit button, with the spinner at its leading end while the controller works.
    m_submit = new GlassButton(QString(), true, this);
    m_submit->setObjectName(QStringLiteral("submitButton"));
    m_submit->setFont(textStyle::font(TextStyle::body, QFont::Medium));
    m_submit->setMinimumHeight(34);
    // Push buttons in a QDialog are auto-default unless told otherwise. Return in a field would
    // then click this button as well as emit returnPressed, calling submit() twice.
    m_submit->setAutoDefault(false);
    m_submit->setDefault(false);
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, m_submit);
    m_spinner->setObjectName(QStringLiteral("submitSpinner"));
    auto *submitContent = new QHBoxLayout(m_submit);
    submitContent->setContentsMargins(12, 0, 12, 0);
    submitContent->addWidget(m_spinner, 0, Qt::AlignVCenter);
    submitContent->addStretch();
    connect(m_submit, &QAbstractButton::clicked, this, [this] { submit(); });

    // 6. Mode switch.
    m_switch = new PlainButton(QString(), QString(), this);
    m_switch->setObjectName(QStringLiteral("modeSwitchButton"));
    m_switch->setTone(PlainButton::Tone::accent);
    m_switch->setTextStyle(TextStyle::body);
    connect(m_switch, &QAbstractButton::clicked, this, [this] { switchMode(); });

    // 7. Notice.
    m_notice = new QLabel(
            QStringLiteral("账户资料保存在 Nimbra 本地数据库；密码凭证只保存在系统密钥环。"), this);
    m_notice->setObjectName(QStringLiteral("noticeLabel"));
    m_notice->setFont(textStyle::font(TextStyle::caption));
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setWordWrap(true);

    auto *form = new QVBoxLayout;
    form->setContentsMargins(46, 0, 46, 42);
    form->setSpacing(22);
    form->addWidget(badge, 0, Qt::AlignHCenter);
    form->addLayout(titles);
    form->addLayout(fields);
    form->addWidget(m_error);
    form->addWidget(m_submit);
    form->addWidget(m_switch, 0, Qt::AlignHCenter);
    form->addWidget(m_notice);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // This stretch and the one at the end share the spare height, so the content stays vertically
    // centred when the mode's minimum is more than it needs.
    layout->addStretch();
    layout->addLayout(closeRow);
    layout->addLayout(form);
    layout->addStretch();

    if (m_account) {
        // The draft feeds both the field's text and the length test behind the submit button, so
        // both are refreshed.
        connect(m_account, &AccountSyncController::passwordDraftChanged, this, [this] {
            refreshPassword();
            refreshSubmit();
        });
        connect(m_account, &AccountSyncController::isWorkingChanged, this,
                [this] { refreshSubmit(); });
        connect(m_account, &AccountSyncController::errorMessageChanged, this,
                [this] { refreshError(); });
    }
    if (m_state) {
        connect(m_state, &AccountAuthenticationState::modeChanged, this, [this] { refreshMode(); });
        connect(m_state, &AccountAuthenticationState::confirmationChanged, this,
                [this] { refreshConfirmation(); });
        connect(m_state, &AccountAuthenticationState::localErrorChanged, this,
                [this] { refreshError(); });
        connect(m_state, &AccountAuthenticationState::isPresentedChanged, this,
                [this] { followPresentation(); });
    }
    connect(&Theme::shared(), &Theme::changed, this, [this] { refreshColors(); });

    // Signals report later changes only, so the current values are loaded here once. This has to
    // come after the widgets and the top layout are in place, because refreshMode() and
    // refreshError() also measure that layout through refreshSize().
    refreshMode();
    refreshPassword();
    refreshConfirmation();
    refreshError();
    refreshSubmit();
    refreshColors();
    m_password->setFocus(Qt::OtherFocusReason);
}

AccountAuthenticationSheet::~AccountAuthenticationSheet() = default;

// While the flag is set, clearing it leads to followPresentation(), which closes with done() and
// so does not come back here. With the flag already false, or the state gone, no signal would
// follow, so the base class closes the dialog directly.
void AccountAuthenticationSheet::reject()
{
    if (m_state && m_state->isPresented())
        m_state->setIsPresented(false); // closes through followPresentation()
    else
        QDialog::reject();
}

// Handles closing only: a flag that turns true does nothing here, and showing the sheet is left to
// its owner. The visibility test skips a sheet that is not shown or has already closed.
void AccountAuthenticationSheet::followPresentation()
{
    if (m_state && !m_state->isPresented() && isVisible())
        QDialog::done(QDialog::Rejected);
}

// Return in a field arrives here without passing the button's enabled test, so the working flag
// and the length are checked again. One attempt runs at a time: while the controller works, the
// call returns before it touches any error.
void AccountAuthenticationSheet::submit()
{
    if (!m_account || !m_state || m_account->isWorking())
        return;
    // Removes the message of an earlier try first, so that none is left standing over an attempt
    // that passes the checks.
    m_state->setLocalError(std::nullopt);
    const QString password = m_account->passwordDraft();
    // User-perceived characters, untrimmed: six spaces pass, five accented letters do not.
    if (text::graphemeCount(password) < minimumPasswordLength) {
        m_state->setLocalError(QStringLiteral("密码至少需要 6 位。"));
        return;
    }
    const AccountAuthenticationMode mode = m_state->mode();
    // Normalising to NFC makes equal characters match however they were typed: é as one code point
    // equals e followed by a combining accent. Only the comparison uses the normalised forms; the
    // controller's draft is not changed.
    if (accountAuthenticationMode::asksForConfirmation(mode)
        && m_state->confirmation().normalized(QString::NormalizationForm_C)
                != password.normalized(QString::NormalizationForm_C)) {
        m_state->setLocalError(QStringLiteral("两次输入的密码不一致。"));
        return;
    }

    // The attempt keeps its own references: the sheet (or the card around it) may be gone when
    // it ends, and it still runs the synchronisation and writes the flag.
    const QPointer<AccountAuthenticationState> state = m_state;
    const AccountSyncAction syncAction = m_syncAction;
    auto finished = [state, syncAction](bool signedIn) {
        if (!signedIn)
            return; // the controller's message shows; the sheet stays open
        // The state may be destroyed while the sync action runs, so it is tested when the action
        // ends, not when it starts.
        auto close = [state] {
            if (state)
                state->setIsPresented(false);
        };
        // With an action set, the flag stays true until the action calls `close`; that is what
        // keeps the sheet open during the synchronisation. Without one, the sheet closes at once.
        if (syncAction)
            syncAction(close);
        else
            close();
    };
    if (mode == AccountAuthenticationMode::registerAccount)
        m_account->registerAccount(finished);
    else
        m_account->login(finished);
}

// Drops what belonged to the old form: the confirmation and the errors. The password draft is kept
// and carries over to the other form.
void AccountAuthenticationSheet::switchMode()
{
    if (!m_state)
        return;
    m_state->setMode(accountAuthenticationMode::other(m_state->mode()));
    m_state->setConfirmation(QString());
    // Both errors have to go. Clearing the local one alone would make refreshError() bring up the
    // controller's message, which was about the form just left.
    m_state->setLocalError(std::nullopt);
    if (m_account)
        m_account->setErrorMessage(std::nullopt);
}

// Applies everything that depends on the mode, with the login form as fallback when the state is
// gone. The size comes last because the new texts and the confirmation field's visibility change
// the height needed.
void AccountAuthenticationSheet::refreshMode()
{
    const AccountAuthenticationMode mode
            = m_state ? m_state->mode() : AccountAuthenticationMode::login;
    m_symbol->setSymbol(accountAuthenticationMode::symbolName(mode));
    m_title->setText(accountAuthenticationMode::title(mode));
    m_subtitle->setText(accountAuthenticationMode::subtitle(mode));
    m_submit->setText(accountAuthenticationMode::submitTitle(mode));
    m_switch->setText(accountAuthenticationMode::switchTitle(mode));
    m_switch->updateGeometry();
    m_confirmation->setVisible(accountAuthenticationMode::asksForConfirmation(mode));
    setWindowTitle(accountAuthenticationMode::title(mode));
    refreshSize();
}

void AccountAuthenticationSheet::showEvent(QShowEvent *event)
{
    // Polished now: the style's sizes for the fields and buttons are known.
    refreshSize();
    QDialog::showEvent(event);
}

// The resize is added on top of the normal handling, so the base class's result is returned
// unchanged.
bool AccountAuthenticationSheet::event(QEvent *event)
{
    const bool handled = QDialog::event(event);
    // A row shown or hidden, a text rewrapped: the content's height may have changed.
    if (event->type() == QEvent::LayoutRequest)
        refreshSize();
    return handled;
}

void AccountAuthenticationSheet::refreshSize()
{
    // The mode's height is a minimum: an error line or a large font makes the sheet taller
    // rather than pushing its items over each other.
    const AccountAuthenticationMode mode
            = m_state ? m_state->mode() : AccountAuthenticationMode::login;
    QLayout *content = layout();
    // Applies pending layout changes, such as a field just hidden, before the size hints are read;
    // otherwise the height could be that of the previous content.
    content->activate();
    // Every item at its preferred height: squeezed below it, their texts run into each other.
    int needed = content->totalSizeHint().height();
    // Word-wrapped labels grow taller as they get narrower. The plain size hint does not know the
    // sheet's width, so the height is also taken at exactly that width and the larger value wins.
    if (content->hasHeightForWidth())
        needed = std::max(needed, content->totalHeightForWidth(sheetWidth));
    // A login form that needs 430 stays at 470; one that needs 510 gets 510. Fixing the size also
    // keeps the user from resizing the sheet.
    setFixedSize(sheetWidth, std::max(accountAuthenticationMode::sheetHeight(mode), needed));
}

// setText() moves the cursor to the end and clears the undo history, so a field that already
// matches is left alone. That is the case when the change came from typing in it.
void AccountAuthenticationSheet::refreshPassword()
{
    const QString draft = m_account ? m_account->passwordDraft() : QString();
    if (m_password->text() != draft)
        m_password->setText(draft);
}

// Typing sets the state, whose signal comes straight back here with equal text, so nothing is
// written then. The reset in switchMode() differs from the field and empties it.
void AccountAuthenticationSheet::refreshConfirmation()
{
    const QString confirmation = m_state ? m_state->confirmation() : QString();
    if (m_confirmation->text() != confirmation)
        m_confirmation->setText(confirmation);
}

void AccountAuthenticationSheet::refreshError()
{
    // The sheet's own message hides the controller's until it is cleared.
    std::optional<QString> message = m_state ? m_state->localError() : std::nullopt;
    if (!message && m_account)
        message = m_account->errorMessage();
    m_error->setMessage(message);
    // A message that appears, goes or wraps differently changes the height the content needs.
    refreshSize();
}

// Mirrors the working and length checks of submit(): five characters leave the button disabled,
// six enable it. The confirmation is left out, so a mismatch does not disable the button but is
// reported on submitting.
void AccountAuthenticationSheet::refreshSubmit()
{
    const bool working = m_account && m_account->isWorking();
    const QString draft = m_account ? m_account->passwordDraft() : QString();
    m_submit->setEnabled(!working && text::graphemeCount(draft) >= minimumPasswordLength);
    m_spinner->setVisible(working);
}

// palette() gives a copy to edit, so it must be set again to take effect; the notice shares the
// subtitle's colour. The symbol gets its accent from the function passed at construction and needs
// only a repaint.
void AccountAuthenticationSheet::refreshColors()
{
    QPalette palette = m_subtitle->palette();
    palette.setColor(QPalette::WindowText, Theme::shared().colors().secondaryLabel);
    m_subtitle->setPalette(palette);
    m_notice->setPalette(palette);
    m_symbol->update();
}

} // namespace nimbra
