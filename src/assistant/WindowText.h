#pragma once

#include <QList>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>

namespace nimbra {

// One window of the desktop's window list, as the window reader sees it. The fields hold what the
// window system said; absent or unreadable facts take the values that keep a window out.
struct WindowListEntry {
    QString ownerName; // the owning application's names, lower or mixed case; "" when unknown
    qint64 layer = -1; // 0 for ordinary application windows
    double alpha = 0; // 0 transparent .. 1 opaque
    std::optional<QSizeF> bounds; // width and height in points; absent: never chosen
    std::optional<quint32> windowNumber; // the window system's id

    bool operator==(const WindowListEntry &) const = default;
};

// One line of recognised text with where it lies on the picture, in the unit square with its
// origin at the bottom left (a larger midY is higher up).
struct TextObservation {
    std::optional<QString> bestCandidate; // absent when the engine offered no reading
    double minX = 0;
    double midY = 0;

    bool operator==(const TextObservation &) const = default;
};

// The window filter and the reading order of the window reader, on plain values.
namespace windowtext {

// Owner names, in lower case, that identify an application's windows.
QStringList weChatOwnerNames();
QStringList doubaoOwnerNames();

// The first entry (the list runs front to back) of layer 0, not transparent, whose owner name in
// lower case contains one of `ownerNames`, at least 320 × 240 points.
std::optional<WindowListEntry> chooseWindow(const QList<WindowListEntry> &frontToBack,
                                            const QStringList &ownerNames);

// Lines from the top down; readings whose heights lie within 0.015 of each other count as one
// line, read left to right. (Those within 0.015 of the first reading of a line join it, so the
// order is a strict weak one even where such closeness runs on in a chain.)
QList<TextObservation> inReadingOrder(QList<TextObservation> observations);

// The readings in reading order, each trimmed, blank ones left out, joined by line feeds; nothing
// when no reading is left.
std::optional<QString> recognizedText(const QList<TextObservation> &observations);

// The number of non-empty lines.
qint64 lineCount(const QString &text);

} // namespace windowtext

} // namespace nimbra
