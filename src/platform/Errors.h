#pragma once

#include <QString>

namespace nimbra {

// A failed file-system call, passed on unchanged to whoever asked.
struct FileSystemError {
    QString operation; // "open", "rename", ...
    QString path;
    int code = 0; // errno

    QString message() const;
    bool operator==(const FileSystemError &) const = default;
};

// A document that is not valid JSON of the expected shape.
struct DecodingError {
    QString reason;
    bool operator==(const DecodingError &) const = default;
};

FileSystemError fileSystemError(const char *operation, const QString &path, int code);

} // namespace nimbra
