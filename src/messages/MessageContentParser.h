#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace nimbra {

// One piece of an assistant reply: ordinary text (shown with inline markdown), a fenced code
// block, or a thinking section. Blocks carry no identity; they are told apart by position.
struct MessageContentBlock {
    enum class Kind { text, code, thinking };

    Kind kind = Kind::text;
    QString content;
    std::optional<QString> language; // code only; nothing when the opening fence names none

    static MessageContentBlock text(QString content)
    {
        return {Kind::text, std::move(content), {}};
    }
    static MessageContentBlock code(std::optional<QString> language, QString content)
    {
        return {Kind::code, std::move(content), std::move(language)};
    }
    static MessageContentBlock thinking(QString content)
    {
        return {Kind::thinking, std::move(content), {}};
    }

    bool operator==(const MessageContentBlock &) const = default;
};

// The reply-text markup, line by line:
// - a line that is "<nimbra-thinking>" once trimmed opens a thinking section, and a line that is
//   "</nimbra-thinking>" closes it (the local runtime writes them around a model's thinking);
// - a line that begins with "```" once trimmed opens or closes a fenced code block; what follows
//   the backticks of an opening fence, trimmed, is the language.
// Trimming removes space separators (Unicode Zs) and tabs. Marker and fence lines go into no
// block. Inside a code block markers are code; inside a thinking section fences are thinking.
// An unterminated section ends with the text. Blank lines around a block's text are dropped.
// CRLF line ends count as LF. The speech component removes the same sections before reading.
class MessageContentParser {
public:
    MessageContentParser() = delete;

    static QList<MessageContentBlock> parse(const QString &text);

    static QString thinkingOpenMarker() { return QStringLiteral("<nimbra-thinking>"); }
    static QString thinkingCloseMarker() { return QStringLiteral("</nimbra-thinking>"); }
};

} // namespace nimbra
