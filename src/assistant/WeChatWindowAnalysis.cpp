/*
 * Shortens a reading to its tail: of 20 non-empty lines, mid(2) keeps the last 18.
 */
#include "assistant/WeChatWindowAnalysis.h"

#include <QStringList>

namespace nimbra {

QString WeChatWindowAnalysis::preview() const
{
    const QStringList lines = recognizedText.split(u'\n', Qt::SkipEmptyParts);
    return lines.mid(std::max<qsizetype>(0, lines.size() - previewLines)).join(u'\n');
}

} // namespace nimbra
