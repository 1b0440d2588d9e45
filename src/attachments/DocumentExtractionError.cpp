/*
 * Words an extraction failure as one sentence: the extractor's own errors have fixed texts, while
 * file system errors go through userText with a sentence chosen here.
 */
#include "attachments/DocumentExtractionError.h"

namespace nimbra {

QString DocumentExtractionError::description() const
{
    switch (kind) {
    case Kind::unsupportedType: return QStringLiteral("未能打开文件，因为不支持指定的 URL 类型。");
    case Kind::corruptFile: return QStringLiteral("未能打开文件，因为它的格式不正确。");
    case Kind::invalidTextEncoding:
        return QStringLiteral("未能打开文件，因为无法确定其内容的文本编码。");
    case Kind::timedOut: return QStringLiteral("未能打开文件，因为读取时间过长。");
    case Kind::notRegularFile: return QStringLiteral("未能打开文件，因为它不是普通文件。");
    }
    return {};
}

QString description(const DocumentExtractionFailure &failure)
{
    if (const auto *error = std::get_if<DocumentExtractionError>(&failure))
        return error->description();
    // The variant's only other alternative, since get_if found no extractor error.
    const FileSystemError &error = std::get<FileSystemError>(failure);
    // A workbook reader that could not start is worded apart from trouble with the file itself.
    return userText(error,
                    error.isProgramStart()
                            ? QStringLiteral("未能打开文件，因为本地运行环境无法启动。")
                            : QStringLiteral("未能打开文件。"),
                    lcAttachments());
}

} // namespace nimbra
