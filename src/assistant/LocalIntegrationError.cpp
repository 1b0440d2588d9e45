#include "assistant/LocalIntegrationError.h"

#include "assistant/AssistantLog.h"

namespace nimbra {

QString LocalIntegrationError::description() const
{
    switch (kind) {
    case Kind::screenRecordingPermissionRequired:
        return QStringLiteral("请在系统设置 → 隐私与安全性 → 屏幕与系统音频录制中允许 "
                              "Nimbra，然后重新打开应用。");
    case Kind::screenCaptureFailed: return QStringLiteral("系统没有返回可用的屏幕画面。");
    case Kind::weChatWindowUnavailable:
        return QStringLiteral("没有找到可见的微信对话窗口。请先打开微信并进入需要分析的对话。");
    case Kind::noVisibleText:
        return QStringLiteral(
                "当前微信窗口没有识别到可分析的文字，请把对话内容显示在窗口中后重试。");
    }
    return {};
}

QString description(const ScreenCaptureFailure &failure)
{
    if (const auto *error = std::get_if<LocalIntegrationError>(&failure))
        return error->description();
    // The system's own text names paths and speaks English: the log keeps it.
    return userText(std::get<FileSystemError>(failure),
                    QStringLiteral("无法保存屏幕截图，请检查剩余磁盘空间。"), lcAssistant());
}

QString description(const WindowReadingFailure &failure)
{
    if (const auto *error = std::get_if<LocalIntegrationError>(&failure))
        return error->description();
    const auto &recognition = std::get<TextRecognitionError>(failure);
    qCWarning(lcAssistant).noquote() << "text recognition failed:" << recognition.reason;
    return TextRecognitionError::description();
}

} // namespace nimbra
