#include "platform/Errors.h"

#include <cstring>

namespace nimbra {

QString FileSystemError::message() const
{
    return operation + u' ' + path + u": " + QString::fromLocal8Bit(std::strerror(code));
}

FileSystemError fileSystemError(const char *operation, const QString &path, int code)
{
    return FileSystemError{QString::fromLatin1(operation), path, code};
}

} // namespace nimbra
