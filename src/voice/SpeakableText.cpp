// The text the speech worker reads for a reply (LocalSpeechController::speechText).
#include "voice/LocalSpeechController.h"

#include "platform/Text.h"

namespace nimbra {

namespace {

const QString thinkingOpen = QStringLiteral("<nimbra-thinking>");
const QString thinkingClose = QStringLiteral("</nimbra-thinking>");
const QString fence = QStringLiteral("```");
const QString codeNotice = QStringLiteral(" 代码内容已省略。 ");

// Replaces every section from `open` to the nearest `close` after it, left to right. An opening
// without a later closing is no section and stays, and so does everything after it.
QString replaceSections(const QString &text, const QString &open, const QString &close,
                        const QString &replacement)
{
    QString result;
    qsizetype position = 0;
    for (;;) {
        const qsizetype start = text.indexOf(open, position);
        if (start < 0)
            break;
        const qsizetype end = text.indexOf(close, start + open.size());
        if (end < 0)
            break;
        result += QStringView(text).sliced(position, start - position) + replacement;
        position = end + close.size();
    }
    result += QStringView(text).sliced(position);
    return result;
}

QString cleaned(QString text)
{
    for (QChar &character : text) {
        switch (character.unicode()) {
        case u'#':
        case u'*':
        case u'_':
        case u'`':
        case u'>':
        case u'[':
        case u']':
        case u'(':
        case u')': character = u' '; break;
        default: break;
        }
    }
    const QString joined = text::whitespaceSeparatedWords(text).join(u' ');
    return text::graphemePrefix(joined, LocalSpeechController::maximumSpeechCharacters);
}

} // namespace

QString LocalSpeechController::speechText(const QString &reply)
{
    QString fallback;
    if (const qsizetype open = reply.indexOf(thinkingOpen); open >= 0) {
        const qsizetype inside = open + thinkingOpen.size();
        if (const qsizetype close = reply.indexOf(thinkingClose, inside); close >= 0)
            fallback = reply.sliced(inside, close - inside);
    }
    const QString answer = replaceSections(
            replaceSections(reply, thinkingOpen, thinkingClose, QStringLiteral(" ")), fence, fence,
            codeNotice);
    if (QString spoken = cleaned(answer); !spoken.isEmpty())
        return spoken;
    return cleaned(fallback);
}

} // namespace nimbra
