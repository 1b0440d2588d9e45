#pragma once

#include "assistant/ComputerPermissionStore.h"
#include "assistant/LocalIntegrationError.h"
#include "assistant/TextRecognizer.h"
#include "assistant/WeChatWindowAnalysis.h"
#include "assistant/WindowSystem.h"
#include "platform/Codecs.h"

#include <QString>
#include <QStringList>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

// Reads the text off another application's window: the frontmost sizeable window whose owner
// names match, pictured alone and read by text recognition, its lines in reading order.
//
// Blocks for the time of a recognition (a second or more): run it on a worker, never on the GUI
// thread. Several readings may run at once on different threads.
class WindowTextReader {
public:
    WindowTextReader(ComputerPermissionStore permissions,
                     std::shared_ptr<const WindowSystem> windows,
                     std::shared_ptr<const TextRecognizer> recognizer,
                     std::function<Date()> clock = &codec::now);

    // The window's lines joined by line feeds, never empty.
    tl::expected<QString, WindowReadingFailure> recognizeVisibleApplicationWindow(
            const QStringList &ownerNames) const;

    // WeChat's window, with its line count and the time the reading finished.
    tl::expected<WeChatWindowAnalysis, WindowReadingFailure> analyzeVisibleWeChatWindow() const;

    // Doubao's window; nothing on any failure.
    std::optional<QString> captureVisibleDoubaoText() const;

private:
    ComputerPermissionStore m_permissions;
    std::shared_ptr<const WindowSystem> m_windows;
    std::shared_ptr<const TextRecognizer> m_recognizer;
    std::function<Date()> m_clock;
};

} // namespace nimbra
