/*
 * Keeps the system's detail of a failure apart from the words for the user: userText() logs the
 * first as a warning and returns the second.
 */
#include "platform/Errors.h"

#include <cstring>

namespace nimbra {

QString FileSystemError::message() const
{
    return operation + u' ' + path + u": " + QString::fromLocal8Bit(std::strerror(code));
}

bool FileSystemError::isProgramStart() const
{
    // These names must match the operation strings given to fileSystemError(), since nothing else
    // marks an error as a failed start.
    return operation == u"spawn" || operation == u"pidfd_open" || operation == u"pipe";
}

FileSystemError fileSystemError(const char *operation, const QString &path, int code)
{
    return FileSystemError{QString::fromLatin1(operation), path, code};
}

QString userText(const FileSystemError &error, const QString &text,
                 const QLoggingCategory &category)
{
    qCWarning(category).noquote() << text << QStringLiteral("(") + error.message() + u')';
    return text;
}

} // namespace nimbra
