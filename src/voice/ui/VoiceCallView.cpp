/*
 * Builds the sheet's widgets once in the constructor, then keeps them current by signal: a change
 * in the voice controller runs a refresh method, which reads the controller again and rewrites the
 * labels it feeds. Presses travel the other way, to the owner's callbacks or to the controller,
 * and change no label themselves. The controller is held weakly, so the refresh methods return
 * early once it is destroyed. Showing and hiding the dialog drive the start and end of the call,
 * and the background is painted here from the current theme.
 */
#include "voice/ui/VoiceCallView.h"

#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "voice/VoiceCallController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

namespace nimbra {

namespace {

QLabel *plainLabel(const QString &text, TextStyle style, std::optional<QFont::Weight> weight,
                   QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // QLabel's default format detects rich text, so a transcript that happened to contain markup
    // would be rendered instead of shown as spoken.
    label->setTextFormat(Qt::PlainText);
    label->setFont(textStyle::font(style, weight));
    return label;
}

// A row that gives `widget` the width it may take, up to its maximum, centred.
QHBoxLayout *centred(QWidget *widget)
{
    // Stretch 1 against 0 serves the widget first; the side spacers share what is left once it
    // reaches its maximum. A 430 px maximum in a 500 px row leaves 35 px on either side.
    auto *row = new QHBoxLayout;
    row->addStretch(0);
    row->addWidget(widget, 1);
    row->addStretch(0);
    return row;
}

// The colour is copied into the label's palette, so this has to run again after a theme change.
void setSecondary(QLabel *label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::shared().colors().secondaryLabel);
    label->setPalette(palette);
}

} // namespace

VoiceCallView::VoiceCallView(VoiceCallController *voice, VoiceCallSheetActions actions,
                             QWidget *parent, VoiceCallOrb::Clock clock)
    : QDialog(parent), m_voice(voice), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("voiceCallSheet"));
    // The title bar adds the application's name itself.
    setWindowTitle(QStringLiteral("语音通话"));
    setAttribute(Qt::WA_TranslucentBackground, false);

    // The sheet's floor comes from struts rather than setMinimumSize, so that the layout still
    // raises the minimum when its content needs more (a long status line or transcript).
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(30, 30, 30, 30);
    // A strut sets a minimum across the layout's direction: height for this horizontal one, width
    // for the vertical one inside it. The 60 is the two 30 px margins, so 460 + 60 gives the 520
    // px floor and 500 + 60 the 560 px one.
    outer->addStrut(minimumHeight - 60);
    auto *layout = new QVBoxLayout;
    layout->addStrut(minimumWidth - 60);
    layout->setSpacing(26);
    outer->addLayout(layout);

    // Header: title and subtitle, then "结束".
    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(3);
    auto *title
            = plainLabel(QStringLiteral("Nimbra 语音通话"), TextStyle::title2, QFont::Bold, this);
    title->setObjectName(QStringLiteral("voiceCallTitle"));
    auto *subtitle = plainLabel(QStringLiteral("本地识别 · 实时回答"), TextStyle::caption,
                                std::nullopt, this);
    subtitle->setObjectName(QStringLiteral("voiceCallSubtitle"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    auto *end = new GlassButton(QStringLiteral("结束"), false, this);
    end->setObjectName(QStringLiteral("voiceCallEnd"));
    end->setAccessibleName(QStringLiteral("结束"));
    end->setAccessibleDescription(QStringLiteral("结束语音通话"));
    // Buttons in a QDialog are auto-default, so without this Return pressed elsewhere in the sheet
    // could end the call.
    end->setAutoDefault(false);
    header->addWidget(end, 0, Qt::AlignTop);
    layout->addLayout(header);
    layout->addStretch(1);

    m_orb = new VoiceCallOrb(voice, std::move(clock), this);
    layout->addWidget(m_orb, 0, Qt::AlignHCenter);

    m_status = plainLabel(QString(), TextStyle::title3, QFont::Medium, this);
    m_status->setObjectName(QStringLiteral("voiceCallStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->setMaximumWidth(430);
    // Holds the space while the text is empty or short, so a status that fits in 56 px does not
    // move the rows around it.
    m_status->setMinimumHeight(56);
    m_status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addLayout(centred(m_status));

    auto *transcripts = new QWidget(this);
    transcripts->setObjectName(QStringLiteral("voiceCallTranscripts"));
    transcripts->setMaximumWidth(460);
    transcripts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *transcriptLayout = new QVBoxLayout(transcripts);
    transcriptLayout->setContentsMargins(0, 0, 0, 0);
    transcriptLayout->setSpacing(8);
    m_userRow = makeTranscriptRow(QStringLiteral("你"), &m_userText);
    m_userRow->setObjectName(QStringLiteral("voiceCallUserRow"));
    m_assistantRow = makeTranscriptRow(QStringLiteral("Nimbra"), &m_assistantText);
    m_assistantRow->setObjectName(QStringLiteral("voiceCallAssistantRow"));
    transcriptLayout->addWidget(m_userRow);
    transcriptLayout->addWidget(m_assistantRow);
    layout->addLayout(centred(transcripts));

    auto *controls = new QHBoxLayout;
    controls->setSpacing(12);
    controls->addStretch(1);
    m_mute = new GlassButton(QString(), true, this);
    m_mute->setObjectName(QStringLiteral("voiceCallMute"));
    m_mute->setAutoDefault(false);
    controls->addWidget(m_mute);
    m_hint = plainLabel(QString(), TextStyle::caption, std::nullopt, this);
    m_hint->setObjectName(QStringLiteral("voiceCallHint"));
    controls->addWidget(m_hint);
    controls->addStretch(1);
    layout->addLayout(controls);
    layout->addStretch(1);

    // Recolours the two secondary labels and repaints the sheet, whose background also comes from
    // the theme. The names in the transcript rows follow the theme through their own connections.
    const auto colors = [subtitle, this] {
        setSecondary(subtitle);
        setSecondary(m_hint);
        update();
    };
    colors();
    connect(&Theme::shared(), &Theme::changed, this, colors);

    // Calling an empty std::function throws, hence the check. reject() then hides the dialog,
    // which leads to hideEvent().
    connect(end, &QPushButton::clicked, this, [this] {
        if (m_actions.endVoiceCall)
            m_actions.endVoiceCall();
        reject();
    });
    // The phase is read at the moment of the press, so a click that arrives after the answer has
    // finished interrupts nothing.
    connect(m_orb, &QAbstractButton::clicked, this, [this] {
        if (m_voice && m_voice->phase() == VoiceCallPhase::speaking()
            && m_actions.interruptVoiceCallResponse)
            m_actions.interruptVoiceCallResponse();
    });
    connect(m_mute, &QPushButton::clicked, this, [this] {
        if (m_voice)
            m_voice->toggleMute();
    });

    connect(voice, &VoiceCallController::statusTextChanged, this, &VoiceCallView::refreshStatus);
    connect(voice, &VoiceCallController::phaseChanged, this, &VoiceCallView::refreshHint);
    connect(voice, &VoiceCallController::lastUtteranceChanged, this,
            &VoiceCallView::refreshTranscripts);
    connect(voice, &VoiceCallController::assistantTranscriptChanged, this,
            &VoiceCallView::refreshTranscripts);
    connect(voice, &VoiceCallController::isMutedChanged, this, &VoiceCallView::refreshMute);
    // The signals report later changes only; these calls fill in the state the controller already
    // has, and hide the transcript rows that are still empty.
    refreshStatus();
    refreshTranscripts();
    refreshMute();
    refreshHint();
}

// Builds one glass row, returns it and hands its text label back through `body`, which must not be
// null. The fixed 52 px name column makes the texts of both rows start at the same x.
QWidget *VoiceCallView::makeTranscriptRow(const QString &label, QLabel **body)
{
    auto *row = new GlassPanel(10, false, this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(9, 9, 9, 9);
    layout->setSpacing(8);
    auto *name = plainLabel(label, TextStyle::caption, QFont::Bold, row);
    name->setFixedWidth(52);
    name->setAlignment(Qt::AlignRight | Qt::AlignTop);
    const auto accent = [name] {
        QPalette palette = name->palette();
        palette.setColor(QPalette::WindowText, Theme::shared().accent());
        name->setPalette(palette);
    };
    accent();
    // With `name` as the context object the connection ends with the label, so the lambda cannot
    // run on a deleted pointer.
    connect(&Theme::shared(), &Theme::changed, name, accent);
    *body = plainLabel(QString(), TextStyle::callout, std::nullopt, row);
    (*body)->setWordWrap(true);
    (*body)->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    (*body)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(*body, 1);
    return row;
}

void VoiceCallView::refreshStatus()
{
    if (!m_voice)
        return;
    m_status->setText(m_voice->statusText());
    // The orb carries the status as its description, so a screen reader focused on it hears the
    // same line that is displayed below.
    m_orb->setAccessibleDescription(m_voice->statusText());
}

void VoiceCallView::refreshTranscripts()
{
    if (!m_voice)
        return;
    m_userText->setText(m_voice->lastUtterance());
    // The speaker's name is a separate label, so it is repeated here for a reader that lands on
    // the text alone.
    m_userText->setAccessibleName(QStringLiteral("你：") + m_voice->lastUtterance());
    m_userRow->setVisible(!m_voice->lastUtterance().isEmpty());
    m_assistantText->setText(m_voice->assistantTranscript());
    m_assistantText->setAccessibleName(QStringLiteral("Nimbra：") + m_voice->assistantTranscript());
    m_assistantRow->setVisible(!m_voice->assistantTranscript().isEmpty());
}

void VoiceCallView::refreshMute()
{
    if (!m_voice)
        return;
    const bool muted = m_voice->isMuted();
    // The text names what a press will do, the symbol the present state: while muted the button
    // reads "取消静音" beside a slashed microphone.
    m_mute->setText(muted ? QStringLiteral("取消静音") : QStringLiteral("静音"));
    m_mute->setSymbol(muted ? QStringLiteral("mic.slash.fill") : QStringLiteral("mic.fill"));
    m_mute->setAccessibleName(m_mute->text());
}

void VoiceCallView::refreshHint()
{
    if (!m_voice)
        return;
    m_hint->setText(m_voice->phase() == VoiceCallPhase::speaking()
                            ? QStringLiteral("点击动态球可打断回答并开始说话。")
                            : QStringLiteral("停顿后自动发送；回答结束后自动继续聆听。"));
}

// Spontaneous events come from the window system, as when a minimised window is restored; they
// must not begin a call. An explicit show() is not spontaneous.
void VoiceCallView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous() && m_actions.beginVoiceCall)
        m_actions.beginVoiceCall();
}

// Escape, the close button and reject() hide the dialog from within the program and so end the
// call here; minimising is spontaneous and lets it continue.
void VoiceCallView::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous() && m_actions.endVoiceCall)
        m_actions.endVoiceCall();
}

void VoiceCallView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const ThemeColors &colors = Theme::shared().colors();
    // The window colour is the ground for the glass fill; in the opposite order it would be
    // painted over the fill.
    painter.fillRect(rect(), colors.window);
    painter.fillRect(rect(), glass::fill(glass::Material::regular));
}

} // namespace nimbra
