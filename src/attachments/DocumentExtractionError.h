#pragma once

#include "platform/Errors.h"

#include <QString>

#include <variant>

namespace nimbra {

// Why a document gave no text.
struct DocumentExtractionError {
    enum class Kind {
        unsupportedType, // the file's extension is not one of the readable kinds
        corruptFile, // the PDF cannot be opened, or the workbook reader failed
        invalidTextEncoding, // a text file that is not valid UTF-8
        timedOut, // the workbook reader ran past its time limit and was stopped
        notRegularFile, // a FIFO, device or folder named like a document
    };
    Kind kind = Kind::corruptFile;

    static DocumentExtractionError unsupportedType() { return {Kind::unsupportedType}; }
    static DocumentExtractionError corruptFile() { return {Kind::corruptFile}; }
    static DocumentExtractionError invalidTextEncoding() { return {Kind::invalidTextEncoding}; }
    static DocumentExtractionError timedOut() { return {Kind::timedOut}; }
    static DocumentExtractionError notRegularFile() { return {Kind::notRegularFile}; }

    QString description() const;
    bool operator==(const DocumentExtractionError &) const = default;
};

// A failure of the extractor, or of the file system underneath (reading the file, starting the
// workbook reader), passed on unchanged.
using DocumentExtractionFailure = std::variant<DocumentExtractionError, FileSystemError>;
QString description(const DocumentExtractionFailure &failure);

} // namespace nimbra
