/*
 * Renders an assistant reply as a column of widgets, one per block that MessageContentParser finds
 * in the text, and updates them in place as the reply grows. setText matches new blocks to
 * existing views by position and kind; each view then changes only what differs, text blocks by
 * paragraph chunk and code or thinking blocks by appending. Views size themselves to their
 * document, so the reply has no vertical scrolling of its own. Link clicks travel from a text
 * block through openLink to the replaceable opener. Colours come from the shared Theme, and its
 * changed signal makes the views recolour or repaint.
 */
#include "messages/ui/RichAssistantMessage.h"

#include "design/GlassSurface.h"
#include "design/PlainButton.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "messages/InlineMarkdown.h"
#include "platform/ClipboardText.h"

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

namespace nimbra {

namespace {

constexpr qreal lineSpacing = 3;
// A text block re-renders from its first changed paragraph; a paragraph longer than this is cut
// at a line end (and a line longer than the hard limit anywhere) so that one update of a long
// streamed paragraph stays small. Inline markup does not reach across such a cut.
constexpr qsizetype softChunkLength = 4096;
constexpr qsizetype hardChunkLength = 16384;

// Scales the alpha the colour already has instead of replacing it: a colour at alpha 0.5 with
// opacity 0.5 ends at 0.25.
QColor alpha(QColor color, qreal opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

// The paragraphs of a text block: each ends after its blank lines.
QList<QStringView> splitChunks(QStringView text)
{
    // The chunks are views into the caller's text, so that text must outlive them. Joined together
    // they give back the whole text, blank lines included, which rerender relies on. "a\n\nb"
    // gives "a\n\n" and "b"; empty text gives no chunks.
    QList<QStringView> chunks;
    qsizetype chunkStart = 0, lineStart = 0;
    bool previousBlank = false;
    while (lineStart < text.size()) {
        qsizetype lineEnd = text.indexOf(u'\n', lineStart);
        // A line includes its newline; the last line may have none and then ends with the text.
        lineEnd = lineEnd < 0 ? text.size() : lineEnd + 1;
        if (lineEnd - lineStart > hardChunkLength) {
            // An overlong line is handled in pieces that count as lines below. 40000 characters
            // without a newline become chunks of 16384, 16384 and 7232, because each later piece
            // starts more than softChunkLength after its chunk began.
            qsizetype cut = lineStart + hardChunkLength;
            if (text[cut - 1].isHighSurrogate())
                --cut;
            // The cut steps back by one if it would separate a surrogate pair, since half a pair
            // is not a valid character in either chunk.
            lineEnd = cut;
        }
        const QStringView line = text.sliced(lineStart, lineEnd - lineStart);
        bool blank = true;
        for (QChar c : line) {
            if (!c.isSpace()) {
                blank = false;
                break;
            }
        }
        // The break comes at the first non-blank line after blank ones, so a run of several blank
        // lines stays with the paragraph before it.
        const bool paragraphStarts = previousBlank && !blank;
        // The length is tested only at line starts, so a chunk may pass 4096 characters: it closes
        // at the first line start at or beyond that distance.
        const bool tooLong = lineStart - chunkStart >= softChunkLength;
        if (lineStart > chunkStart && (paragraphStarts || tooLong)) {
            chunks.append(text.sliced(chunkStart, lineStart - chunkStart));
            chunkStart = lineStart;
        }
        previousBlank = blank;
        lineStart = lineEnd;
    }
    // The loop closes a chunk only when a later line begins, so the last chunk is added here.
    if (chunkStart < text.size())
        chunks.append(text.sliced(chunkStart));
    return chunks;
}

// A read-only, selectable text view as tall as its text: no vertical scrolling, optional
// sideways scrolling (code). Loads no resources and follows no link by itself.
class FlowTextView : public QTextBrowser {
public:
    FlowTextView(bool wrap, QWidget *parent) : QTextBrowser(parent), m_wrap(wrap)
    {
        setFrameShape(QFrame::NoFrame);
        // With link opening off, a click only emits anchorClicked, and the owner decides what
        // happens.
        setOpenLinks(false);
        setOpenExternalLinks(false);
        // The text is set by code alone, so an undo history would only grow with each streamed
        // update.
        setUndoRedoEnabled(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(wrap ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
        setLineWrapMode(wrap ? QTextEdit::WidgetWidth : QTextEdit::NoWrap);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::ClickFocus);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        // Only the base is ours; text colour and font come from the caller around the message.
        QPalette transparent;
        transparent.setColor(QPalette::Base, Qt::transparent);
        setPalette(transparent);
        document()->setDocumentMargin(0);
        resetBlockFormat();
        // The document's size changes with its content and also when a new width rewraps the
        // lines, so this one connection keeps a wrapping view at the right height in both cases.
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                this, [this] { fitHeight(); });
        setFixedHeight(0);
    }

    void setForeground(const QColor &color)
    {
        // Starts from the current palette so that the transparent base set in the constructor is
        // kept.
        QPalette p = palette();
        p.setColor(QPalette::Text, color);
        setPalette(p);
    }

    // The 3-px line spacing; new blocks take it over from the one they split from.
    void resetBlockFormat()
    {
        QTextCursor cursor(document());
        QTextBlockFormat format;
        format.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
        cursor.select(QTextCursor::Document);
        cursor.mergeBlockFormat(format);
    }

    // Plain text that usually grows at its end while a reply streams: append what is new.
    void setPlainContent(const QString &text)
    {
        if (text == m_plain)
            return;
        QTextCursor cursor(document());
        // Only the added tail is inserted: going from "ab" to "abcd" inserts "cd" and leaves the
        // laid-out text and the reader's selection alone. Text that changed anywhere earlier takes
        // the other branch and is written anew.
        if (!m_plain.isEmpty() && text.startsWith(m_plain)) {
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(text.sliced(m_plain.size()));
        } else {
            document()->clear();
            // Clearing the document also drops the line spacing, so it is set again before the
            // text goes in and its new blocks inherit it.
            resetBlockFormat();
            cursor = QTextCursor(document());
            cursor.insertText(text);
        }
        // The source string is kept because the next call compares against it and the code block
        // copies it to the clipboard.
        m_plain = text;
        settleCursor();
    }

    // Keeps the view's own caret at the start, so that text arriving at the caret does not drag
    // the view sideways; a selection the reader made stays.
    void settleCursor()
    {
        QTextCursor caret = textCursor();
        if (!caret.hasSelection() && caret.position() != 0) {
            caret.setPosition(0);
            setTextCursor(caret);
        }
    }

    const QString &plainContent() const { return m_plain; }

    // The height is whatever fitHeight last fixed. The width is only a nominal hint, since the
    // horizontal policy expands, and the small minimum lets a narrow window squeeze the view.
    QSize sizeHint() const override { return {64, height()}; }
    QSize minimumSizeHint() const override { return {16, height()}; }

    // Refusing every resource keeps the document from reading files or other content that its text
    // might refer to.
    QVariant loadResource(int, const QUrl &) override { return {}; }

    void fitHeight()
    {
        // Rounds up so that a fractional height does not clip the last line.
        int h = qCeil(document()->size().height());
        // Unwrapped text wider than the viewport brings up the horizontal scroll bar, which takes
        // its height from the viewport; adding it here keeps the last line visible.
        if (!m_wrap && document()->idealWidth() > viewport()->width())
            h += horizontalScrollBar()->sizeHint().height();
        // setFixedHeight resizes the view, and the resize of an unwrapped view calls fitHeight
        // again. The second pass finds the height unchanged and ends there.
        if (h != height())
            setFixedHeight(h);
        // Everything fits, so any vertical offset left by moving the caret is undone.
        verticalScrollBar()->setValue(0);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTextBrowser::resizeEvent(event);
        // Without wrapping a new width leaves the document's size alone, so no size signal comes,
        // yet the scroll bar may have appeared or gone.
        if (!m_wrap)
            fitHeight();
    }

private:
    bool m_wrap;
    QString m_plain;
};

} // namespace

// What setText needs from a block's view, whatever its kind. Each implementation is also the
// widget itself, so destroying the view through this interface destroys the widget, and Qt then
// takes it out of its parent and layout. expand does nothing unless a view can collapse.
class RichAssistantMessage::BlockView {
public:
    virtual ~BlockView() = default;
    virtual QWidget *widget() = 0;
    virtual void setContent(const MessageContentBlock &block) = 0;
    virtual void expand() { }
};

namespace {

// A text block: inline markdown rendered straight into the document as formatted runs.
class TextBlockView : public FlowTextView, public RichAssistantMessage::BlockView {
public:
    TextBlockView(QWidget *parent, std::function<void(const QUrl &)> openLink)
        : FlowTextView(/*wrap*/ true, parent)
    {
        setObjectName(QStringLiteral("textBlock"));
        connect(this, &QTextBrowser::anchorClicked, this, std::move(openLink));
        // Link and code colours are stored in the document's character formats, so a theme change
        // needs the text rendered again and not just repainted.
        connect(&Theme::shared(), &Theme::changed, this, [this] { rerender(); });
    }

    QWidget *widget() override { return this; }

    void setContent(const MessageContentBlock &block) override { setMarkdown(block.content); }

    void setMarkdown(const QString &text)
    {
        const QList<QStringView> chunks = splitChunks(text);
        // Counts the leading chunks that are unchanged; they keep their rendered text and formats.
        // If "a\n\n", "b" becomes "a\n\n", "bc", one chunk stays and only the second is removed
        // and parsed again.
        qsizetype same = 0;
        while (same < chunks.size() && same < qsizetype(m_chunks.size())
               && chunks[same] == QStringView(m_chunks[size_t(same)]))
            ++same;
        if (same == chunks.size() && same == qsizetype(m_chunks.size()))
            return;
        QTextCursor cursor(document());
        // The start positions are recorded because markup disappears in rendering, so source
        // offsets do not match document positions. When chunks are only added there is no start to
        // look up, and the cursor goes to the document's end; the 1 subtracted is the final
        // paragraph mark that characterCount includes.
        cursor.setPosition(same < qsizetype(m_starts.size()) ? m_starts[size_t(same)]
                                                             : document()->characterCount() - 1);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        // Both lists shrink to the kept chunks and then grow together, so that entry i of each
        // describes the same chunk. If the text only became shorter, the loop below has nothing to
        // add.
        m_chunks.resize(size_t(same));
        m_starts.resize(size_t(same));
        for (qsizetype i = same; i < chunks.size(); ++i) {
            // The position is taken before the runs go in, because inserting moves the cursor to
            // the end of the chunk.
            m_starts.push_back(cursor.position());
            m_chunks.push_back(chunks[i].toString());
            insertRuns(cursor, inlineMarkdown::parse(chunks[i]));
        }
        settleCursor();
    }

private:
    void rerender()
    {
        // The source is rebuilt from the chunks, and the lists must be emptied before setMarkdown
        // runs: otherwise it would find every chunk unchanged and return, leaving the cleared
        // document blank.
        QString text;
        for (const QString &chunk : m_chunks)
            text += chunk;
        m_chunks.clear();
        m_starts.clear();
        document()->clear();
        resetBlockFormat();
        setMarkdown(text);
    }

    void insertRuns(QTextCursor &cursor, const QList<InlineRun> &runs)
    {
        const ThemeColors &colors = Theme::shared().colors();
        for (const InlineRun &run : runs) {
            // Each run starts from a fresh format, so bold or link styling does not leak from the
            // run before. Without a foreground the run takes the view's own text colour.
            QTextCharFormat format;
            if (run.styles & InlineRun::strong)
                format.setFontWeight(QFont::Bold);
            if (run.styles & InlineRun::emphasis)
                format.setFontItalic(true);
            if (run.styles & InlineRun::strikethrough)
                format.setFontStrikeOut(true);
            if (run.styles & InlineRun::code) {
                // Only the font family changes, so inline code keeps the size of the text around
                // it.
                format.setFontFamilies(textStyle::monospaced().families());
                format.setBackground(colors.quaternaryFill);
            }
            // A link that may not be opened stays ordinary text with no anchor, so it neither
            // looks clickable nor emits anchorClicked.
            if (!run.link.isEmpty() && inlineMarkdown::isOpenableLink(run.link)) {
                format.setAnchor(true);
                format.setAnchorHref(run.link);
                format.setForeground(Theme::shared().accent());
                format.setFontUnderline(true);
                format.setToolTip(run.link);
            }
            cursor.insertText(run.text, format);
        }
    }

    std::vector<QString> m_chunks;
    std::vector<int> m_starts;
};

// A header with the language and a copy button above unwrapped code that scrolls sideways. The
// frame paints its own background, header tint and border beneath transparent children.
class CodeBlockView : public QFrame, public RichAssistantMessage::BlockView {
public:
    explicit CodeBlockView(QWidget *parent) : QFrame(parent)
    {
        setObjectName(QStringLiteral("codeBlock"));
        auto *column = new QVBoxLayout(this);
        // One pixel in from the edges, so that neither the code nor its scroll bar covers the
        // rounded border.
        column->setContentsMargins(1, 1, 1, 1);
        column->setSpacing(0);

        m_header = new QWidget(this);
        m_header->setFixedHeight(30);
        auto *row = new QHBoxLayout(m_header);
        row->setContentsMargins(11, 0, 11, 0);
        m_language = new QLabel(m_header);
        m_language->setObjectName(QStringLiteral("codeLanguage"));
        m_language->setTextFormat(Qt::PlainText);
        m_language->setFont(textStyle::font(TextStyle::caption2, QFont::DemiBold));
        m_copy = new PlainButton(QStringLiteral("doc.on.doc"), QStringLiteral("复制代码"),
                                 m_header);
        m_copy->setObjectName(QStringLiteral("copyCodeButton"));
        m_copy->setTextStyle(TextStyle::caption);
        m_copy->setAccessibleName(QStringLiteral("复制代码"));
        // Copies the source string, not the document's text or the reader's selection, so the
        // button yields the whole block exactly as it was set.
        connect(m_copy, &QAbstractButton::clicked, this,
                [this] { putTextOnClipboard(m_body->plainContent()); });
        row->addWidget(m_language);
        row->addStretch(1);
        row->addWidget(m_copy);
        column->addWidget(m_header);

        m_body = new FlowTextView(/*wrap*/ false, this);
        m_body->setObjectName(QStringLiteral("codeBody"));
        m_body->setFont(textStyle::monospaced(TextStyle::callout));
        // Replaces the zero margin from FlowTextView and lines the code up with the header's
        // 11-pixel side margins.
        m_body->document()->setDocumentMargin(11);
        column->addWidget(m_body);

        // Touches both the label and the body's scroll bar, so it can run only once both exist.
        refreshColors();
        connect(&Theme::shared(), &Theme::changed, this, [this] { refreshColors(); });
    }

    QWidget *widget() override { return this; }

    void setContent(const MessageContentBlock &block) override
    {
        // The language is shown in capitals, "cpp" as "CPP"; a block without one gets a general
        // title. The title doubles as the block's accessible name.
        const QString title = block.language ? block.language->toUpper() : QStringLiteral("代码");
        if (m_language->text() != title) {
            m_language->setText(title);
            setAccessibleName(title);
        }
        m_body->setPlainContent(block.content);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ThemeColors &colors = Theme::shared().colors();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by half the 0.6 pen width, so the whole border stroke falls inside the widget and
        // is not clipped at its edges.
        const QRectF box = QRectF(rect()).adjusted(0.3, 0.3, -0.3, -0.3);
        painter.fillPath(glass::roundedRect(box, 9), alpha(colors.textBackground, 0.72));
        // The header's tint is a plain rectangle, as in the original (not clipped to the corners).
        painter.fillRect(m_header->geometry(), alpha(colors.primaryLabel, 0.045 / 0.85));
        // The border is drawn last so that the fill and the header's tint do not cover it.
        painter.setPen(QPen(colors.separator, 0.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(glass::roundedRect(box, 9));
    }

private:
    void refreshColors()
    {
        const ThemeColors &colors = Theme::shared().colors();
        QPalette p = m_language->palette();
        p.setColor(QPalette::WindowText, colors.secondaryLabel);
        m_language->setPalette(p);
        // A slim scroller in the manner of the desktop's overlay scroll bars.
        const QColor handle = alpha(colors.secondaryLabel, 0.7);
        m_body->horizontalScrollBar()->setStyleSheet(
                QStringLiteral(
                        "QScrollBar:horizontal { height: 8px; background: transparent; "
                        "margin: 0 9px 1px 9px; }"
                        "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; "
                        "min-width: 24px; margin: 1px 0; }"
                        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
                        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
                        .arg(QStringLiteral("rgba(%1, %2, %3, %4)")
                                     .arg(handle.red())
                                     .arg(handle.green())
                                     .arg(handle.blue())
                                     .arg(handle.alpha())));
        update();
    }

    QWidget *m_header;
    QLabel *m_language;
    PlainButton *m_copy;
    FlowTextView *m_body;
};

// The thinking panel's header: symbol, "思考过程" and a chevron across the whole row; a click
// anywhere on it toggles the panel.
class ThinkingHeader : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString chevronSymbol READ chevronSymbol)
public:
    explicit ThinkingHeader(QWidget *parent) : QAbstractButton(parent)
    {
        // Before anything below asks for (and caches) the header's accessible interface.
        installAccessibility();
        setObjectName(QStringLiteral("thinkingHeader"));
        setText(QStringLiteral("思考过程"));
        // Checked means expanded. The button must be checkable first, because setChecked has no
        // effect on one that is not.
        setCheckable(true);
        setChecked(true);
        setFont(textStyle::font(TextStyle::callout, QFont::DemiBold));
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(this, &QAbstractButton::toggled, this, [this] {
            update();
            QAccessible::State changed;
            // In a state change event the set bits name what changed, not the new values; expanded
            // and collapsed flip together, so both are set.
            changed.expanded = changed.collapsed = true;
            QAccessibleStateChangeEvent event(this, changed);
            QAccessible::updateAccessibility(&event);
        });
        connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    }

    bool isExpanded() const { return isChecked(); }
    QString chevronSymbol() const
    {
        return isExpanded() ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // The 6 is the gap after the symbol and the 24 the room kept for the chevron, as in
        // paintEvent.
        return {metrics.height() + 6 + metrics.horizontalAdvance(text()) + 24, metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (isDown())
            painter.setOpacity(0.55);
        const QColor color = Theme::shared().colors().secondaryLabel;
        const QFontMetrics metrics(font());
        const int glyph = metrics.height();
        const qreal ratio = devicePixelRatioF();
        painter.drawPixmap(
                0, (height() - glyph) / 2,
                SymbolIcons::pixmap(QStringLiteral("brain.head.profile"), glyph, color, ratio));
        painter.setPen(color);
        painter.setFont(font());
        // The 30 is the 6-pixel gap plus 24 for the chevron. At a width of 300 and a glyph of 16
        // the text runs from 22 to 276.
        painter.drawText(QRect(glyph + 6, 0, width() - glyph - 30, height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text());
        const int chevron = QFontMetrics(textStyle::font(TextStyle::caption)).height();
        painter.drawPixmap(width() - chevron, (height() - chevron) / 2,
                           SymbolIcons::pixmap(chevronSymbol(), chevron, color, ratio));
        // The focus frame shows only when focus was last moved by keyboard in this window.
        if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
            painter.setPen(QPen(Theme::shared().accent(), 1, Qt::DotLine));
            painter.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

private:
    // Screen readers hear "已展开" / "已折叠" as the header's value.
    class Accessible : public QAccessibleWidget {
    public:
        explicit Accessible(ThinkingHeader *header) : QAccessibleWidget(header, QAccessible::Button)
        { }
        ThinkingHeader *header() const { return static_cast<ThinkingHeader *>(widget()); }
        QString text(QAccessible::Text t) const override
        {
            if (t == QAccessible::Name)
                return header()->text();
            if (t == QAccessible::Value)
                return header()->isExpanded() ? QStringLiteral("已展开") : QStringLiteral("已折叠");
            return QAccessibleWidget::text(t);
        }
        QAccessible::State state() const override
        {
            QAccessible::State s = QAccessibleWidget::state();
            s.expandable = true;
            s.expanded = header()->isExpanded();
            s.collapsed = !header()->isExpanded();
            return s;
        }
        QStringList actionNames() const override { return {pressAction(), toggleAction()}; }
        void doAction(const QString &name) override
        {
            if (name == pressAction() || name == toggleAction())
                header()->click();
        }
    };

    static void installAccessibility()
    {
        // The factory serves the whole process, so the static initialiser installs it once, with
        // the first header. It answers only for this class and returns null for others, which
        // leaves them to Qt's remaining factories.
        static const bool installed = [] {
            QAccessible::installFactory(
                    [](const QString &key, QObject *object) -> QAccessibleInterface * {
                        if (key == QLatin1String(ThinkingHeader::staticMetaObject.className())) {
                            if (auto *header = qobject_cast<ThinkingHeader *>(object))
                                return new Accessible(header);
                        }
                        return nullptr;
                    });
            return true;
        }();
        Q_UNUSED(installed);
    }
};

// A glass panel whose header shows or hides the text. The header's checked state is the only
// record of whether the panel is open, and hidden text takes no room in the layout.
class ThinkingBlockView : public GlassPanel, public RichAssistantMessage::BlockView {
public:
    explicit ThinkingBlockView(QWidget *parent) : GlassPanel(10, /*shadow*/ false, parent)
    {
        setObjectName(QStringLiteral("thinkingBlock"));
        setAccessibleName(QStringLiteral("Nimbra 思考过程"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(11, 11, 11, 11);
        column->setSpacing(8);
        m_header = new ThinkingHeader(this);
        m_text = new FlowTextView(/*wrap*/ true, this);
        m_text->setObjectName(QStringLiteral("thinkingText"));
        m_text->setFont(textStyle::font(TextStyle::callout));
        column->addWidget(m_header);
        column->addWidget(m_text);
        // The header starts checked and the text starts unhidden, so the two agree before the
        // first toggle and this connection keeps them so.
        connect(m_header, &QAbstractButton::toggled, m_text, &QWidget::setVisible);
        refreshColors();
        connect(&Theme::shared(), &Theme::changed, this, [this] { refreshColors(); });
    }

    QWidget *widget() override { return this; }
    void setContent(const MessageContentBlock &block) override
    {
        m_text->setPlainContent(block.content);
    }
    // Goes through the header so that text, chevron and accessible state change together; if the
    // panel is already open no signal is sent.
    void expand() override { m_header->setChecked(true); }

private:
    void refreshColors() { m_text->setForeground(Theme::shared().colors().secondaryLabel); }

    ThinkingHeader *m_header;
    FlowTextView *m_text;
};

} // namespace

RichAssistantMessage::RichAssistantMessage(QWidget *parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this)), m_opener(systemUrlOpener())
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

RichAssistantMessage::RichAssistantMessage(const QString &text, QWidget *parent)
    : RichAssistantMessage(parent)
{
    // The delegated constructor has already made the layout and the opener that setText and its
    // views need.
    setText(text);
}

// Defined here because destroying the owned views needs the complete BlockView type.
RichAssistantMessage::~RichAssistantMessage() = default;

void RichAssistantMessage::setLinkOpener(UrlOpener opener)
{
    // Views call openLink rather than holding the opener, so a new one also applies to blocks
    // already on screen.
    m_opener = std::move(opener);
}

// Called for each clicked anchor. An empty opener turns links off, and the address is checked
// again here even though insertRuns makes anchors of openable links only.
void RichAssistantMessage::openLink(const QUrl &url)
{
    // Reply text is outside input: only web and mail links leave the application.
    if (m_opener && inlineMarkdown::isOpenableLink(url))
        m_opener(url);
}

std::unique_ptr<RichAssistantMessage::BlockView> RichAssistantMessage::makeView(
        const MessageContentBlock &block)
{
    switch (block.kind) {
    case MessageContentBlock::Kind::text:
        return std::make_unique<TextBlockView>(this, [this](const QUrl &url) { openLink(url); });
    case MessageContentBlock::Kind::code: return std::make_unique<CodeBlockView>(this);
    case MessageContentBlock::Kind::thinking: return std::make_unique<ThinkingBlockView>(this);
    }
    // A new block kind needs its own case above, since setText uses the returned view at once.
    return nullptr;
}

void RichAssistantMessage::setText(const QString &text)
{
    // Returning early also leaves a thinking panel the reader collapsed as it is until the text
    // really changes.
    if (text == m_text)
        return;
    m_text = text;
    const QList<MessageContentBlock> blocks = MessageContentParser::parse(text);
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const MessageContentBlock &block = blocks[i];
        // Until the last line m_blocks still describes the previous text, with entry i matching
        // view i. If text, code becomes text, thinking, code, view 0 is kept, view 1 is replaced
        // by a thinking view and a new code view is appended.
        const bool reusable = i < qsizetype(m_views.size()) && m_blocks[i].kind == block.kind;
        if (reusable) {
            if (!(m_blocks[i] == block))
                m_views[size_t(i)]->setContent(block);
            continue;
        }
        std::unique_ptr<BlockView> view = makeView(block);
        view->setContent(block);
        if (i < qsizetype(m_views.size())) {
            // The layout swap comes before the assignment below, which destroys the old view and
            // its widget.
            m_layout->replaceWidget(m_views[size_t(i)]->widget(), view->widget());
            m_views[size_t(i)] = std::move(view);
        } else {
            m_layout->addWidget(view->widget());
            m_views.push_back(std::move(view));
        }
        // A child created after its parent became visible stays hidden until it is shown.
        m_views[size_t(i)]->widget()->show();
    }
    // Surplus views at the end are destroyed, and their widgets leave the layout with them.
    while (qsizetype(m_views.size()) > blocks.size())
        m_views.pop_back();
    // Each new text starts every thinking panel expanded, as a freshly built view would.
    for (const auto &view : m_views)
        view->expand();
    // Stored last, because the loop compares against the old blocks; from here on views and blocks
    // match one to one again.
    m_blocks = blocks;
}

} // namespace nimbra

#include "RichAssistantMessage.moc"
