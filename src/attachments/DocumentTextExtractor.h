#pragma once

#include "attachments/DocumentExtractionError.h"

#include <QString>

#include <tl/expected.hpp>

#include <chrono>

namespace nimbra {

// Turns an attached document into bounded plain text for the model: PDF pages, CSV/TSV/text/
// Markdown files (UTF-8 only) and Excel workbooks, the last read by a pandas script run with the
// local runtime's Python. Synchronous and without state between calls, so it may run on any
// thread; as a PDF or a workbook can take long, callers keep it off the GUI thread. Only regular
// files are read, and never with a blocking open.
class DocumentTextExtractor {
public:
    // User-perceived characters (grapheme clusters) of text that a result carries at most.
    static constexpr qsizetype maximumCharacters = 24000;
    // How long the workbook reader may run before it is stopped.
    static constexpr std::chrono::milliseconds workbookTimeLimit{60'000};
    // The workbook reader, run as `python -c <script> <workbook path>`.
    static const QString workbookScript;

    // The text of the document at `path`, trimmed and bounded (possibly empty). The kind is
    // chosen by the file's extension; `projectRoot` is the runtime project holding .venv.
    static tl::expected<QString, DocumentExtractionFailure> extract(const QString &path,
                                                                    const QString &projectRoot);
    static tl::expected<QString, DocumentExtractionFailure> extract(
            const QString &path, const QString &projectRoot,
            std::chrono::milliseconds workbookTimeLimit);

private:
    static tl::expected<QString, DocumentExtractionFailure> readPdf(const QString &path);
    static tl::expected<QString, DocumentExtractionFailure> readText(const QString &path);
    static tl::expected<QString, DocumentExtractionFailure> readWorkbook(
            const QString &path, const QString &projectRoot, std::chrono::milliseconds timeLimit);
};

} // namespace nimbra
