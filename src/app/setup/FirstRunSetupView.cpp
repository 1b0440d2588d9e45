/*
 * Builds the window-modal first-run sheet: a header, a scrolling column of cards for cloud models,
 * permissions and installs, and a footer with the button that runs the completion callback. State
 * flows one way: the permission model, the capabilities and the speech controller emit change
 * signals, and the sheet reads their current values again and updates its rows. User actions go to
 * those objects directly. Colours are reapplied after a theme change by finding widgets through
 * dynamic properties. The user cannot dismiss the sheet; the owner ends it by calling close().
 */
#include "app/setup/FirstRunSetupView.h"

#include "design/ColorRole.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Hairline.h"
#include "design/Theme.h"
#include "chat/CloudSettings.h"
#include "chat/LocalCapabilities.h"
#include "settings/ui/CloudAPISettingsView.h"
#include "settings/ui/SettingsCard.h"
#include "voice/LocalSpeechController.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbra {

namespace {

QLabel *textLabel(const QString &text, TextStyle style, QWidget *parent,
                  std::optional<QFont::Weight> weight = std::nullopt)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps status and error messages that contain markup characters from being read as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(textStyle::font(style, weight));
    return label;
}

// Secondary labels carry this property so a change of scheme can recolour them all.
void markSecondary(QLabel *label)
{
    label->setProperty("nimbraSecondary", true);
    applyColorRole(label, ColorRole::secondary);
}

// One permission: its state and, while it is not allowed, why it cannot be had here. Linux has
// nothing to grant, so the row offers no button: no request could change the answer.
class PermissionRow : public QWidget {
public:
    // Three columns: symbol, texts and state. The row has no symbol, state text or reason until
    // setAllowed() is first called, so its creator must do that before the row is shown.
    PermissionRow(const QString &title, const QString &detail, QWidget *parent)
        : QWidget(parent),
          m_symbol(new QLabel(this)),
          m_reason(textLabel(QString(), TextStyle::caption, this)),
          m_state(textLabel(QString(), TextStyle::caption, this, QFont::DemiBold))
    {
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setSpacing(12);
        m_symbol->setObjectName(QStringLiteral("symbol"));
        layout->addWidget(m_symbol, 0, Qt::AlignTop);

        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *titleLabel = textLabel(title, TextStyle::body, this, QFont::DemiBold);
        titleLabel->setObjectName(QStringLiteral("title"));
        auto *detailLabel = textLabel(detail, TextStyle::caption, this);
        detailLabel->setObjectName(QStringLiteral("detail"));
        markSecondary(detailLabel);
        m_reason->setObjectName(QStringLiteral("reason"));
        m_reason->setWordWrap(true);
        markSecondary(m_reason);
        texts->addWidget(titleLabel);
        texts->addWidget(detailLabel);
        texts->addWidget(m_reason);
        // The stretch gives the texts the spare width, which pushes the state to the right edge
        // and lets the reason wrap.
        layout->addLayout(texts, 1);

        m_state->setObjectName(QStringLiteral("state"));
        layout->addWidget(m_state, 0, Qt::AlignTop);
        // The symbol is a pixmap with its colour drawn in, so a new theme needs a new pixmap.
        // Calling setAllowed() again with the values already held redraws it without asking the
        // permission model.
        connect(&Theme::shared(), &Theme::changed, this,
                [this] { setAllowed(m_allowed, m_reason->text()); });
    }

    // Sets the symbol, the state text and the reason together, so that they cannot disagree. The
    // reason is shown whenever it is not empty, whatever the value of allowed.
    void setAllowed(bool allowed, const QString &reason)
    {
        m_allowed = allowed;
        const ColorRole role = allowed ? ColorRole::green : ColorRole::orange;
        const QString symbol = allowed ? QStringLiteral("checkmark.circle.fill")
                                       : QStringLiteral("exclamationmark.circle.fill");
        // The symbol is as high as a line of body text, which keeps it level with the title beside
        // it.
        const int side = QFontMetrics(textStyle::font(TextStyle::body)).height();
        m_symbol->setPixmap(
                SymbolIcons::pixmap(symbol, side, colorForRole(role), devicePixelRatioF()));
        // refreshColors() looks for this property on push buttons only, so the label's symbol is
        // not recoloured there but by the row's own theme connection.
        m_symbol->setProperty("symbolName", symbol);
        m_symbol->setProperty("colorRole", int(role));
        m_state->setText(allowed ? QStringLiteral("已允许") : QStringLiteral("未允许"));
        applyColorRole(m_state, role);
        m_reason->setText(reason);
        // A hidden label takes no room in the layout, so a row without a reason is shorter.
        m_reason->setVisible(!reason.isEmpty());
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The opacity multiplies the fill's own alpha: a fill at 0.2 would be painted at 0.11. The
        // child labels paint themselves afterwards and are not dimmed.
        painter.setOpacity(0.55);
        painter.setBrush(Theme::shared().colors().quaternaryFill);
        painter.drawPath(glass::roundedRect(QRectF(rect()), 12));
    }

private:
    QLabel *m_symbol;
    QLabel *m_reason;
    QLabel *m_state;
    bool m_allowed = false;
};

} // namespace

// One install under the install button: its name, its status text, and while it runs a bar
// (moving without an end while the install reports no fraction). Hidden until the
// install has something to say.
class InstallProgressRow : public QWidget {
public:
    // Hides QWidget::width() inside this class: the plain name means this constant and not the
    // current width.
    static constexpr int width = 440;
    // A progress bar counts in whole numbers, so fractions are mapped onto this many steps: 0.375
    // becomes 375.
    static constexpr int steps = 1000;

    InstallProgressRow(const QString &title, QWidget *parent)
        : QWidget(parent),
          m_status(textLabel(QString(), TextStyle::caption, this)),
          m_bar(new QProgressBar(this))
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        auto *name = textLabel(title, TextStyle::caption, this, QFont::DemiBold);
        name->setObjectName(QStringLiteral("title"));
        line->addWidget(name, 0, Qt::AlignTop);
        m_status->setObjectName(QStringLiteral("status"));
        m_status->setWordWrap(true);
        markSecondary(m_status);
        line->addWidget(m_status, 1);
        layout->addLayout(line);
        m_bar->setObjectName(QStringLiteral("progress"));
        m_bar->setTextVisible(false);
        m_bar->setFixedHeight(6);
        // The bar shows no text, so a screen reader needs the title to tell which install it
        // belongs to.
        m_bar->setAccessibleName(title);
        layout->addWidget(m_bar);
        setFixedWidth(width);
        // Hiding the row explicitly keeps it hidden when the card around it is shown; showState()
        // decides from then on.
        setVisible(false);
    }

    // Shows one snapshot of an install. The bar is visible only while the install runs, but the
    // row stays as long as there is a status, so a final message or an error remains readable
    // after the bar has gone. Not running with an empty status hides the row altogether.
    void showState(bool running, const QString &status, std::optional<double> fraction)
    {
        m_status->setText(status);
        if (fraction) {
            // The range must be set before the value: after a busy phase it is 0 to 0, and the bar
            // would ignore a value outside it.
            m_bar->setRange(0, steps);
            // Fractions out of range are clamped, so 1.3 fills the bar at 1000 and -0.1 leaves it
            // at 0.
            m_bar->setValue(qRound(std::clamp(*fraction, 0.0, 1.0) * steps));
        } else {
            // An empty range is how QProgressBar is told to show a busy indicator.
            m_bar->setRange(0, 0);
        }
        m_bar->setVisible(running);
        setVisible(running || !status.isEmpty());
    }

private:
    QLabel *m_status;
    QProgressBar *m_bar;
};

namespace {

QPushButton *symbolButton(const QString &text, const QString &symbol, const QString &objectName,
                          QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    // refreshColors() finds the button by this property and rebuilds its icon from the name. A
    // button with a tinted icon but without the property would keep its old colour after a theme
    // change.
    button->setProperty("symbolName", symbol);
    button->setIcon(SymbolIcons::icon(symbol, colorForRole(ColorRole::primary)));
    return button;
}

} // namespace

// Delegates to the constructor below with the system's permission sources; that one takes the
// sources as an argument, so a caller can supply others.
FirstRunSetupView::FirstRunSetupView(LocalCapabilities *capabilities, CloudSettings *cloud,
                                     LocalSpeechController *speech, std::function<void()> complete,
                                     QWidget *parent)
    : FirstRunSetupView(capabilities, cloud, speech, std::move(complete),
                        PermissionSources::system(), parent)
{ }

FirstRunSetupView::FirstRunSetupView(LocalCapabilities *capabilities, CloudSettings *cloud,
                                     LocalSpeechController *speech, std::function<void()> complete,
                                     PermissionSources permissions, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_capabilities(capabilities),
      m_cloud(cloud),
      m_speech(speech),
      m_complete(std::move(complete)),
      m_permissions(new PermissionChecklistModel(std::move(permissions), this))
{
    // The window flags passed above ask for a title bar without naming a close button. Window
    // managers may still offer a way to close, which closeEvent() deals with.
    setObjectName(QStringLiteral("firstRunSetup"));
    setWindowTitle(QStringLiteral("Nimbra"));
    setWindowModality(Qt::WindowModal);
    // Lets the parent's font and palette reach this dialog, which as a window of its own would not
    // inherit them otherwise.
    setAttribute(Qt::WA_WindowPropagation);
    setFixedSize(720, 650);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    layout->addWidget(new Hairline(this, Hairline::Colour::separator));
    layout->addWidget(makeCards(), 1);
    layout->addWidget(new Hairline(this, Hairline::Colour::separator));
    // The footer has to be built before the loop below, because makeFooter() sets m_finishButton.
    layout->addWidget(makeFooter());

    // Return always reaches "进入 Nimbra", wherever the focus is.
    for (QPushButton *button : findChildren<QPushButton *>()) {
        // Buttons in a dialog are auto-default by themselves, and one with the focus would take
        // Return for itself. The search covers nested children, including buttons of the embedded
        // cloud settings, but only those that exist by now: a button added later must turn
        // auto-default off itself.
        if (button != m_finishButton)
            button->setAutoDefault(false);
    }
    m_finishButton->setAutoDefault(false);
    m_finishButton->setDefault(true);

    connect(&Theme::shared(), &Theme::changed, this, &FirstRunSetupView::refreshColors);
}

QWidget *FirstRunSetupView::makeHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(24, 24, 24, 24);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    auto *title = textLabel(QStringLiteral("完成首次设置"), TextStyle::title, header, QFont::Bold);
    title->setObjectName(QStringLiteral("title"));
    auto *subtitle = textLabel(QStringLiteral("选择模型凭证、了解权限，并按需安装本地能力。"),
                               TextStyle::body, header);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    markSecondary(subtitle);
    lines->addWidget(title);
    lines->addWidget(subtitle);
    row->addLayout(lines);
    row->addStretch(1);
    return header;
}

QWidget *FirstRunSetupView::makeCards()
{
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("cardsScrollArea"));
    // The content follows the viewport's width, so with the horizontal bar off the cards scroll
    // vertically and long texts wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Neither the viewport nor the content fills its background, so the dialog's own shows between
    // the cards.
    scroll->viewport()->setAutoFillBackground(false);

    auto *content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);

    auto *modelCard = new SettingsCard(QStringLiteral("模型与 API"),
                                       QStringLiteral("key.horizontal"), content);
    modelCard->setObjectName(QStringLiteral("modelCard"));
    auto *cloud = new CloudAPISettingsView(m_cloud, modelCard);
    cloud->setObjectName(QStringLiteral("cloudAPISettings"));
    modelCard->addRow(cloud);
    stack->addWidget(modelCard);
    stack->addWidget(makePermissionCard());
    // Its rows are not flexible, so it stays as narrow as they are.
    stack->addWidget(makeInstallCard(), 0, Qt::AlignLeft);
    // Takes up the spare height, so the cards keep their own height and gather at the top.
    stack->addStretch(1);

    // The scroll area takes ownership of the content here, after the layout has been filled.
    scroll->setWidget(content);
    return scroll;
}

QWidget *FirstRunSetupView::makePermissionCard()
{
    // Created without a parent; it gets one when makeCards() adds it to the column's layout.
    auto *card = new SettingsCard(QStringLiteral("访问本机能力"), QStringLiteral("hand.raised"));
    card->setObjectName(QStringLiteral("permissionCard"));
    auto *note = textLabel(QStringLiteral("先逐项检查 Agent 控制电脑需要的权限。系统授权仍由 Linux "
                                          "确认，Nimbra 不会绕过。"),
                           TextStyle::callout, card);
    note->setObjectName(QStringLiteral("permissionNote"));
    note->setWordWrap(true);
    card->addRow(note);

    auto *accessibility = new PermissionRow(QStringLiteral("辅助功能"),
                                            QStringLiteral("点击、输入和操作其他应用"), card);
    accessibility->setObjectName(QStringLiteral("accessibilityRow"));
    auto *screen = new PermissionRow(QStringLiteral("屏幕与系统音频录制"),
                                     QStringLiteral("看见屏幕并判断下一步"), card);
    screen->setObjectName(QStringLiteral("screenCaptureRow"));
    auto *microphone = new PermissionRow(QStringLiteral("麦克风"),
                                         QStringLiteral("听取语音指令与语音通话"), card);
    microphone->setObjectName(QStringLiteral("microphoneRow"));
    for (auto *row : {accessibility, screen, microphone})
        card->addRow(row);

    // Ties one row to one permission through three member pointers: the getter for the state, the
    // getter for its reason and the signal that announces a change. A further permission needs a
    // row and one more call of this helper.
    const auto follow = [this](PermissionRow *row, bool (PermissionChecklistModel::*read)() const,
                               QString (PermissionChecklistModel::*reason)() const,
                               void (PermissionChecklistModel::*changed)()) {
        const auto show = [this, row, read, reason] {
            row->setAllowed((m_permissions->*read)(), (m_permissions->*reason)());
        };
        // Fills the row at once, since the signal reports only later changes.
        show();
        // With the row as the context object, the connection ends when the row is destroyed, and
        // the captured pointer is not used after that.
        connect(m_permissions, changed, row, show);
    };
    follow(accessibility, &PermissionChecklistModel::accessibilityAllowed,
           &PermissionChecklistModel::accessibilityReason,
           &PermissionChecklistModel::accessibilityAllowedChanged);
    follow(screen, &PermissionChecklistModel::screenCaptureAllowed,
           &PermissionChecklistModel::screenCaptureReason,
           &PermissionChecklistModel::screenCaptureAllowedChanged);
    follow(microphone, &PermissionChecklistModel::microphoneAllowed,
           &PermissionChecklistModel::microphoneReason,
           &PermissionChecklistModel::microphoneAllowedChanged);

    auto *buttons = new QHBoxLayout;
    auto *recheck = symbolButton(QStringLiteral("重新检查"), QStringLiteral("arrow.clockwise"),
                                 QStringLiteral("recheckButton"), card);
    // The button changes no row itself. The model checks again, and its change signals update the
    // rows through the connections made above.
    connect(recheck, &QPushButton::clicked, m_permissions, &PermissionChecklistModel::refresh);
    auto *privacy = symbolButton(QStringLiteral("打开隐私与安全设置"), QStringLiteral("gear"),
                                 QStringLiteral("privacySettingsButton"), card);
    connect(privacy, &QPushButton::clicked, this,
            [this] { m_permissions->computer().openPrivacySettings(); });
    // Without a settings program the button could only do nothing.
    privacy->setVisible(m_permissions->hasSettingsProgram());
    buttons->addWidget(recheck);
    buttons->addWidget(privacy);
    buttons->addStretch(1);
    card->addRow(buttons);
    return card;
}

QWidget *FirstRunSetupView::makeInstallCard()
{
    auto *card
            = new SettingsCard(QStringLiteral("安装推荐能力"), QStringLiteral("arrow.down.circle"));
    card->setObjectName(QStringLiteral("installCard"));
    auto *note = textLabel(QStringLiteral("自动安装照片理解、本地生图和高清语音。下载会显示进度，"
                                          "聊天模型可继续使用。"),
                           TextStyle::caption, card);
    note->setObjectName(QStringLiteral("installNote"));
    markSecondary(note);
    card->addRow(note);
    auto *install = new GlassButton(QStringLiteral("自动安装推荐能力"), /*prominent*/ true, card);
    install->setObjectName(QStringLiteral("installButton"));
    install->setSymbol(QStringLiteral("wand.and.stars"));
    // The flag is set before the install starts, because a signal emitted during that call already
    // runs refreshInstalls(), which reads it for the voice row. The refresh at the end covers the
    // case where starting emits nothing, for instance when the speech model is there already.
    connect(install, &QPushButton::clicked, this, [this] {
        m_installPressed = true;
        m_capabilities->installRecommended();
        refreshInstalls();
    });
    card->addRow(install, Qt::AlignLeft);

    // What the capabilities report while the installs run and after they end.
    m_visionProgress = new InstallProgressRow(QStringLiteral("照片理解"), card);
    m_visionProgress->setObjectName(QStringLiteral("visionInstallProgress"));
    card->addRow(m_visionProgress);
    m_imageProgress = new InstallProgressRow(QStringLiteral("本地生图"), card);
    m_imageProgress->setObjectName(QStringLiteral("imageInstallProgress"));
    card->addRow(m_imageProgress);
    m_voiceProgress = new InstallProgressRow(QStringLiteral("本地语音"), card);
    m_voiceProgress->setObjectName(QStringLiteral("voiceInstallProgress"));
    card->addRow(m_voiceProgress);
    // Looping over the signals works because these member pointers share one type; a signal with
    // other parameters needs a connect of its own. The three rows exist by this point, so a signal
    // can refresh them at once.
    for (auto changed : {&LocalCapabilities::isInstallingVisionModelChanged,
                         &LocalCapabilities::visionModelInstallProgressChanged,
                         &LocalCapabilities::visionModelInstallStatusChanged,
                         &LocalCapabilities::isInstallingImageModelChanged,
                         &LocalCapabilities::imageModelInstallStatusChanged,
                         &LocalCapabilities::isWaitingForRuntimeChanged})
        connect(m_capabilities, changed, this, &FirstRunSetupView::refreshInstalls);
    // The speech controller may be null. The voice row then stays hidden, as refreshInstalls()
    // returns before touching it.
    if (m_speech) {
        for (auto changed : {&LocalSpeechController::isDownloadingModelChanged,
                             &LocalSpeechController::isModelDownloadedChanged,
                             &LocalSpeechController::errorMessageChanged})
            connect(m_speech, changed, this, &FirstRunSetupView::refreshInstalls);
    }
    // Picks up installs that were already running when the sheet was created. It must follow the
    // creation of the rows, which it uses without checking them.
    refreshInstalls();
    return card;
}

// Runs for any change in the capabilities or the speech controller and reads everything anew
// instead of tracking which value changed. Repeated calls with the same state give the same rows,
// so extra signals do no harm.
void FirstRunSetupView::refreshInstalls()
{
    // Of the three installs, only this one passes on a fraction; the other two pass none and get
    // the busy bar.
    m_visionProgress->showState(m_capabilities->isInstallingVisionModel(),
                                m_capabilities->visionModelInstallStatus(),
                                m_capabilities->visionModelInstallProgress());
    const bool waiting = m_capabilities->isWaitingForRuntime();
    const QString waitingText = QStringLiteral("照片理解安装完成后开始");
    // While the image install waits for the runtime, the waiting text replaces its own status.
    // Whether the bar moves still depends on the install's running flag, so a waiting row may show
    // text alone.
    m_imageProgress->showState(m_capabilities->isInstallingImageModel(),
                               waiting ? waitingText : m_capabilities->imageModelInstallStatus(),
                               std::nullopt);
    if (!m_speech)
        return;
    // The speech controller's state, once this sheet has asked for the model (or a download
    // started elsewhere runs).
    const bool downloading = m_speech->isDownloadingModel();
    // The first matching case wins: waiting, downloading, downloaded, then the error. The last two
    // need the button to have been pressed. A model that was there before the sheet opened
    // therefore leaves the text empty and the row hidden, and after a press the row says that it
    // is downloaded. A missing error message counts as empty text.
    QString voiceStatus;
    if (waiting)
        voiceStatus = waitingText;
    else if (downloading)
        voiceStatus = QStringLiteral("正在下载…");
    else if (m_installPressed && m_speech->isModelDownloaded())
        voiceStatus = QStringLiteral("语音模型已下载");
    else if (m_installPressed)
        voiceStatus = m_speech->errorMessage().value_or(QString());
    // Running means downloading here, so the waiting text, the success message and an error appear
    // without a bar unless a download is under way.
    m_voiceProgress->showState(downloading, voiceStatus, std::nullopt);
}

// Builds the note and the finish button, and stores the button for the constructor, which makes it
// the default.
QWidget *FirstRunSetupView::makeFooter()
{
    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(18, 18, 18, 18);
    auto *note = textLabel(QStringLiteral("以后可在“设置 → 回答 → 模型与 API”修改。"),
                           TextStyle::caption, footer);
    note->setObjectName(QStringLiteral("footerNote"));
    markSecondary(note);
    row->addWidget(note);
    row->addStretch(1);
    auto *finish = new GlassButton(QStringLiteral("进入 Nimbra"), /*prominent*/ true, footer);
    finish->setObjectName(QStringLiteral("finishButton"));
    // Finishing only runs the callback; the click itself does not close the sheet, so the owner
    // has to do that, by way of close(). With an empty callback the click has no effect.
    connect(finish, &QPushButton::clicked, this, [this] {
        if (m_complete)
            m_complete();
    });
    m_finishButton = finish;
    row->addWidget(finish);
    return footer;
}

// Palette colours and tinted icons are fixed when they are set, so they are applied again after a
// theme change. The permission rows recolour their symbol and state through their own connection.
void FirstRunSetupView::refreshColors()
{
    for (QLabel *label : findChildren<QLabel *>()) {
        if (label->property("nimbraSecondary").toBool())
            applyColorRole(label, ColorRole::secondary);
    }
    for (QPushButton *button : findChildren<QPushButton *>()) {
        // A button without the property gives an empty string and is left alone, so buttons that
        // manage their own icons keep them.
        const QString symbol = button->property("symbolName").toString();
        if (!symbol.isEmpty())
            button->setIcon(SymbolIcons::icon(symbol, colorForRole(ColorRole::primary)));
    }
}

// QDialog sends its own cancel paths here, and its version would hide the sheet. The regular end
// goes through done() in closeEvent(), which does not pass through this method.
void FirstRunSetupView::reject()
{
    // Not dismissible: only "进入 Nimbra" leaves the sheet.
}

void FirstRunSetupView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. The permissions are read again only when the application itself shows the sheet,
    // so one that is reused does not open with old answers.
    if (!event->spontaneous())
        m_permissions->refresh();
}

void FirstRunSetupView::closeEvent(QCloseEvent *event)
{
    // The window manager's close is the user's; close() is the owner's.
    if (event->spontaneous()) {
        // Ignoring the event is what keeps the window open.
        event->ignore();
        return;
    }
    // Ends the dialog with the accepted result, so that code waiting on it sees a normal finish.
    // The base class's closeEvent() is left out on purpose: it would call reject(), which does
    // nothing here, and the sheet would stay open.
    done(QDialog::Accepted);
    event->accept();
}

// Escape is accepted and goes no further, so neither QDialog nor a parent acts on it. Other keys
// pass to QDialog, which is what lets Return press the default button.
void FirstRunSetupView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace nimbra
