#pragma once

#include "platform/Log.h"

#include <QString>

namespace nimbra {

// A failed file-system call, passed on unchanged to whoever asked.
struct FileSystemError {
    QString operation; // "open", "rename", "spawn", ...
    QString path;
    int code = 0; // errno

    // The whole detail, for the log: the operation, the path and the system's text. Never shown
    // to the user, who gets the product's own text for the step that failed (see userText()).
    QString message() const;
    // True when a program could not be started, rather than a file read or written.
    bool isProgramStart() const;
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

// Returns `text`, the product's own words for the step that failed, and logs the system's detail
// under `category`: the system's text names paths and speaks another language than the interface.
QString userText(const FileSystemError &error, const QString &text,
                 const QLoggingCategory &category);

} // namespace nimbra
