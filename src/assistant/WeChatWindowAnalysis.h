#pragma once

#include "platform/Codecs.h"

#include <QString>

namespace nimbra {

// One reading of the visible WeChat conversation.
struct WeChatWindowAnalysis {
    QString recognizedText; // the window's lines in reading order, joined by line feeds
    qint64 lineCount = 0; // the non-empty lines of recognizedText
    Date capturedAt = 0; // when the recognition had finished

    static constexpr qsizetype previewLines = 18;
    // The last 18 non-empty lines, for the settings to show.
    QString preview() const;

    bool operator==(const WeChatWindowAnalysis &) const = default;
};

} // namespace nimbra
