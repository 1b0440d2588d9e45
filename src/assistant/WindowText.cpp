/*
 * Picks an application's window from the desktop's list and turns scattered text readings into
 * ordered lines. recognizedText sorts through inReadingOrder before it trims and joins, and
 * lineCount counts the lines of such a text. The functions keep no state.
 */
#include "assistant/WindowText.h"

#include "platform/Text.h"

#include <algorithm>
#include <cmath>

namespace nimbra::windowtext {

namespace {

constexpr double sameLineDistance = 0.015;
constexpr double minimumWidth = 320;
constexpr double minimumHeight = 240;

} // namespace

QStringList weChatOwnerNames()
{
    return {QStringLiteral("wechat"), QStringLiteral("微信"), QStringLiteral("weixin")};
}

QStringList doubaoOwnerNames()
{
    return {QStringLiteral("doubao"), QStringLiteral("豆包")};
}

std::optional<WindowListEntry> chooseWindow(const QList<WindowListEntry> &frontToBack,
                                            const QStringList &ownerNames)
{
    for (const WindowListEntry &entry : frontToBack) {
        // Written as a negation so that an alpha that is not a number is refused too.
        if (entry.layer != 0 || !(entry.alpha > 0))
            continue;
        const QString owner = entry.ownerName.toLower();
        const bool owned = std::any_of(ownerNames.cbegin(), ownerNames.cend(),
                                       [&](const QString &name) { return owner.contains(name); });
        if (!owned || !entry.bounds)
            continue;
        // A matching window that is too small does not end the search; a larger one further back
        // can still be chosen.
        if (entry.bounds->width() >= minimumWidth && entry.bounds->height() >= minimumHeight)
            return entry;
    }
    return std::nullopt;
}

QList<TextObservation> inReadingOrder(QList<TextObservation> observations)
{
    std::stable_sort(
            observations.begin(), observations.end(),
            [](const TextObservation &a, const TextObservation &b) { return a.midY > b.midY; });
    auto lineStart = observations.begin();
    while (lineStart != observations.end()) {
        const double top = lineStart->midY;
        // Each line is measured from its first, highest reading: with heights 0.500, 0.490 and
        // 0.480 the first two form a line, and the third, 0.020 below the first, starts the next.
        // The starting reading is at distance 0 from itself, so every round moves forward.
        auto lineEnd = std::find_if(lineStart, observations.end(), [&](const TextObservation &o) {
            return std::abs(top - o.midY) >= sameLineDistance;
        });
        std::stable_sort(
                lineStart, lineEnd,
                [](const TextObservation &a, const TextObservation &b) { return a.minX < b.minX; });
        lineStart = lineEnd;
    }
    return observations;
}

std::optional<QString> recognizedText(const QList<TextObservation> &observations)
{
    QStringList lines;
    for (const TextObservation &observation : inReadingOrder(observations)) {
        if (!observation.bestCandidate)
            continue;
        const QString line = text::trimmed(*observation.bestCandidate);
        if (!line.isEmpty())
            lines.append(line);
    }
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(u'\n');
}

qint64 lineCount(const QString &text)
{
    return text.split(u'\n', Qt::SkipEmptyParts).size();
}

} // namespace nimbra::windowtext
