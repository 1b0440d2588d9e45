/*
 * Parses inline markdown, in the manner of CommonMark plus ~~strikethrough~~, into a flat list of
 * styled runs, and writes such runs as HTML. The parser goes from left to right and appends nodes
 * under one root; delimiter runs and opening brackets go in as plain text and are remembered on
 * stacks. A later "]" or the end of the input wraps the nodes between a matching pair, and
 * whatever finds no partner simply stays text. collect() then flattens the tree into runs, and
 * toHtml() escapes them and makes anchors only of links that may be opened.
 */
#include "messages/InlineMarkdown.h"

#include <deque>
#include <optional>
#include <vector>

namespace nimbra {

namespace {

// Siblings are linked both ways, so a range can be moved into a wrapper without copying. The
// pointers own nothing: the parser holds the nodes.
struct Node {
    enum class Kind { root, text, emphasis, strong, strikethrough, code, link };
    Kind kind = Kind::text;
    QString text; // text and code
    QString href; // link
    Node *parent = nullptr;
    Node *prev = nullptr;
    Node *next = nullptr;
    Node *first = nullptr;
    Node *last = nullptr;
};

// A run of *, _ or ~ that may still open or close a span. Its node shows the same characters, so
// count and the node's text must shrink together; originalCount keeps the first length for the
// rule of three in processEmphasis().
struct Delimiter {
    Node *node = nullptr;
    QChar character;
    int count = 0; // still unmatched
    int originalCount = 0;
    bool canOpen = false;
    bool canClose = false;
    Delimiter *prev = nullptr;
    Delimiter *next = nullptr;
};

struct Bracket {
    Node *node = nullptr;
    Delimiter *delimiterBottom = nullptr; // the top of the delimiter stack when "[" was read
    // False once a later bracket has become a link: in [a [b](x) c](y) only the inner link stands,
    // and the outer brackets stay text.
    bool active = true;
};

bool isAsciiPunctuation(char32_t c)
{
    return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60)
            || (c >= 0x7b && c <= 0x7e);
}

// Space separators include the no-break space and the ideographic space U+3000, so these count
// beside a delimiter run like an ordinary blank.
bool isWhitespace(char32_t c)
{
    return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r'
            || QChar::category(c) == QChar::Separator_Space;
}

bool isPunctuation(char32_t c)
{
    if (isAsciiPunctuation(c))
        return true;
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other: return true;
    default: return false;
    }
}

// A few named references by name, the rest numerically; markdown in replies rarely has more.
std::optional<QString> namedReference(QStringView name)
{
    static const std::pair<const char16_t *, char16_t> names[] = {
            {u"amp", u'&'},      {u"lt", u'<'},      {u"gt", u'>'},      {u"quot", u'"'},
            {u"apos", u'\''},    {u"nbsp", 0x00a0},  {u"copy", 0x00a9},  {u"reg", 0x00ae},
            {u"hellip", 0x2026}, {u"mdash", 0x2014}, {u"ndash", 0x2013}, {u"middot", 0x00b7},
            {u"times", 0x00d7},  {u"laquo", 0x00ab}, {u"raquo", 0x00bb}, {u"deg", 0x00b0},
    };
    // Names are compared with their case, so "AMP" is not found; the caller then leaves the
    // reference as it was typed.
    for (const auto &[entity, character] : names) {
        if (name == QStringView(entity))
            return QString(QChar(character));
    }
    return std::nullopt;
}

// Builds the tree for one text. It keeps only a view, so the text must outlive the parser, and the
// root that run() returns is a member, gone with the parser.
class Parser {
public:
    explicit Parser(QStringView text) : m_s(text) { m_root.kind = Node::Kind::root; }

    Node *run()
    {
        const qsizetype n = m_s.size();
        while (m_pos < n) {
            const QChar c = m_s[m_pos];
            // Each branch has to move m_pos forward by at least one character, or the loop would
            // not end.
            switch (c.unicode()) {
            case u'\\': escape(); break;
            case u'`': backticks(); break;
            case u'*':
            case u'_':
            case u'~': delimiterRun(c); break;
            case u'[': openBracket(); break;
            case u']': closeBracket(); break;
            case u'<':
                // autolink() and reference() leave m_pos alone when they fail, so the character
                // can still be taken as text.
                if (!autolink())
                    literal(1);
                break;
            case u'&':
                if (!reference())
                    literal(1);
                break;
            default: {
                // Ordinary text up to the next character that may start markup.
                qsizetype end = m_pos + 1;
                while (end < n && !isSpecial(m_s[end]))
                    ++end;
                literal(end - m_pos);
            }
            }
        }
        // The last pending text still needs its node. Then the delimiters that no link has used up
        // are paired, with null for the bottom of the stack.
        flushText();
        processEmphasis(nullptr);
        return &m_root;
    }

private:
    // Has to name every character that run() gives a branch of its own; one missing here would be
    // swallowed by the ordinary text before it.
    static bool isSpecial(QChar c)
    {
        switch (c.unicode()) {
        case u'\\':
        case u'`':
        case u'*':
        case u'_':
        case u'~':
        case u'[':
        case u']':
        case u'<':
        case u'&': return true;
        default: return false;
        }
    }

    // Joins a surrogate pair, so that an emoji is classed as the symbol it is and not by one half.
    // Before the start it gives a line feed, which makes the beginning of the text count as
    // whitespace for delimiterRun(); codePointAt() does the same at the end.
    char32_t codePointBefore(qsizetype index) const
    {
        if (index <= 0)
            return u'\n';
        const QChar low = m_s[index - 1];
        if (low.isLowSurrogate() && index >= 2 && m_s[index - 2].isHighSurrogate())
            return QChar::surrogateToUcs4(m_s[index - 2], low);
        return low.unicode();
    }

    char32_t codePointAt(qsizetype index) const
    {
        if (index >= m_s.size())
            return u'\n';
        const QChar high = m_s[index];
        if (high.isHighSurrogate() && index + 1 < m_s.size() && m_s[index + 1].isLowSurrogate())
            return QChar::surrogateToUcs4(high, m_s[index + 1]);
        return high.unicode();
    }

    Node *newNode(Node::Kind kind, QString text = {})
    {
        // A deque does not move its elements when it grows at the end, so the raw pointers between
        // nodes stay valid; a vector would break them. Unlinked nodes remain in the pool until the
        // parser goes.
        Node &node = m_pool.emplace_back();
        node.kind = kind;
        node.text = std::move(text);
        return &node;
    }

    static void appendChild(Node *parent, Node *child)
    {
        // The child must be in no list at this point: its old neighbours are not told of the move.
        child->parent = parent;
        child->prev = parent->last;
        child->next = nullptr;
        if (parent->last)
            parent->last->next = child;
        else
            parent->first = child;
        parent->last = child;
    }

    static void unlink(Node *node)
    {
        if (node->prev)
            node->prev->next = node->next;
        else if (node->parent)
            node->parent->first = node->next;
        if (node->next)
            node->next->prev = node->prev;
        else if (node->parent)
            node->parent->last = node->prev;
        // The node's own links are cleared last, after the neighbours have been joined through
        // them. Whoever walks a list while unlinking must therefore read the next sibling first.
        node->prev = node->next = nullptr;
        node->parent = nullptr;
    }

    static void insertAfter(Node *anchor, Node *node)
    {
        node->parent = anchor->parent;
        node->prev = anchor;
        node->next = anchor->next;
        // Without moving the parent's last, the next appendChild() would overwrite the anchor's
        // link and cut the new node out of the list.
        if (anchor->next)
            anchor->next->prev = node;
        else if (anchor->parent)
            anchor->parent->last = node;
        anchor->next = node;
    }

    // Moves the siblings strictly between `from` and `to` into `container`.
    static void adoptBetween(Node *from, Node *to, Node *container)
    {
        // A null `to` takes everything up to the end. The container may be `from` itself, since
        // its children and its siblings are separate lists.
        Node *child = from->next;
        while (child && child != to) {
            Node *following = child->next;
            unlink(child);
            appendChild(container, child);
            child = following;
        }
    }

    // Literal pieces and decoded references gather in m_pending and become one node. This must run
    // before another node is appended, or the text would end up behind it.
    void flushText()
    {
        if (m_pending.isEmpty())
            return;
        appendChild(&m_root, newNode(Node::Kind::text, m_pending));
        m_pending.clear();
    }

    void literal(qsizetype length)
    {
        m_pending.append(m_s.sliced(m_pos, length));
        m_pos += length;
    }

    void escape()
    {
        if (m_pos + 1 < m_s.size()) {
            const QChar next = m_s[m_pos + 1];
            // Only ASCII punctuation can be escaped: \* gives a star, while the backslash in
            // C:\new is kept.
            if (isAsciiPunctuation(next.unicode())) {
                m_pending.append(next);
                m_pos += 2;
                return;
            }
            if (next == u'\n') { // a hard line break: the line break is what shows
                m_pending.append(next);
                m_pos += 2;
                return;
            }
        }
        literal(1);
    }

    qsizetype runLength(qsizetype from, QChar c) const
    {
        qsizetype end = from;
        while (end < m_s.size() && m_s[end] == c)
            ++end;
        return end - from;
    }

    // A code span ends at the next run of exactly as many backticks: ``a`b`` skips the single one
    // and holds a`b. Nothing between the runs is read as markup, because m_pos jumps behind the
    // closing run.
    void backticks()
    {
        const qsizetype opening = runLength(m_pos, u'`');
        qsizetype search = m_pos + opening;
        while (search < m_s.size()) {
            const qsizetype next = m_s.indexOf(u'`', search);
            if (next < 0)
                break;
            const qsizetype length = runLength(next, u'`');
            if (length == opening) {
                // The padding rule lets a span hold a lone backtick: in `` ` `` the content is
                // space, backtick, space, and only the backtick is left.
                QString content = m_s.sliced(m_pos + opening, next - m_pos - opening).toString();
                // One space on each side is padding, unless the span is only spaces.
                if (content.size() >= 2 && content.front() == u' ' && content.back() == u' '
                    && content.trimmed().size() > 0)
                    content = content.sliced(1, content.size() - 2);
                flushText();
                appendChild(&m_root, newNode(Node::Kind::code, std::move(content)));
                m_pos = next + length;
                return;
            }
            search = next + length;
        }
        literal(opening); // no closing run: the backticks are text
    }

    void delimiterRun(QChar c)
    {
        const qsizetype count = runLength(m_pos, c);
        // Strikethrough takes exactly two tildes; ~ and ~~~ are text.
        if (c == u'~' && count != 2) {
            literal(count);
            return;
        }
        const char32_t before = codePointBefore(m_pos);
        const char32_t after = codePointAt(m_pos + count);
        // A left-flanking run leans on the text after it and may open, a right-flanking one on the
        // text before it and may close. In "2 * 3" the star has blanks on both sides and is
        // neither. In a**"b" the run follows a letter and precedes punctuation, so it is not
        // left-flanking and cannot open.
        const bool leftFlanking = !isWhitespace(after)
                && (!isPunctuation(after) || isWhitespace(before) || isPunctuation(before));
        const bool rightFlanking = !isWhitespace(before)
                && (!isPunctuation(before) || isWhitespace(after) || isPunctuation(after));
        bool canOpen = leftFlanking, canClose = rightFlanking;
        // Underscores within a word do nothing: in a_b_c both runs flank on both sides and have no
        // punctuation next to them, so they can neither open nor close and the name stays whole.
        if (c == u'_') {
            canOpen = leftFlanking && (!rightFlanking || isPunctuation(before));
            canClose = rightFlanking && (!leftFlanking || isPunctuation(after));
        }
        flushText();
        // The run goes into the tree as text straight away. Pairing later chops off the characters
        // it uses, so unmatched ones need no further handling.
        Node *node = newNode(Node::Kind::text, m_s.sliced(m_pos, count).toString());
        appendChild(&m_root, node);
        m_pos += count;
        if (!canOpen && !canClose)
            return;
        Delimiter &delimiter = m_delimiters.emplace_back();
        delimiter.node = node;
        delimiter.character = c;
        delimiter.count = delimiter.originalCount = int(count);
        delimiter.canOpen = canOpen;
        delimiter.canClose = canClose;
        delimiter.prev = m_lastDelimiter;
        if (m_lastDelimiter)
            m_lastDelimiter->next = &delimiter;
        m_lastDelimiter = &delimiter;
    }

    // Takes the delimiter off the stack only. Its node stays in the tree, so characters that are
    // left over still show.
    void removeDelimiter(Delimiter *delimiter)
    {
        if (delimiter->prev)
            delimiter->prev->next = delimiter->next;
        if (delimiter->next)
            delimiter->next->prev = delimiter->prev;
        else
            m_lastDelimiter = delimiter->prev;
        delimiter->prev = delimiter->next = nullptr;
    }

    void openBracket()
    {
        flushText();
        Node *node = newNode(Node::Kind::text, QStringLiteral("["));
        appendChild(&m_root, node);
        // Remembers the top of the delimiter stack, null when it is empty, so that closeBracket()
        // pairs only what was read inside the brackets. That delimiter stays on the stack while
        // the bracket is open, because a link further in removes only delimiters above its own,
        // later mark.
        m_brackets.push_back({node, m_lastDelimiter, true});
        ++m_pos;
    }

    void closeBracket()
    {
        if (m_brackets.empty()) {
            literal(1);
            return;
        }
        // The opener is used up whether or not a link follows; without one, both brackets remain
        // as text.
        const Bracket opener = m_brackets.back();
        m_brackets.pop_back();
        std::optional<std::pair<QString, qsizetype>> tail;
        if (opener.active)
            tail = linkTail(m_pos + 1);
        if (!tail) {
            literal(1);
            return;
        }
        // The text before "]" must be a node by now, or it would be left out of the link. The link
        // is then placed behind "[" and takes in everything after it.
        flushText();
        Node *link = newNode(Node::Kind::link);
        link->href = tail->first;
        insertAfter(opener.node, link);
        adoptBetween(link, nullptr, link);
        // Emphasis inside the link is settled here and its leftovers leave the stack, so that no
        // pair can straddle the edge of the link: in *[a*](x) both stars stay text.
        processEmphasis(opener.delimiterBottom);
        unlink(opener.node);
        // No links inside links.
        for (Bracket &earlier : m_brackets)
            earlier.active = false;
        m_pos = tail->second;
    }

    // Steps over spaces, tabs and at most one line break per call; a second break stops it.
    qsizetype skipSpace(qsizetype p) const
    {
        bool newline = false;
        while (p < m_s.size()) {
            const QChar c = m_s[p];
            if (c == u' ' || c == u'\t') {
                ++p;
            } else if (c == u'\n' && !newline) {
                newline = true;
                ++p;
            } else {
                break;
            }
        }
        return p;
    }

    // "(destination "title")" after "]": the unescaped destination and the index after ")".
    std::optional<std::pair<QString, qsizetype>> linkTail(qsizetype p) const
    {
        const qsizetype n = m_s.size();
        if (p >= n || m_s[p] != u'(')
            return std::nullopt;
        p = skipSpace(p + 1);
        qsizetype destStart = p, destEnd = p;
        // The form in angle brackets may hold spaces. A line break or another "<" in it means that
        // this is no link, and a backslash takes the next character along, so \> does not end it.
        if (p < n && m_s[p] == u'<') {
            ++p;
            destStart = p;
            while (p < n && m_s[p] != u'>') {
                if (m_s[p] == u'\n' || m_s[p] == u'<')
                    return std::nullopt;
                p += (m_s[p] == u'\\' && p + 1 < n) ? 2 : 1;
            }
            if (p >= n)
                return std::nullopt;
            destEnd = p++;
        } else {
            // Balanced parentheses belong to the destination: (a_(b)) gives a_(b), because the
            // last ")" is met at depth 0. In (a(b c) the blank ends the destination at depth 1,
            // and there is no link.
            int depth = 0;
            while (p < n) {
                const QChar c = m_s[p];
                if (c == u'\\' && p + 1 < n && isAsciiPunctuation(m_s[p + 1].unicode())) {
                    p += 2;
                    continue;
                }
                if (c.unicode() <= 0x20 || c == u'\x7f')
                    break;
                if (c == u'(') {
                    ++depth;
                } else if (c == u')') {
                    if (depth == 0)
                        break;
                    --depth;
                }
                ++p;
            }
            if (depth != 0)
                return std::nullopt;
            destEnd = p;
        }
        const qsizetype afterDest = p;
        p = skipSpace(p);
        // The title is stepped over and dropped. It needs space before it, so (<x>"t") is no link.
        if (p < n && p > afterDest && (m_s[p] == u'"' || m_s[p] == u'\'' || m_s[p] == u'(')) {
            const QChar close = m_s[p] == u'(' ? QChar(u')') : m_s[p];
            ++p;
            while (p < n && m_s[p] != close)
                p += (m_s[p] == u'\\' && p + 1 < n) ? 2 : 1;
            if (p >= n)
                return std::nullopt;
            p = skipSpace(p + 1);
        }
        if (p >= n || m_s[p] != u')')
            return std::nullopt;
        // Escapes and references are resolved only after the bounds are known, so a parenthesis
        // written as &#41; cannot end the destination. An empty () is accepted and gives an empty
        // destination, whose text later shows as unlinked.
        return std::pair{unescaped(m_s.sliced(destStart, destEnd - destStart)), p + 1};
    }

    static QString unescaped(QStringView text)
    {
        QString result;
        result.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == u'\\' && i + 1 < text.size()
                && isAsciiPunctuation(text[i + 1].unicode())) {
                result.append(text[++i]);
            } else if (text[i] == u'&') {
                qsizetype length = 0;
                if (auto decoded = decodeReference(text.sliced(i), &length)) {
                    result.append(*decoded);
                    // The loop adds the last step itself.
                    i += length - 1;
                } else {
                    result.append(text[i]);
                }
            } else {
                result.append(text[i]);
            }
        }
        return result;
    }

    // "&name;", "&#123;" or "&#x1F600;" at the start of `text`.
    static std::optional<QString> decodeReference(QStringView text, qsizetype *length)
    {
        // The limits rule out "&;" and names longer than 32 characters, so an ampersand far ahead
        // of some semicolon stays text. On failure *length is not touched.
        const qsizetype semicolon = text.indexOf(u';');
        if (semicolon < 2 || semicolon > 33)
            return std::nullopt;
        const QStringView body = text.sliced(1, semicolon - 1);
        std::optional<QString> decoded;
        if (body.startsWith(u'#')) {
            const bool hex = body.size() > 1 && (body[1] == u'x' || body[1] == u'X');
            const QStringView digits = body.sliced(hex ? 2 : 1);
            if (digits.isEmpty() || digits.size() > (hex ? 6 : 7))
                return std::nullopt;
            bool ok = false;
            uint value = digits.toUInt(&ok, hex ? 16 : 10);
            if (!ok)
                return std::nullopt;
            // Zero, surrogates and values past the end of Unicode are no usable characters and
            // become the replacement character U+FFFD.
            if (value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
                value = 0xfffd;
            const char32_t scalar = value;
            // A scalar above U+FFFF, such as 0x1F600, becomes two QChars here, which a single
            // QChar could not hold.
            decoded = QString::fromUcs4(&scalar, 1);
        } else {
            decoded = namedReference(body);
        }
        if (decoded)
            *length = semicolon + 1;
        return decoded;
    }

    bool reference()
    {
        qsizetype length = 0;
        const auto decoded = decodeReference(m_s.sliced(m_pos), &length);
        if (!decoded)
            return false;
        // The decoded text joins the pending literals and is not scanned again, so &#42;a&#42;
        // shows stars and makes no emphasis.
        m_pending.append(*decoded);
        m_pos += length;
        return true;
    }

    // <scheme:...> or <address@host>.
    bool autolink()
    {
        const qsizetype close = m_s.indexOf(u'>', m_pos + 1);
        if (close < 0)
            return false;
        const QStringView inner = m_s.sliced(m_pos + 1, close - m_pos - 1);
        if (inner.isEmpty())
            return false;
        // A blank, a control character or another "<" rules an autolink out, so "a < b > c" stays
        // text. A tag such as <b> passes this loop but has neither scheme nor "@", so it is shown
        // as typed.
        for (QChar c : inner) {
            if (c.unicode() <= 0x20 || c == u'<')
                return false;
        }
        QString href;
        const qsizetype colon = inner.indexOf(u':');
        // The colon's index is the length of the scheme: 2 to 32 characters, starting with an
        // ASCII letter. A single letter as in <c:x> is therefore no scheme.
        bool schemeOk
                = colon >= 2 && colon <= 32 && inner[0].isLetter() && inner[0].unicode() < 128;
        for (qsizetype i = 1; schemeOk && i < colon; ++i) {
            const QChar c = inner[i];
            schemeOk = c.unicode() < 128
                    && (c.isLetterOrNumber() || c == u'+' || c == u'.' || c == u'-');
        }
        if (schemeOk) {
            href = inner.toString();
        } else {
            const qsizetype at = inner.indexOf(u'@');
            if (at <= 0 || at == inner.size() - 1 || inner.indexOf(u'@', at + 1) >= 0)
                return false;
            href = QStringLiteral("mailto:") + inner;
        }
        flushText();
        Node *link = newNode(Node::Kind::link);
        link->href = href;
        appendChild(&m_root, link);
        appendChild(link, newNode(Node::Kind::text, inner.toString()));
        m_pos = close + 1;
        return true;
    }

    static int characterIndex(QChar c) { return c == u'*' ? 0 : c == u'_' ? 1 : 2; }

    // Pairs the delimiters above stackBottom, null meaning the whole stack, and leaves none of
    // them on it. Closers are taken in text order, and each looks back for the nearest opener that
    // fits.
    void processEmphasis(Delimiter *stackBottom)
    {
        // Marks how far back failed searches have already looked, by character, closer length
        // modulo 3 and whether the closer can also open. Later closers of the same kind stop
        // there, which keeps many unmatched delimiters from being searched again and again.
        Delimiter *openersBottom[3][3][2];
        for (auto &byChar : openersBottom)
            for (auto &byLength : byChar)
                byLength[0] = byLength[1] = stackBottom;

        // Walks down to the lowest delimiter above stackBottom. If none lies above it, the walk
        // runs out and closer ends up null.
        Delimiter *closer = m_lastDelimiter;
        while (closer && closer->prev != stackBottom)
            closer = closer->prev;
        if (closer == stackBottom)
            closer = nullptr;

        while (closer) {
            if (!closer->canClose) {
                closer = closer->next;
                continue;
            }
            Delimiter *&bottom = openersBottom[characterIndex(closer->character)]
                                              [closer->originalCount % 3][closer->canOpen ? 1 : 0];
            Delimiter *opener = closer->prev;
            bool found = false;
            while (opener && opener != stackBottom && opener != bottom) {
                if (opener->character == closer->character && opener->canOpen) {
                    bool matches = true;
                    if (closer->character == u'~') {
                        matches = opener->count == closer->count;
                    } else if (closer->canOpen || opener->canClose) {
                        // The rule of three: if either run could both open and close, lengths that
                        // add up to a multiple of three do not pair unless both are multiples
                        // themselves. In *a**b* the middle run would give 1 + 2 = 3 with either
                        // star, so the outer stars pair and the ** stays text between them.
                        const int sum = opener->originalCount + closer->originalCount;
                        matches = sum % 3 != 0
                                || (opener->originalCount % 3 == 0
                                    && closer->originalCount % 3 == 0);
                    }
                    if (matches) {
                        found = true;
                        break;
                    }
                }
                opener = opener->prev;
            }
            if (!found) {
                // The successor is read first, since removeDelimiter() clears the links. A closer
                // that can also open stays on the stack for a later one.
                Delimiter *next = closer->next;
                bottom = closer->prev;
                if (!closer->canOpen)
                    removeDelimiter(closer);
                closer = next;
                continue;
            }

            // Two characters are used when both runs still have them, otherwise one. ***a*** first
            // makes strong and leaves one star on each side; the same closer then goes round again
            // and puts emphasis outside it.
            const int used = closer->character == u'~'
                    ? 2
                    : (closer->count >= 2 && opener->count >= 2 ? 2 : 1);
            opener->count -= used;
            closer->count -= used;
            opener->node->text.chop(used);
            closer->node->text.chop(used);
            const Node::Kind kind = closer->character == u'~' ? Node::Kind::strikethrough
                    : used == 2                               ? Node::Kind::strong
                                                              : Node::Kind::emphasis;
            Node *wrapper = newNode(kind);
            // The wrapper goes directly behind the opener's node, so unused opening characters
            // stay outside: **a* shows one star and then an emphasised a.
            insertAfter(opener->node, wrapper);
            adoptBetween(wrapper, closer->node, wrapper);
            // Delimiters between the pair can no longer match anything outside it.
            while (opener->next != closer)
                removeDelimiter(opener->next);
            // An opener with characters left stays on the stack and can still serve a later
            // closer.
            if (opener->count == 0) {
                unlink(opener->node);
                removeDelimiter(opener);
            }
            if (closer->count == 0) {
                Delimiter *next = closer->next;
                unlink(closer->node);
                removeDelimiter(closer);
                closer = next;
            }
        }
        while (m_lastDelimiter && m_lastDelimiter != stackBottom)
            removeDelimiter(m_lastDelimiter);
    }

    QStringView m_s;
    qsizetype m_pos = 0;
    QString m_pending;
    Node m_root;
    std::deque<Node> m_pool;
    // Delimiters taken off the stack stay stored here until the parser goes, so the marks in
    // openersBottom do not dangle.
    std::deque<Delimiter> m_delimiters;
    Delimiter *m_lastDelimiter = nullptr;
    std::vector<Bracket> m_brackets;
};

// Goes through the tree in text order and hands styles and link down to the children. Styles add
// up as bits, so code inside strong carries both; a link's href replaces the one passed in.
void collect(const Node *node, int styles, const QString &link, QList<InlineRun> &runs)
{
    const auto add = [&](const QString &text, int runStyles) {
        if (text.isEmpty())
            return;
        // Neighbours with equal styles and link are merged: "2 * 3" comes out of the parser as
        // three text nodes and ends as one run.
        if (!runs.isEmpty() && runs.last().styles == runStyles && runs.last().link == link)
            runs.last().text.append(text);
        else
            runs.append({text, runStyles, link});
    };
    for (const Node *child = node->first; child; child = child->next) {
        switch (child->kind) {
        case Node::Kind::text: add(child->text, styles); break;
        case Node::Kind::code: add(child->text, styles | InlineRun::code); break;
        case Node::Kind::emphasis: collect(child, styles | InlineRun::emphasis, link, runs); break;
        case Node::Kind::strong: collect(child, styles | InlineRun::strong, link, runs); break;
        case Node::Kind::strikethrough:
            collect(child, styles | InlineRun::strikethrough, link, runs);
            break;
        case Node::Kind::link: collect(child, styles, child->href, runs); break;
        case Node::Kind::root: break;
        }
    }
}

// Both kinds of quotes are covered, so the result fits inside an attribute as well as between
// tags.
QString escaped(QStringView text)
{
    QString result;
    result.reserve(text.size() + text.size() / 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': result.append(QStringLiteral("&amp;")); break;
        case u'<': result.append(QStringLiteral("&lt;")); break;
        case u'>': result.append(QStringLiteral("&gt;")); break;
        case u'"': result.append(QStringLiteral("&quot;")); break;
        case u'\'': result.append(QStringLiteral("&#39;")); break;
        default: result.append(c);
        }
    }
    return result;
}

} // namespace

QList<InlineRun> inlineMarkdown::parse(QStringView text)
{
    Parser parser(text);
    const Node *root = parser.run();
    QList<InlineRun> runs;
    // The nodes belong to the local parser, so the runs must be collected before it goes out of
    // scope.
    collect(root, InlineRun::plain, QString(), runs);
    return runs;
}

QString inlineMarkdown::plainText(const QList<InlineRun> &runs)
{
    QString text;
    for (const InlineRun &run : runs)
        text.append(run.text);
    return text;
}

// Admits http and https with a host, and mailto with something after the colon. A relative
// destination has an empty scheme and is refused, like file: and the rest.
bool inlineMarkdown::isOpenableLink(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http" || scheme == u"https")
        return !url.host().isEmpty();
    if (scheme == u"mailto")
        return !url.path().isEmpty();
    return false;
}

bool inlineMarkdown::isOpenableLink(const QString &destination)
{
    // toHtml() parses the destination in the same tolerant mode, so the URL judged here is the one
    // it writes.
    return isOpenableLink(QUrl(destination, QUrl::TolerantMode));
}

QString inlineMarkdown::toHtml(QStringView text)
{
    // pre-wrap keeps line breaks and repeated spaces, which HTML would otherwise collapse.
    QString html = QStringLiteral("<div style=\"white-space: pre-wrap\">");
    for (const InlineRun &run : parse(text)) {
        // A link that may not be opened keeps its text and styles but gets no anchor.
        const bool linked = !run.link.isEmpty() && isOpenableLink(run.link);
        if (linked) {
            // Encoding makes a valid URL and escaping makes it fit the attribute: an "&" in a
            // query is written as &amp;.
            html += QStringLiteral("<a href=\"")
                    + escaped(QUrl(run.link, QUrl::TolerantMode).toString(QUrl::FullyEncoded))
                    + QStringLiteral("\">");
        }
        // Tags are opened and closed per run, in reverse order, so they always nest. A link whose
        // text is partly bold therefore becomes two anchors with the same href.
        if (run.styles & InlineRun::strong)
            html += QStringLiteral("<b>");
        if (run.styles & InlineRun::emphasis)
            html += QStringLiteral("<i>");
        if (run.styles & InlineRun::strikethrough)
            html += QStringLiteral("<s>");
        if (run.styles & InlineRun::code)
            html += QStringLiteral("<code>");
        html += escaped(run.text);
        if (run.styles & InlineRun::code)
            html += QStringLiteral("</code>");
        if (run.styles & InlineRun::strikethrough)
            html += QStringLiteral("</s>");
        if (run.styles & InlineRun::emphasis)
            html += QStringLiteral("</i>");
        if (run.styles & InlineRun::strong)
            html += QStringLiteral("</b>");
        if (linked)
            html += QStringLiteral("</a>");
    }
    html += QStringLiteral("</div>");
    return html;
}

} // namespace nimbra
