#pragma once

#include "assistant/WeChatWindowAnalysis.h"

#include <QObject>

#include <optional>

namespace nimbra {

// What the WeChat window card shows and does: the latest reading, whether one runs, whether the
// window is read again every 4 s, and the three actions. The chat controller's computer-assistant
// part provides it; the readings and their timer belong to it and go on when the settings close.
class WeChatAnalysisSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual std::optional<WeChatWindowAnalysis> weChatWindowAnalysis() const = 0;
    virtual bool isAnalyzingWeChatWindow() const = 0;
    virtual bool isContinuouslyAnalyzingWeChat() const = 0;
    // Opens WeChat and reads its window once; a failure goes to the chat's error line.
    virtual void beginWeChatWindowAnalysis() = 0;
    // Stores the value first, then starts (one reading at once, then every 4 s) or stops.
    virtual void setContinuousWeChatAnalysis(bool enabled) = 0;
    // Stops the repetitions, closes the settings and sends the whole text to a new conversation.
    virtual void analyzeRecognizedWeChatTextInChat() = 0;

signals:
    // Any of the three values changed.
    void changed();
};

} // namespace nimbra
