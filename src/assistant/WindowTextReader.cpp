/*
 * Reads the text of another application's visible window by chaining permission, window list,
 * choice of window, picture, recognition and ordering. Each step needs the result of the one
 * before, and the first failure ends the chain with its error. The two public readings differ in
 * the owner names they pass and in how they report failure.
 */
#include "assistant/WindowTextReader.h"

namespace nimbra {

WindowTextReader::WindowTextReader(ComputerPermissionStore permissions,
                                   std::shared_ptr<const WindowSystem> windows,
                                   std::shared_ptr<const TextRecognizer> recognizer,
                                   std::function<Date()> clock)
    : m_permissions(std::move(permissions)),
      m_windows(std::move(windows)),
      m_recognizer(std::move(recognizer)),
      m_clock(std::move(clock))
{ }

tl::expected<QString, WindowReadingFailure> WindowTextReader::recognizeVisibleApplicationWindow(
        const QStringList &ownerNames) const
{
    // Permission comes first, so without it no window is listed or pictured.
    if (!m_permissions.requestScreenCaptureIfNeeded())
        return tl::unexpected(LocalIntegrationError::screenRecordingPermissionRequired());
    const auto entries = m_windows->windows();
    if (!entries)
        return tl::unexpected(LocalIntegrationError::weChatWindowUnavailable());
    const auto chosen = windowtext::chooseWindow(*entries, ownerNames);
    // A window can match and still have no id; it cannot be captured then, so it counts as
    // unavailable.
    if (!chosen || !chosen->windowNumber)
        return tl::unexpected(LocalIntegrationError::weChatWindowUnavailable());
    const QImage picture = m_windows->captureWindow(*chosen->windowNumber);
    if (picture.isNull())
        return tl::unexpected(LocalIntegrationError::weChatWindowUnavailable());

    const auto observations = m_recognizer->recognize(picture);
    if (!observations)
        return tl::unexpected(observations.error());
    const auto text = windowtext::recognizedText(*observations);
    if (!text)
        return tl::unexpected(LocalIntegrationError::noVisibleText());
    return *text;
}

tl::expected<WeChatWindowAnalysis, WindowReadingFailure> WindowTextReader::
        analyzeVisibleWeChatWindow() const
{
    // map() runs its function only on success, so the clock is read after recognition has finished
    // and not at all after a failure; errors pass through unchanged.
    return recognizeVisibleApplicationWindow(windowtext::weChatOwnerNames())
            .map([&](const QString &text) {
                return WeChatWindowAnalysis{.recognizedText = text,
                                            .lineCount = windowtext::lineCount(text),
                                            .capturedAt = m_clock()};
            });
}

// The reason for a failure is dropped here: callers get either text or nothing.
std::optional<QString> WindowTextReader::captureVisibleDoubaoText() const
{
    const auto text = recognizeVisibleApplicationWindow(windowtext::doubaoOwnerNames());
    if (!text)
        return std::nullopt;
    return *text;
}

} // namespace nimbra
