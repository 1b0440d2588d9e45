#include "attachments/DocumentTextExtractor.h"

#include "platform/FileOps.h"
#include "platform/Subprocess.h"
#include "platform/Text.h"

#include <QFile>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

const QString DocumentTextExtractor::workbookScript = QStringLiteral(
        "import pandas as pd, sys\n"
        "book = pd.read_excel(sys.argv[1], sheet_name=None)\n"
        "chunks = []\n"
        "for name, frame in book.items():\n"
        "    chunks += [\"工作表：\" + str(name), frame.fillna(\"\").to_csv(index=False)]\n"
        "print(\"\\n\".join(chunks))");

namespace {

using Result = tl::expected<QString, DocumentExtractionFailure>;

tl::unexpected<DocumentExtractionFailure> fail(DocumentExtractionError error)
{
    return tl::unexpected(DocumentExtractionFailure(error));
}

tl::unexpected<DocumentExtractionFailure> fail(const FileSystemError &error)
{
    return tl::unexpected(DocumentExtractionFailure(error));
}

constexpr qsizetype readChunkBytes = 64 * 1024;
// Past this many UTF-16 units gathered, reading stops even if the characters are not yet counted
// out: only text made of absurdly long characters gets here, and memory stays bounded.
constexpr qsizetype gatheredUnitsCap = 64 * DocumentTextExtractor::maximumCharacters;

QString truncationNote()
{
    return QStringLiteral("\n\n[文件内容过长，已截取前 ")
            + QString::number(DocumentTextExtractor::maximumCharacters)
            + QStringLiteral(" 个字符]");
}

// Gathers a text piece by piece until its bounded form is known: the text trimmed at both ends,
// cut to its first maximumCharacters user-perceived characters with a note when it is longer.
// Lets a long document be read only as far as the cut.
class BoundedText {
public:
    // False once enough is gathered; further pieces would not change the result.
    bool append(QStringView piece)
    {
        if (m_cut >= 0)
            return false;
        if (m_counted >= 0) {
            // Only white space has followed the first maximumCharacters characters so far: the
            // cut depends on nothing but whether anything else comes.
            for (QChar c : piece) {
                if (!c.isSpace()) {
                    m_cut = m_counted;
                    return false;
                }
            }
            return true;
        }
        if (m_text.isEmpty()) {
            qsizetype start = 0;
            while (start < piece.size() && piece[start].isSpace())
                ++start;
            piece = piece.sliced(start);
        }
        m_text.append(piece);
        if (m_text.size() > DocumentTextExtractor::maximumCharacters)
            findCut();
        return m_cut < 0;
    }

    QString result() const
    {
        if (m_cut >= 0)
            return m_text.first(m_cut) + truncationNote();
        const QString trimmed = text::trimmed(m_text);
        if (text::graphemeCount(trimmed) <= DocumentTextExtractor::maximumCharacters)
            return trimmed;
        return text::graphemePrefix(trimmed, DocumentTextExtractor::maximumCharacters)
                + truncationNote();
    }

private:
    void findCut()
    {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, m_text);
        qsizetype end = 0;
        bool counted = true;
        for (qsizetype count = 0; count < DocumentTextExtractor::maximumCharacters; ++count) {
            const qsizetype next = finder.toNextBoundary();
            if (next < 0) {
                counted = false;
                break;
            }
            end = next;
        }
        if (!counted) {
            if (m_text.size() > gatheredUnitsCap)
                m_cut = end;
            return;
        }
        // A boundary followed by gathered text cannot move as more text comes; and something
        // other than white space after it means the trimmed whole is longer than the limit.
        for (qsizetype i = end; i < m_text.size(); ++i) {
            if (!m_text[i].isSpace()) {
                m_cut = end;
                return;
            }
        }
        // The end of the gathered text is no settled boundary: a mark may still join it.
        if (end < m_text.size())
            m_counted = end;
    }

    QString m_text; // leading white space already dropped
    qsizetype m_counted = -1; // the end of the first maximumCharacters characters, once known
    qsizetype m_cut = -1; // where the result is cut, once known
};

// Strict UTF-8 decoding of bytes that arrive in pieces: a character split between two pieces is
// held back until the rest arrives.
class Utf8Pieces {
public:
    std::optional<QString> decode(QByteArrayView bytes, bool last)
    {
        m_pending.append(bytes);
        qsizetype complete = m_pending.size();
        if (!last) {
            for (qsizetype i = m_pending.size() - 1; i >= 0 && i >= m_pending.size() - 4; --i) {
                const auto byte = uchar(m_pending[i]);
                if ((byte & 0xC0) == 0x80)
                    continue;
                const qsizetype needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
                if (m_pending.size() - i < needed)
                    complete = i;
                break;
            }
        }
        auto text = text::decodeUtf8Strict(QByteArrayView(m_pending).first(complete));
        m_pending.remove(0, complete);
        return text;
    }

private:
    QByteArray m_pending;
};

// Opens a document for reading: a regular file only, opened without blocking, so that a FIFO or
// a device named like a document can never hold the caller waiting.
tl::expected<files::UniqueFd, DocumentExtractionFailure> openDocument(const QString &path)
{
    files::UniqueFd fd(::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return fail(fileSystemError("open", path, errno));
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return fail(fileSystemError("stat", path, errno));
    if (!S_ISREG(info.st_mode))
        return fail(DocumentExtractionError::notRegularFile());
    return fd;
}

// Reads a UTF-8 file only as far as its bounded text needs; absent when it is not UTF-8.
tl::expected<std::optional<QString>, FileSystemError> readBoundedUtf8(int fd, const QString &path)
{
    BoundedText gathered;
    Utf8Pieces pieces;
    QByteArray chunk(readChunkBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), size_t(chunk.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(fileSystemError("read", path, errno));
        }
        const bool last = got == 0;
        const auto decoded = pieces.decode(QByteArrayView(chunk).first(got), last);
        if (!decoded)
            return std::optional<QString>();
        if (!gathered.append(*decoded) || last)
            return std::optional<QString>(gathered.result());
    }
}

QString extensionOf(const QString &path)
{
    const QString name = path.sliced(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.sliced(dot + 1).toLower() : QString();
}

} // namespace

Result DocumentTextExtractor::extract(const QString &path, const QString &projectRoot)
{
    return extract(path, projectRoot, workbookTimeLimit);
}

Result DocumentTextExtractor::extract(const QString &path, const QString &projectRoot,
                                      std::chrono::milliseconds timeLimit)
{
    const QString extension = extensionOf(path);
    if (extension == u"pdf")
        return readPdf(path);
    if (extension == u"csv" || extension == u"tsv" || extension == u"txt" || extension == u"md")
        return readText(path);
    if (extension == u"xlsx" || extension == u"xls") {
        // The reader would wait on a FIFO just the same; only a regular file goes to it.
        if (auto fd = openDocument(path); !fd)
            return tl::unexpected(fd.error());
        return readWorkbook(path, projectRoot, timeLimit);
    }
    return fail(DocumentExtractionError::unsupportedType());
}

Result DocumentTextExtractor::readPdf(const QString &path)
{
    auto fd = openDocument(path);
    if (!fd)
        return tl::unexpected(fd.error());
    QFile file;
    if (!file.open(fd->release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return fail(DocumentExtractionError::corruptFile());
    QPdfDocument document;
    // An encrypted document is not unlocked: it fails to load like a damaged one.
    document.load(&file);
    if (document.error() != QPdfDocument::Error::None
        || document.status() != QPdfDocument::Status::Ready)
        return fail(DocumentExtractionError::corruptFile());
    BoundedText gathered;
    for (int page = 0; page < document.pageCount(); ++page) {
        if (page > 0 && !gathered.append(u"\n\n"))
            break;
        // The PDF library ends lines with CR LF; plain text here ends them with LF.
        QString text = document.getAllText(page).text();
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        if (!gathered.append(text))
            break;
    }
    return gathered.result();
}

Result DocumentTextExtractor::readText(const QString &path)
{
    auto fd = openDocument(path);
    if (!fd)
        return tl::unexpected(fd.error());
    auto text = readBoundedUtf8(fd->get(), path);
    if (!text)
        return fail(text.error());
    if (!*text)
        return fail(DocumentExtractionError::invalidTextEncoding());
    return **text;
}

Result DocumentTextExtractor::readWorkbook(const QString &path, const QString &projectRoot,
                                           std::chrono::milliseconds timeLimit)
{
    auto output = files::createPrivateTempFile(QStringLiteral("nimbra-workbook-"),
                                               QStringLiteral(".txt"));
    if (!output)
        return fail(output.error());
    // The output file goes on every way out.
    struct Removal {
        QByteArray path;
        ~Removal() { ::unlink(path.constData()); }
    } removal{QFile::encodeName(output->path)};

    Subprocess::Options options;
    options.program = projectRoot + QStringLiteral("/.venv/bin/python");
    // The workbook's path is an argument, never part of the script.
    options.arguments = {QStringLiteral("-c"), workbookScript, path};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    // Keeps the current folder off the import path, so no stray pandas.py there is imported.
    environment.insert(QStringLiteral("PYTHONSAFEPATH"), QStringLiteral("1"));
    options.environment = environment;
    options.standardOutput = Redirect::toDescriptor(output->fd.get());
    options.standardError = Redirect::null();
    auto started = Subprocess::start(options);
    if (!started)
        return fail(started.error());
    const std::shared_ptr<Subprocess> &process = *started;
    const auto ended = process->waitForExit(int(timeLimit.count()));
    if (!ended) {
        process->terminate(SIGKILL);
        process->waitForExit();
        return fail(DocumentExtractionError::timedOut());
    }
    if (!ended->succeeded())
        return fail(DocumentExtractionError::corruptFile());
    if (::close(output->fd.release()) != 0)
        return fail(fileSystemError("close", output->path, errno));

    files::UniqueFd reader(
            ::open(QFile::encodeName(output->path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!reader)
        return fail(fileSystemError("open", output->path, errno));
    auto text = readBoundedUtf8(reader.get(), output->path);
    if (!text)
        return fail(text.error());
    // Output that is not UTF-8 counts as no text.
    return text->value_or(QString());
}

} // namespace nimbra
