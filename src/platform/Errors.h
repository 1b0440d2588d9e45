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
    QString reason; // for logs

    // What the user sees: the data were not in the expected form.
    static QString description() { return QStringLiteral("未能读取数据，因为它的格式不正确。"); }
    bool operator==(const DecodingError &) const = default;
};

FileSystemError fileSystemError(const char *operation, const QString &path, int code);

} // namespace nimbra
