/*
 * Builds a chat row from nested layouts: a spacer on either side of a column that holds the bubble
 * and, below it, the footer. Message data enters through the constructor or setMessage(), which
 * compares it with the stored copy and reruns just the refresh steps it affects. Widths flow
 * upwards: refreshText() measures text and attachments and hands the result to the bubble, whose
 * size hint adds the padding. Heights follow from the width, so text is laid out first and
 * settle() then yields the row's height. Speech controller signals end in refreshSpeech(), and
 * button clicks in the stored actions.
 */
#include "workspace/MessageRow.h"

#include "design/AccessibilitySettings.h"
#include "design/ActivityIndicator.h"
#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "messages/MessageContentParser.h"
#include "messages/ui/MessageAttachmentView.h"
#include "messages/ui/RichAssistantMessage.h"
#include "voice/LocalSpeechController.h"
#include "workspace/WidgetSettle.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbra {

namespace {

constexpr int markSide = 28;
constexpr int rowSpacing = 11;
constexpr int spacerMinimum = 100;
constexpr int middleSpacing = 7;
constexpr int bubbleSpacing = 9;
constexpr QMargins bubblePadding{15, 11, 15, 11};
constexpr qreal bubbleRadius = 14;
constexpr int footerSpacing = 8;
constexpr qreal userLineSpacing = 3;
constexpr int footerGlyph = 14;
constexpr int footerButtonSide = 20;

// The row is one container to assistive technology (a group); its text, attachments and buttons
// inside stay elements of their own.
class MessageRowAccessible : public QAccessibleWidget {
public:
    explicit MessageRowAccessible(QWidget *row) : QAccessibleWidget(row, QAccessible::Grouping) { }
};

// The initialiser of a function-local static runs once, so the factory is registered a single time
// however many rows are made.
void installAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(
                [](const QString &key, QObject *object) -> QAccessibleInterface * {
                    // Qt passes the class name as the key. Returning null for other classes leaves
                    // them to the remaining factories, and the widget test makes the cast below
                    // valid.
                    if (key == QLatin1String(MessageRow::staticMetaObject.className())
                        && object->isWidgetType())
                        return new MessageRowAccessible(static_cast<QWidget *>(object));
                    return nullptr;
                });
        return true;
    }();
    Q_UNUSED(installed);
}

// `color` at `opacity` of its own opacity.
QColor faded(QColor color, qreal opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

// No bubble is wider than the timeline's column.
constexpr int widestBubbleContent = 760;

// The widest line of `text` in `font`, in pixels, but no more than `cap`: measuring stops at the
// first line that reaches it, and a line too long to fit in any case is not measured at all.
int widestLine(const QString &text, const QFont &font, int cap = widestBubbleContent)
{
    const QFontMetrics metrics(font);
    // No character of the text font is narrower than this.
    const qsizetype certainlyWider = cap / 3;
    int widest = 0;
    for (QStringView line : QStringView(text).split(u'\n')) {
        // With the default cap of 760 the limit is 253, so a line of 254 UTF-16 units returns 760
        // unmeasured. This keeps huge pasted lines cheap.
        if (line.size() > certainlyWider)
            return cap;
        // The result stays between 0, for empty text, and the cap.
        widest = std::max(widest, metrics.horizontalAdvance(line.toString()));
        if (widest >= cap)
            return cap;
    }
    return widest;
}

// Decides whether setMessage() rebuilds the attachment view. A field that view displays must be
// compared here, or a change to it would leave the old view in place.
bool sameAttachments(const WorkspaceMessage &a, const WorkspaceMessage &b)
{
    return a.role == b.role && a.imageURL == b.imageURL && a.attachmentURL == b.attachmentURL
            && a.attachmentName == b.attachmentName && a.attachmentIsImage == b.attachmentIsImage
            && a.additionalAttachments == b.additionalAttachments
            && a.syncedAttachmentNames == b.syncedAttachmentNames;
}

QLabel *captionLabel(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    // Keeps Qt from reading markup into the label, so an error message that contains tags appears
    // literally.
    label->setTextFormat(Qt::PlainText);
    label->setFont(textStyle::font(TextStyle::caption2));
    return label;
}

} // namespace

// The user's text: verbatim, selectable, wrapped to the bubble, 3 px between lines, as tall as
// the text. Its natural width is that of its widest line, so a short message gets a small bubble.
class UserMessageText : public QTextBrowser {
public:
    explicit UserMessageText(QWidget *parent) : QTextBrowser(parent)
    {
        setObjectName(QStringLiteral("messageText"));
        setFrameShape(QFrame::NoFrame);
        setOpenLinks(false);
        setOpenExternalLinks(false);
        setUndoRedoEnabled(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // The widget is made as tall as its document, so there is nothing to scroll, and a scroll
        // bar would take width away from the text and wrap it differently.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::ClickFocus);
        setFont(textStyle::font(TextStyle::body));
        // The viewport, the widget and the Base colour all have to let the background through, or
        // a rectangle would cover the bubble's rounded fill.
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        QPalette transparent = palette();
        transparent.setColor(QPalette::Base, Qt::transparent);
        setPalette(transparent);
        // widestLine() measures characters alone. A document margin would take space from that
        // width and make a fitting line wrap.
        document()->setDocumentMargin(0);
        // A change of width rewraps the text and alters the document's size; this signal turns
        // that into a new widget height.
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                this, [this] { fitHeight(); });
        setFixedHeight(0);
    }

    void setMessageText(const QString &text)
    {
        // Setting the text again would drop the user's selection, so an equal text is left alone.
        if (text == m_text)
            return;
        m_text = text;
        setPlainText(text);
        // setPlainText() replaces the content, so the line distance has to be merged in
        // afterwards, across the whole document: each line break in the text starts a block with a
        // format of its own.
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat format;
        format.setLineHeight(userLineSpacing, QTextBlockFormat::LineDistanceHeight);
        cursor.mergeBlockFormat(format);
        // Marks the width as unmeasured; naturalWidth() measures it when next asked.
        m_naturalWidth = -1;
        fitHeight();
        updateGeometry();
    }
    const QString &messageText() const { return m_text; }

    int naturalWidth() const
    {
        // The 2 px are slack for fractional glyph widths, so that the widest line does not wrap in
        // a bubble of its own size. A line measuring 118 gives 120, a capped one 762.
        if (m_naturalWidth < 0)
            m_naturalWidth = widestLine(m_text, font()) + 2;
        return m_naturalWidth;
    }

    QSize sizeHint() const override { return {naturalWidth(), height()}; }
    QSize minimumSizeHint() const override { return {16, height()}; }
    // Answers any resource request with nothing, so the browser loads no files or images on behalf
    // of a message.
    QVariant loadResource(int, const QUrl &) override { return {}; }

private:
    void fitHeight()
    {
        // Layout heights can be fractional: 40.2 becomes 41, which keeps the last line from being
        // cut off.
        const int h = qCeil(document()->size().height());
        // This runs from the document's size signal, so an unchanged height must not set off
        // another round of layout.
        if (h != height())
            setFixedHeight(h);
        // Making the text visible to the cursor can scroll the view while it is still too short,
        // and with the bars hidden the user could not scroll back.
        verticalScrollBar()->setValue(0);
    }

    QString m_text;
    mutable int m_naturalWidth = -1;
};

// The bubble: the attachments and the text on a rounded fill, sized to its content up to the
// width the row leaves it.
class MessageBubble : public QWidget {
public:
    MessageBubble(bool isAssistant, AccessibilitySettings &accessibility, QWidget *parent)
        : QWidget(parent), m_isAssistant(isAssistant), m_accessibility(accessibility)
    {
        setObjectName(QStringLiteral("messageBubble"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(bubblePadding);
        m_layout->setSpacing(bubbleSpacing);
    }

    // Holds the attachments at index 0 and the text after them; MessageRow fills it.
    QVBoxLayout *contentLayout() const { return m_layout; }
    // The content's own width, without padding; set by the row.
    void setNaturalWidth(int width)
    {
        if (width == m_naturalWidth)
            return;
        m_naturalWidth = width;
        updateGeometry();
    }

    // The width comes from the row's measurement, the height from the layout. A natural width of
    // 200 gives 15 + 200 + 15 = 230.
    QSize sizeHint() const override
    {
        const QSize content = QWidget::sizeHint();
        return {m_naturalWidth + bubblePadding.left() + bubblePadding.right(), content.height()};
    }
    QSize minimumSizeHint() const override
    {
        const QSize content = QWidget::minimumSizeHint();
        // Lets a wide bubble shrink and wrap its text in a narrow window, while a small one keeps
        // its own width: a hint of 230 may go down to 64, a hint of 50 stays at 50.
        return {std::min(sizeHint().width(), 64), content.height()};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ThemeColors &colors = Theme::shared().colors();
        QColor fill;
        if (!m_isAssistant)
            fill = faded(Theme::shared().accent(), 0.14);
        else
            fill = glass::fill(glass::Material::regular, colors,
                               m_accessibility.reduceTransparency());
        // Half of the 0.75 px outline lies outside the box, so an inset of 0.375 px keeps it from
        // being clipped at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375);
        painter.setBrush(fill);
        painter.setPen(QPen(faded(colors.separator, 0.45), 0.75));
        painter.drawRoundedRect(box, bubbleRadius, bubbleRadius);
    }

private:
    bool m_isAssistant;
    AccessibilitySettings &m_accessibility;
    QVBoxLayout *m_layout;
    int m_naturalWidth = 0;
};

FooterButton::FooterButton(const QString &symbol, const QString &accessibleName, QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol)
{
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, this);
    m_spinner->setFixedSize(12, 12);
    // Centres the spinner: (20 - 12) / 2 = 4 px from the left and the top.
    m_spinner->move((footerButtonSide - 12) / 2, (footerButtonSide - 12) / 2);
    m_spinner->hide();
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void FooterButton::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

// Swaps the symbol for the spinner and nothing else: the button stays enabled and can still be
// clicked while busy.
void FooterButton::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    m_spinner->setVisible(busy);
    update();
}

QSize FooterButton::sizeHint() const
{
    return {footerButtonSide, footerButtonSide};
}

void FooterButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Drawn before the busy check, so the focus ring remains visible around the spinner.
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::shared().accent(), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }
    if (m_busy)
        return;
    // Set after the ring is drawn, so pressing dims the symbol alone.
    if (isDown())
        painter.setOpacity(0.55);
    const QColor color = Theme::shared().colors().secondaryLabel;
    painter.drawPixmap((width() - footerGlyph) / 2, (height() - footerGlyph) / 2,
                       SymbolIcons::pixmap(m_symbol, footerGlyph, color, devicePixelRatioF()));
}

// Creates the parts for the message's role, fills them, and connects signals last. Role and speech
// support are settled here: a row made without a controller gets neither the speak button nor the
// error label later.
MessageRow::MessageRow(const WorkspaceMessage &message, bool showTimestamp,
                       LocalSpeechController *speech, AccessibilitySettings &accessibility,
                       MessageRowActions actions, QWidget *parent)
    : QWidget(parent),
      m_message(message),
      m_showTimestamp(showTimestamp),
      m_speech(speech),
      m_accessibility(accessibility),
      m_actions(std::move(actions))
{
    installAccessibility();
    setObjectName(QStringLiteral("messageRow"));
    setProperty("messageID", message.id);
    const bool assistant = isAssistant();

    // An assistant's row reserves 28 + 11 = 39 px for the mark on the left and at least 100 + 11 =
    // 111 px on the right. In a row 600 px wide that leaves up to 450 px for the middle column, so
    // 420 px for content within the bubble's padding. A user's row has just the flexible spacer,
    // on the left.
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(rowSpacing);
    // The mark is painted by the row itself, so that screen readers pass over it. Box layouts
    // add no spacing next to spacer items: the gaps are part of them.
    if (assistant)
        m_layout->addSpacerItem(new QSpacerItem(markSide + rowSpacing, markSide, QSizePolicy::Fixed,
                                                QSizePolicy::Fixed));
    else
        m_layout->addSpacerItem(new QSpacerItem(spacerMinimum + rowSpacing, 0,
                                                QSizePolicy::MinimumExpanding,
                                                QSizePolicy::Minimum));

    m_middle = new QVBoxLayout;
    m_middle->setSpacing(middleSpacing);
    const Qt::Alignment side = assistant ? Qt::AlignLeft : Qt::AlignRight;
    m_bubble = new MessageBubble(assistant, accessibility, this);
    m_middle->addWidget(m_bubble, 0, side | Qt::AlignTop);

    m_footer = new QWidget(this);
    m_footer->setObjectName(QStringLiteral("messageFooter"));
    auto *footerLayout = new QHBoxLayout(m_footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(footerSpacing);
    m_time = captionLabel(QStringLiteral("messageTime"), m_footer);
    footerLayout->addWidget(m_time, 0, Qt::AlignVCenter);
    if (assistant) {
        if (m_speech) {
            m_speechError = captionLabel(QStringLiteral("speechError"), m_footer);
            footerLayout->addWidget(m_speechError, 0, Qt::AlignVCenter);
        }
        m_regenerate = new FooterButton(QStringLiteral("arrow.clockwise"),
                                        QStringLiteral("重新生成回答"), m_footer);
        m_regenerate->setObjectName(QStringLiteral("regenerateButton"));
        // FooterButton paints no text, so this does not show on screen.
        m_regenerate->setText(QStringLiteral("重新生成回答"));
        footerLayout->addWidget(m_regenerate);
        // Reading aloud needs both the controller, whose state the button displays, and an action
        // to run.
        if (m_speech && m_actions.speak) {
            m_speak = new FooterButton(QStringLiteral("speaker.wave.2"), QStringLiteral("朗读回答"),
                                       m_footer);
            m_speak->setObjectName(QStringLiteral("speakButton"));
            footerLayout->addWidget(m_speak);
        }
        m_copy = new FooterButton(QStringLiteral("doc.on.doc"), QStringLiteral("复制回答"),
                                  m_footer);
        m_copy->setObjectName(QStringLiteral("copyButton"));
        m_copy->setText(QStringLiteral("复制"));
        footerLayout->addWidget(m_copy);
    }
    m_middle->addWidget(m_footer, 0, side);
    m_layout->addLayout(m_middle, 1);
    if (assistant)
        m_layout->addSpacerItem(new QSpacerItem(spacerMinimum + rowSpacing, 0,
                                                QSizePolicy::MinimumExpanding,
                                                QSizePolicy::Minimum));

    // Attachments come first because refreshText() includes their width in the bubble's.
    buildAttachments();
    refreshText();
    refreshFooter();
    refreshColors();

    // Each action is looked up when pressed, so a row never holds on to a stale closure.
    if (m_regenerate)
        connect(m_regenerate, &QAbstractButton::clicked, this, [this] {
            if (m_actions.regenerate)
                m_actions.regenerate();
        });
    if (m_copy)
        connect(m_copy, &QAbstractButton::clicked, this, [this] {
            if (m_actions.copy)
                m_actions.copy();
        });
    if (m_speak) {
        connect(m_speak, &QAbstractButton::clicked, this, [this] {
            if (m_actions.speak)
                m_actions.speak();
        });
        // The list works because these signals share one signature. They carry no message id here,
        // so refreshSpeech() compares ids itself.
        for (auto signal : {&LocalSpeechController::activeMessageIDChanged,
                            &LocalSpeechController::isPreparingChanged,
                            &LocalSpeechController::errorMessageChanged,
                            &LocalSpeechController::failedMessageIDChanged})
            connect(m_speech, signal, this, &MessageRow::refreshSpeech);
        // Signals report later changes; a row created while its message is already being read has
        // to fetch the present state.
        refreshSpeech();
    } else if (m_speechError && m_speech) {
        // Without a speak button the error line is all that can change, so the two signals behind
        // it suffice.
        for (auto signal : {&LocalSpeechController::errorMessageChanged,
                            &LocalSpeechController::failedMessageIDChanged})
            connect(m_speech, signal, this, &MessageRow::refreshSpeech);
        refreshSpeech();
    }
    connect(&Theme::shared(), &Theme::changed, this, &MessageRow::refreshColors);
}

MessageRow::~MessageRow() = default;

// Defined here because the header merely declares MessageBubble, and converting the pointer to
// QWidget needs the full class.
QWidget *MessageRow::bubble() const
{
    return m_bubble;
}

// Replaces the view as a whole instead of updating it. refreshText() has to follow, since the new
// view may need a different width.
void MessageRow::buildAttachments()
{
    if (m_attachments) {
        m_attachments->hide();
        // Deletion waits for the event loop, as the change may have been triggered from inside the
        // old view's own handler. Hiding it first takes it out of the layout's calculation at
        // once.
        m_attachments->deleteLater();
        m_attachments = nullptr;
    }
    MessageAttachmentView::ImageEditHandler edit;
    // With no action the handler stays empty. Otherwise it looks the action up again when called,
    // as the footer buttons do.
    if (m_actions.imageEdit)
        edit = [this](ImageEditAction action) {
            if (m_actions.imageEdit)
                m_actions.imageEdit(action);
        };
    m_attachments = new MessageAttachmentView(m_message, std::move(edit), m_bubble);
    m_attachments->setObjectName(QStringLiteral("messageAttachments"));
    // Index 0 keeps the attachments above a text widget that already exists when the view is
    // rebuilt.
    m_bubble->contentLayout()->insertWidget(0, m_attachments);
}

// Creates the text widget for the row's role on first use, updates it afterwards, and then derives
// the bubble's content width.
void MessageRow::refreshText()
{
    const QFont body = textStyle::font(TextStyle::body);
    int natural = 0;
    if (isAssistant()) {
        if (!m_rich) {
            m_rich = new RichAssistantMessage(m_bubble);
            m_rich->setObjectName(QStringLiteral("messageText"));
            m_rich->setFont(body);
            m_bubble->contentLayout()->addWidget(m_rich);
        }
        m_rich->setText(m_message.text);
        // Code and thinking sections take the whole width; prose only its widest line (its
        // markup characters leave a little room for bold runs).
        const bool wide = m_message.text.contains(QStringLiteral("```"))
                || m_message.text.contains(MessageContentParser::thinkingOpenMarker());
        // Prose whose widest line measures 120 px asks for 124; the same text with a code fence
        // asks for the full 760.
        natural = wide ? widestBubbleContent : widestLine(m_message.text, body) + 4;
    } else {
        if (!m_userText) {
            m_userText = new UserMessageText(m_bubble);
            m_bubble->contentLayout()->addWidget(m_userText);
        }
        m_userText->setMessageText(m_message.text);
        natural = m_userText->naturalWidth();
    }
    // The wider part decides: text of 124 px under attachments of 300 px gives 300, and so a
    // bubble of 330 px with its padding.
    if (m_attachments && m_attachments->rowCount() > 0)
        natural = std::max(natural, m_attachments->sizeHint().width());
    static_cast<MessageBubble *>(m_bubble)->setNaturalWidth(natural);
}

void MessageRow::refreshFooter()
{
    m_time->setVisible(m_showTimestamp);
    if (m_showTimestamp)
        m_time->setText(messageTimeText(m_message.createdAt));
    // A user's footer holds nothing but the time, so without it the footer is hidden and takes no
    // height. An assistant's stays for its buttons.
    m_footer->setVisible(m_showTimestamp || isAssistant());
}

void MessageRow::refreshSpeech()
{
    // The QPointer becomes null when the controller is destroyed, so a row may outlive it.
    if (!m_speech)
        return;
    // The controller serves all rows, so its state counts here only if the id matches. For a
    // matching row the button shows the spinner while preparing and the stop symbol afterwards;
    // other rows show the speaker.
    const bool active = m_speech->activeMessageID() == m_message.id;
    if (m_speak) {
        const bool preparing = active && m_speech->isPreparing();
        m_speak->setBusy(preparing);
        m_speak->setSymbol(active ? QStringLiteral("stop.fill") : QStringLiteral("speaker.wave.2"));
        const QString label = active ? QStringLiteral("停止朗读") : QStringLiteral("朗读回答");
        // Rows hear of changes that concern other messages too, so an unchanged label is not set
        // again.
        if (m_speak->accessibleName() != label) {
            m_speak->setAccessibleName(label);
            m_speak->setText(label);
        }
    }
    if (m_speechError) {
        // Both parts are required: the failure must belong to this message, and there must be a
        // text, which the next line dereferences.
        const bool failed = m_speech->failedMessageID() == m_message.id
                && m_speech->errorMessage().has_value();
        const QString text = failed ? *m_speech->errorMessage() : QString();
        if (m_speechError->text() != text)
            m_speechError->setText(text);
        if (m_speechError->isVisibleTo(m_footer) != failed)
            m_speechError->setVisible(failed);
    }
}

void MessageRow::refreshColors()
{
    const ThemeColors &colors = Theme::shared().colors();
    // A palette stores finished colours, so it has to be rewritten on a theme change. The mark and
    // the bubble look theirs up while painting and need just the update() at the end.
    QPalette time = m_time->palette();
    time.setColor(QPalette::WindowText, faded(colors.secondaryLabel, 0.7));
    m_time->setPalette(time);
    if (m_speechError)
        applyColorRole(m_speechError, ColorRole::orange);
    update();
}

// The new message must keep the role and id the row was built with, as the layout's side, the
// footer's buttons and the messageID property are set in the constructor alone.
bool MessageRow::setMessage(const WorkspaceMessage &message)
{
    if (message == m_message)
        return false;
    // The differences are taken before m_message is overwritten, since the refresh steps below
    // read the new values from it.
    const bool attachmentsChanged = !sameAttachments(message, m_message);
    const bool textChanged = message.text != m_message.text;
    const bool timeChanged = message.createdAt != m_message.createdAt;
    m_message = message;
    if (attachmentsChanged)
        buildAttachments();
    // Changed attachments also require this step, even with the same text, because they take part
    // in the bubble's width.
    if (textChanged || attachmentsChanged)
        refreshText();
    if (timeChanged)
        refreshFooter();
    // A message that differs in some other field is stored as well, but gives false.
    return textChanged || attachmentsChanged || timeChanged;
}

void MessageRow::setShowTimestamp(bool show)
{
    if (show == m_showTimestamp)
        return;
    m_showTimestamp = show;
    refreshFooter();
}

int MessageRow::settle(int width)
{
    return settleWidgetHeight(this, width);
}

void MessageRow::paintEvent(QPaintEvent *)
{
    if (!isAssistant())
        return;
    // The assistant's mark: a tinted circle with the sparkles symbol, level with the bubble's top.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Theme::shared().accent();
    // The mark sits at the row's origin, in the space kept free by the first spacer. Its 14 px
    // symbol is centred at (28 - 14) / 2 = 7 px.
    const QRectF mark(0, 0, markSide, markSide);
    painter.setPen(Qt::NoPen);
    painter.setBrush(faded(accent, 0.13));
    painter.drawEllipse(mark);
    constexpr int glyph = 14;
    painter.drawPixmap(
            (markSide - glyph) / 2, (markSide - glyph) / 2,
            SymbolIcons::pixmap(QStringLiteral("sparkles"), glyph, accent, devicePixelRatioF()));
}

} // namespace nimbra
