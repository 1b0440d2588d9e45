/*
 * Builds the composer's row of buttons and menus, and positions them itself, without a QLayout.
 * Clicks go to the composer, the generation, the voice callback or the camera signal; changes come
 * back as signals that run refresh(), which derives the controls' state from the composer and the
 * generation. When a watched child changes its visibility or asks for layout, the event filter
 * posts a LayoutRequest to the row, event() runs arrange(), and updateGeometry() tells the parent
 * that the size may differ. arrange() both measures and places, so the height reported and the
 * height used follow one set of rules.
 */
#include "workspace/ComposerControlsRow.h"

#include "chat/ChatController.h"
#include "design/CapsuleMenuButton.h"
#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "design/GlassButton.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "platform/RawEnum.h"
#include "workspace/ComposerRules.h"
#include "workspace/ComputerAssistantButton.h"
#include "design/ElidedLabel.h"
#include "workspace/EnhancementButton.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>

#include <algorithm>
#include <limits>

namespace nimbra {

namespace {

// The gap in pixels between neighbours on a line and also between lines.
constexpr int spacing = 8;

// `name` is the object name, `label` the accessible name: the button shows just a symbol, so
// without the label assistive technology has no words for it.
IconButton *iconButton(const QString &symbol, const QString &name, const QString &label,
                       bool prominent, QWidget *parent)
{
    auto *button = new IconButton(symbol, prominent, parent);
    button->setObjectName(name);
    button->setAccessibleName(label);
    return button;
}

// A glass capsule in the body text, its symbol a line of that text tall.
CapsuleMenuButton *menuButton(const QString &name, QWidget *parent)
{
    auto *button = new CapsuleMenuButton(parent);
    button->setObjectName(name);
    button->setSymbolHeight(CapsuleMenuButton::SymbolHeight::line);
    return button;
}

// The primary label colour with its alpha replaced by 30%. It is computed from the theme at the
// time of the call, so a palette holding it must be set again when the theme changes.
QColor tertiaryLabel()
{
    QColor color = Theme::shared().colors().primaryLabel;
    color.setAlphaF(0.3f);
    return color;
}

} // namespace

// The click handlers keep using `controller`, which must therefore outlive the row. `voiceCall`
// may be empty; the phone button then does nothing.
ComposerControlsRow::ComposerControlsRow(ChatController &controller,
                                         AccessibilitySettings &accessibility,
                                         std::function<void()> voiceCall, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_voiceCall(std::move(voiceCall))
{
    setObjectName(QStringLiteral("composerControlsRow"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    m_camera = iconButton(QStringLiteral("camera"), QStringLiteral("cameraButton"),
                          QStringLiteral("拍照"), false, this);
    // Qt does not fire the shortcut of a disabled button, so refresh() switches the key off
    // together with the click.
    m_camera->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    m_photo = iconButton(QStringLiteral("photo.on.rectangle"), QStringLiteral("photoButton"),
                         QStringLiteral("选择照片"), false, this);
    m_photo->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    m_document = iconButton(QStringLiteral("paperclip"), QStringLiteral("documentButton"),
                            QStringLiteral("添加文件"), false, this);
    m_document->setToolTip(QStringLiteral("添加 PDF、Excel、CSV、TXT 或 Markdown"));
    m_voice = iconButton(QStringLiteral("phone.fill"), QStringLiteral("voiceCallButton"),
                         QStringLiteral("开始语音通话"), false, this);
    m_voice->setToolTip(QStringLiteral("像语音电话一样与 Nimbra 连续对话"));
    m_assistant = new ComputerAssistantButton(accessibility, this);

    m_mode = menuButton(QStringLiteral("modeMenuButton"), this);
    m_modeMenu = new QMenu(m_mode);
    m_modeMenu->setObjectName(QStringLiteral("modeMenu"));
    const QColor menuColor = Theme::shared().colors().primaryLabel;
    for (AnswerMode mode : allCases<AnswerMode>()) {
        // Plain items: the current mode is not marked, and choosing it again sets it again.
        QAction *action
                = m_modeMenu->addAction(SymbolIcons::icon(answerMode::symbolName(mode), menuColor),
                                        literalText(answerMode::displayName(mode)));
        action->setData(toRaw(mode));
        connect(action, &QAction::triggered, this,
                [this, mode] { m_controller.composer().setMode(mode); });
    }
    m_mode->setMenu(m_modeMenu);

    m_skills = menuButton(QStringLiteral("skillsMenuButton"), this);
    m_skills->setSymbol(QStringLiteral("puzzlepiece.extension"));
    m_skills->setTitle(QStringLiteral("Skills"));
    m_skillsMenu = new QMenu(m_skills);
    m_skillsMenu->setObjectName(QStringLiteral("skillsMenu"));
    m_skillsMenu->setTitle(QStringLiteral("Skills"));
    m_skillGroup = new QActionGroup(m_skillsMenu);
    m_skillGroup->setExclusive(true);
    for (AgentSkill skill : allCases<AgentSkill>()) {
        QAction *action
                = m_skillsMenu->addAction(SymbolIcons::icon(agentSkill::symbol(skill), menuColor),
                                          literalText(agentSkill::title(skill)));
        action->setCheckable(true);
        // refresh() finds the action to check by comparing this raw value with that of the
        // selected skill.
        action->setData(toRaw(skill));
        m_skillGroup->addAction(action);
        // triggered() comes from the user choosing the item, not from setChecked(), so the checks
        // made by refresh() do not loop back into the composer.
        connect(action, &QAction::triggered, this,
                [this, skill] { m_controller.composer().setSelectedSkill(skill); });
    }
    m_skills->setMenu(m_skillsMenu);

    m_webSearch = new EnhancementButton(QStringLiteral("联网搜索"), QStringLiteral("globe"), this);
    m_webSearch->setObjectName(QStringLiteral("webSearchButton"));
    m_webSearch->setToolTip(QStringLiteral("搜索最新网络资料，并在回答中附上来源"));
    m_deepThinking = new EnhancementButton(QStringLiteral("深度思考"),
                                           QStringLiteral("brain.head.profile"), this);
    m_deepThinking->setObjectName(QStringLiteral("deepThinkingButton"));
    m_deepThinking->setToolTip(QStringLiteral("让本地模型投入更多推理时间，回答会更慢"));

    // The one text of the row that gives way: cut with "…" before any control is squeezed.
    m_hint = new ElidedLabel(this);
    m_hint->setObjectName(QStringLiteral("downloadHint"));
    m_hint->setFont(textStyle::font(TextStyle::caption2));
    m_hint->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_counter = new QLabel(this);
    m_counter->setObjectName(QStringLiteral("remainingCounter"));
    m_counter->setTextFormat(Qt::PlainText);
    m_counter->setFont(textStyle::monospaced(TextStyle::caption2));

    m_send = iconButton(QStringLiteral("arrow.up"), QStringLiteral("sendButton"),
                        QStringLiteral("发送消息"), true, this);
    m_stop = iconButton(QStringLiteral("stop.fill"), QStringLiteral("stopButton"),
                        QStringLiteral("停止生成"), true, this);

    // This is the order from left to right in arrange(), and the list that sizeHint() and the
    // event filter work from: a control left out is neither placed nor measured. The hint, the
    // counter and send or stop are absent because arrange() closes the last line with them
    // separately.
    m_controls = {m_camera, m_photo,  m_document,  m_voice,       m_assistant,
                  m_mode,   m_skills, m_webSearch, m_deepThinking};
    for (QWidget *widget : m_controls)
        widget->installEventFilter(this);
    m_hint->installEventFilter(this);
    m_counter->installEventFilter(this);

    Composer &composer = m_controller.composer();
    Generation &generation = m_controller.generation();
    connect(m_camera, &QAbstractButton::clicked, this, &ComposerControlsRow::cameraRequested);
    connect(m_photo, &QAbstractButton::clicked, this,
            [this] { m_controller.composer().choosePhoto(); });
    connect(m_document, &QAbstractButton::clicked, this,
            [this] { m_controller.composer().chooseDocument(); });
    connect(m_voice, &QAbstractButton::clicked, this, [this] {
        if (m_voiceCall)
            m_voiceCall();
    });
    // Agent mode switches to assistant; every other mode switches to agent. Two presses from a
    // third mode therefore end in assistant, not back where they began.
    connect(m_assistant, &QAbstractButton::clicked, this, [this] {
        Composer &composer = m_controller.composer();
        composer.setMode(composer.mode() == AnswerMode::agent ? AnswerMode::assistant
                                                              : AnswerMode::agent);
    });
    // The button's glow is painted by the row, so a change in its appearance must repaint the row
    // as well.
    connect(m_assistant, &ComputerAssistantButton::appearanceChanged, this,
            qOverload<>(&QWidget::update));
    connect(m_webSearch, &QAbstractButton::clicked, this, [this] {
        Composer &composer = m_controller.composer();
        composer.setIsWebSearchEnabled(!composer.isWebSearchEnabled());
    });
    connect(m_deepThinking, &QAbstractButton::clicked, this, [this] {
        Composer &composer = m_controller.composer();
        composer.setIsDeepThinkingEnabled(!composer.isDeepThinkingEnabled());
    });
    connect(m_send, &QAbstractButton::clicked, this, [this] { m_controller.generation().send(); });
    connect(m_stop, &QAbstractButton::clicked, this,
            [this] { m_controller.generation().cancelGeneration(); });

    // The braced list needs one common pointer type, so a signal with a different parameter list
    // has to be connected separately.
    for (auto signal :
         {&Composer::modeChanged, &Composer::selectedSkillChanged,
          &Composer::isWebSearchEnabledChanged, &Composer::isDeepThinkingEnabledChanged,
          &Composer::pendingAttachmentsChanged})
        connect(&composer, signal, this, &ComposerControlsRow::refresh);
    // Typing touches only the counter and the send button.
    connect(&composer, &Composer::draftChanged, this, [this] {
        refreshCounter();
        refreshSend();
    });
    connect(&generation, &Generation::isGeneratingChanged, this, &ComposerControlsRow::refresh);
    // The counter and the hint hold copied colours that must be set again; update() redraws the
    // glow in the new accent.
    connect(&Theme::shared(), &Theme::changed, this, [this] {
        refreshCounter();
        refreshHintColor();
        update();
    });
    // Runs last because it touches every control built above and sets the first state, which no
    // signal has announced.
    refresh();
}

// Recomputes the controls from the composer and the generation, without relying on what changed,
// so it can be run at any time after construction. While an answer is generated the input controls
// are disabled and stop takes the place of send.
void ComposerControlsRow::refresh()
{
    const Composer &composer = m_controller.composer();
    const bool generating = m_controller.generation().isGenerating();
    const AnswerMode mode = composer.mode();
    const bool hasAttachment = composer.pendingAttachment().has_value();
    const bool pictures = !generating && composerRules::allowsPictures(mode);
    const bool documents = !generating && composerRules::allowsDocuments(mode);
    m_camera->setEnabled(pictures);
    m_photo->setEnabled(pictures);
    m_document->setEnabled(documents);
    m_voice->setEnabled(!generating && composerRules::allowsVoiceCall(mode));
    m_assistant->setEnabled(!generating);
    m_assistant->setSelected(mode == AnswerMode::agent);
    m_mode->setEnabled(!generating);
    m_mode->setSymbol(answerMode::symbolName(mode));
    m_mode->setTitle(answerMode::displayName(mode));
    m_skills->setEnabled(!generating);
    for (QAction *action : m_skillGroup->actions())
        action->setChecked(action->data().toString() == toRaw(composer.selectedSkill()));
    // Search and deep thinking need a mode that allows documents but no attachment pending. With
    // one pending they are disabled yet still show the stored choice, which applies again when the
    // attachment goes.
    m_webSearch->setEnabled(documents && !hasAttachment);
    m_webSearch->setSelected(composer.isWebSearchEnabled());
    m_deepThinking->setEnabled(documents && !hasAttachment);
    m_deepThinking->setSelected(composer.isDeepThinkingEnabled());
    m_hint->setFullText(answerMode::downloadHint(mode));
    refreshHintColor();
    refreshCounter();
    // arrange() decides which of the two closes the line by asking whether stop is hidden, so the
    // pair must be switched together.
    m_send->setVisible(!generating);
    m_stop->setVisible(generating);
    refreshSend();
}

void ComposerControlsRow::refreshHintColor()
{
    QPalette palette = m_hint->palette();
    palette.setColor(QPalette::WindowText, tertiaryLabel());
    m_hint->setPalette(palette);
}

// Kept apart from refresh() so that a keystroke need not recompute the menus and the other
// buttons.
void ComposerControlsRow::refreshSend()
{
    const Composer &composer = m_controller.composer();
    m_send->setEnabled(composerRules::canSend(composer.draft(), composer.mode(),
                                              composer.pendingAttachment().has_value()));
}

void ComposerControlsRow::refreshCounter()
{
    const qsizetype remaining = composerRules::remainingCharacters(m_controller.composer().draft());
    // The number appears when fewer characters than the threshold remain and turns red at 0.
    // Showing or hiding it reaches the event filter, which has the row arranged again.
    m_counter->setVisible(remaining < composerRules::counterThreshold);
    m_counter->setText(QString::number(remaining));
    m_counter->setAccessibleName(QStringLiteral("还可输入 %1 个字符").arg(remaining));
    applyColorRole(m_counter, remaining == 0 ? ColorRole::red : ColorRole::secondary);
}

// Returns the height the row needs at `width`. With `place` false it only measures, as sizeHint()
// needs; with true it also sets the children's geometry. Widths come from the size hints, so the
// result does not depend on where the children are now.
int ComposerControlsRow::arrange(int width, bool place) const
{
    // The controls in order, each at its own size, wrapping to a new line only where the next one
    // would not fit. The hint, the counter and send (or stop) close the last line: send at its
    // right end, the hint between taking what is left, cut with "…" down to a few characters
    // before the group moves to a line of its own.
    struct Line {
        QList<std::pair<QWidget *, QRect>> items;
        int height = 0;
    };
    QList<Line> lines(1);
    int x = 0;
    const auto add = [&](QWidget *widget, int itemWidth) {
        // The gap counts towards the next position: in a width of 100, a 60 px control leaves x at
        // 68, and a 40 px one wraps because 108 > 100. The test for x > 0 keeps a control wider
        // than the row from leaving an empty line before it.
        if (x > 0 && x + itemWidth > width) {
            lines.append(Line{});
            x = 0;
        }
        const int height = widget->sizeHint().height();
        lines.last().items.append({widget, QRect(x, 0, itemWidth, height)});
        lines.last().height = std::max(lines.last().height, height);
        x += itemWidth + spacing;
    };
    for (QWidget *widget : m_controls) {
        // isHidden() reports an explicit hide. isVisible() would be false for all the children
        // until the row itself is shown, and the measured height would be too small.
        if (!widget->isHidden())
            add(widget, widget->sizeHint().width());
    }
    QWidget *end = m_stop->isHidden() ? static_cast<QWidget *>(m_send) : m_stop;
    const int endWidth = end->sizeHint().width();
    // Includes the counter's gap, so 0 stands for no counter at all; the gap is taken off again
    // when the label is added.
    const int counter = m_counter->isHidden() ? 0 : m_counter->sizeHint().width() + spacing;
    const QFontMetrics metrics(m_hint->font());
    const int hintWanted = m_hint->sizeHint().width();
    const int hintLeast
            = std::min(hintWanted, metrics.horizontalAdvance(QStringLiteral("首次约…")) + 2);
    // Tests the whole closing group with the hint at its shortest. With width 600, x 400,
    // hintLeast 60, counter 40 and endWidth 36 the sum is 544 and the group stays; at x 470 it is
    // 614 and moves to a new line.
    if (x > 0 && x + hintLeast + spacing + counter + endWidth > width) {
        lines.append(Line{});
        x = 0;
    }
    // The hint gets what the others leave, up to its full width: 600 - 400 - 8 - 40 - 36 = 116 in
    // the example above. On a very narrow row the difference is negative and the hint shrinks to
    // 0. std::clamp needs hintWanted to be at least 0.
    const int hint = std::clamp(width - x - spacing - counter - endWidth, 0, hintWanted);
    add(m_hint, hint);
    if (counter > 0)
        add(m_counter, counter - spacing);
    const int endHeight = end->sizeHint().height();
    // Appended directly, so it cannot wrap away from its group. It sits against the right edge, at
    // 564 in the example, unless the items before it reach further; then it follows them instead
    // of overlapping.
    lines.last().items.append({end, QRect(std::max(x, width - endWidth), 0, endWidth, endHeight)});
    lines.last().height = std::max(lines.last().height, endHeight);

    // Placing waits for a second pass because a line's height is known only when its last item is
    // in. Items are centred vertically: one 30 px tall on a 36 px line is moved down by 3.
    int y = 0;
    for (const Line &line : lines) {
        if (place) {
            for (const auto &[widget, rect] : line.items)
                widget->setGeometry(rect.translated(0, y + (line.height - rect.height()) / 2));
        }
        y += line.height + spacing;
    }
    // The loop adds a gap after each line, the last included: two lines of 36 px make 88, and the
    // row is 80 tall.
    return y - spacing;
}

// The width is that of a single line, but the height belongs to the width the row has now, so the
// hint changes when a resize alters the number of lines.
QSize ComposerControlsRow::sizeHint() const
{
    // Everything on one line, the hint whole.
    int width = 0;
    for (QWidget *widget : m_controls) {
        if (!widget->isHidden())
            width += widget->sizeHint().width() + spacing;
    }
    width += m_hint->sizeHint().width() + spacing;
    if (!m_counter->isHidden())
        width += m_counter->sizeHint().width() + spacing;
    width += m_send->sizeHint().width();
    // As tall as the lines at the width the row has: the panel above grows with them.
    return {width, arrange(this->width() > 0 ? this->width() : width, false)};
}

QSize ComposerControlsRow::minimumSizeHint() const
{
    // As narrow as the widest control; the lines then grow in number.
    int widest = 0;
    // Hidden controls count too, so the minimum width does not jump when one of them appears.
    for (QWidget *widget : m_controls)
        widest = std::max(widest, widget->sizeHint().width());
    return {widest, sizeHint().height()};
}

void ComposerControlsRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int height = arrange(width(), true);
    // The parent is told only when the height differs. The new height can make it resize the row
    // again, and the comparison ends that exchange once the number of lines has settled.
    if (height != m_arrangedHeight) {
        m_arrangedHeight = height;
        updateGeometry();
    }
}

bool ComposerControlsRow::event(QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // Storing the height here lets the next resize compare with the current arrangement.
        // updateGeometry() is unconditional because a new title can change the preferred width
        // while the height stays the same.
        m_arrangedHeight = arrange(width(), true);
        updateGeometry();
        return true;
    }
    return QWidget::event(event);
}

bool ComposerControlsRow::eventFilter(QObject *watched, QEvent *event)
{
    // A control shown, hidden or resized (a new mode's title, the counter) rearranges the row.
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::LayoutRequest:
        // Posted, not handled at once, so the child finishes its change first; Qt also merges
        // pending layout requests, and the many changes of one refresh() lead to one arrangement.
        // The event queue owns the new event.
        QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void ComposerControlsRow::paintEvent(QPaintEvent *)
{
    // The switch's accent glow spreads beyond its circle, so it is painted here, beneath it.
    const double opacity = m_assistant->shadowOpacity() * (m_assistant->isEnabled() ? 1.0 : 0.45);
    if (opacity <= 0 || !m_assistant->isVisible())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(m_assistant->geometry()).translated(0, 2);
    const double scale = m_assistant->currentScale();
    // Scales about the circle's centre, so the glow stays under the button while it grows or
    // shrinks; scaling alone would work from the row's corner and shift it.
    painter.translate(circle.center());
    painter.scale(scale, scale);
    painter.translate(-circle.center());
    painter.setPen(Qt::NoPen);
    // A blur of radius 7, as rings of falling opacity.
    constexpr int steps = 7;
    QColor glow = Theme::shared().accent();
    // Drawn from the largest ellipse inwards, so the layers add up towards the button. At opacity
    // 1 the outermost has alpha (1 - 7/8) / 2.5 = 0.05 and the innermost (1 - 1/8) / 2.5 = 0.35.
    // The button, a child, is then painted over the middle.
    for (int i = steps; i >= 1; --i) {
        glow.setAlphaF(float(opacity * (1.0 - double(i) / (steps + 1)) / 2.5));
        painter.setBrush(glow);
        painter.drawEllipse(circle.adjusted(-i, -i, i, i));
    }
}

} // namespace nimbra
