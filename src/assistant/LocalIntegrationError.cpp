/*
 * Turns failures of screen capture and window reading into sentences for the user. Each overload
 * for a variant first looks for a LocalIntegrationError, which has its own fixed sentence; the
 * other alternative is a lower-level error whose technical detail goes to the log while the user
 * gets a general sentence.
 */
#include "assistant/LocalIntegrationError.h"

#include "assistant/AssistantLog.h"

#include <cerrno>

namespace nimbra {

QString LocalIntegrationError::description() const
{
    switch (kind) {
    case Kind::screenRecordingPermissionRequired:
        return QStringLiteral("当前桌面会话不是 X11（例如 Wayland），不允许应用读取屏幕和其他窗口。"
                              "请在登录时选择 X11 会话，然后重新打开应用。");
    case Kind::screenCaptureFailed: return QStringLiteral("系统没有返回可用的屏幕画面。");
    case Kind::weChatWindowUnavailable:
        return QStringLiteral("没有找到可见的微信对话窗口。请先打开微信并进入需要分析的对话。");
    case Kind::noVisibleText:
        return QStringLiteral(
                "当前微信窗口没有识别到可分析的文字，请把对话内容显示在窗口中后重试。");
    }
    // Reached only by a value outside the enumeration, which gives an empty text.
    return {};
}

QString description(const ScreenCaptureFailure &failure)
{
    if (const auto *error = std::get_if<LocalIntegrationError>(&failure))
        return error->description();
    // The system's own text names paths and speaks English: the log keeps it, and the user reads
    // what the failure means for them.
    const auto &error = std::get<FileSystemError>(failure);
    // The code is an errno value; those with the same meaning for the user share a sentence.
    switch (error.code) {
    case EACCES:
    case EPERM:
    case EROFS:
        return userText(error, QStringLiteral("没有权限在临时文件夹中保存屏幕截图。"),
                        lcAssistant());
    case ENOENT:
        return userText(error, QStringLiteral("临时文件夹不存在，无法保存屏幕截图。"),
                        lcAssistant());
    // A full disk and a used-up quota both come down to space the user has to free.
    case ENOSPC:
    case EDQUOT:
        return userText(error, QStringLiteral("无法保存屏幕截图，请检查剩余磁盘空间。"),
                        lcAssistant());
    default: return userText(error, QStringLiteral("保存屏幕截图时出错。"), lcAssistant());
    }
}

QString description(const WindowReadingFailure &failure)
{
    if (const auto *error = std::get_if<LocalIntegrationError>(&failure))
        return error->description();
    // std::get throws when the variant holds another type, so a further alternative needs its own
    // branch before this.
    const auto &recognition = std::get<TextRecognitionError>(failure);
    qCWarning(lcAssistant).noquote() << "text recognition failed:" << recognition.reason;
    return TextRecognitionError::description();
}

} // namespace nimbra
