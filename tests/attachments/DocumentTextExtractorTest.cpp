/*
 * Runs the extractor on real files in a scratch home and compares the text or failure it returns.
 * PDFs are drawn by writePdf, text files are written byte by byte, and workbooks go through the
 * program at .venv/bin/python in the project folder. That program is either a link to the system
 * Python, for real conversions, or a shell script that shows how it was called or fails on
 * purpose. The workbook tests also check that no temporary file stays behind, and the last one
 * that files other than regular ones are refused without blocking.
 */
#include "attachments/DocumentTextExtractor.h"

#include "platform/Paths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {
namespace {

using test::writeAll;

// What the extractor appends after a cut. It comes on top of the 24000 characters kept, so a
// shortened text is longer than the limit.
const QString note = QStringLiteral("\n\n[文件内容过长，已截取前 24000 个字符]");

// A PDF with one page per text; an empty text leaves its page blank. Chinese is drawn with a CJK
// font and embedded, so the text is read back from the glyphs. (Qt's writer maps some glyphs that
// a CJK font shares with Kangxi radicals, such as 文, to the radical: the texts avoid them.)
void writePdf(const QString &path, const QStringList &pages, bool drawShape = false)
{
    // The painter is declared after the writer and so is destroyed first: it ends its painting
    // while the writer still exists, and the PDF is complete when the function returns.
    QPdfWriter writer(path);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 14));
    for (qsizetype i = 0; i < pages.size(); ++i) {
        // The writer starts with a first page of its own, so a new one is needed only between
        // texts: three texts take two calls.
        if (i > 0)
            writer.newPage();
        const QStringList lines = pages[i].split(u'\n', Qt::SkipEmptyParts);
        // At the writer's default 1200 dots per inch, 400 units are 24 points, which keeps lines
        // of a 14-point font apart.
        for (qsizetype line = 0; line < lines.size(); ++line)
            painter.drawText(QPointF(200, 400 + 400 * line), lines[line]);
        // Gives the page something visible that holds no text, as a scanned page does.
        if (drawShape)
            painter.fillRect(QRectF(100, 100, 2000, 2000), Qt::darkGray);
    }
}

class DocumentTextExtractorTest : public ::testing::Test {
protected:
    // Writes the bytes under the given name and extracts them. The suffix of the name selects the
    // reader, so the content need not match it.
    tl::expected<QString, DocumentExtractionFailure> extract(
            const QString &name, const QByteArray &content,
            std::chrono::milliseconds limit = DocumentTextExtractor::workbookTimeLimit)
    {
        const QString path = home.filePath(name);
        writeAll(path, content);
        return DocumentTextExtractor::extract(path, project, limit);
    }

    // A project whose .venv/bin/python is a shell script of ours.
    void fakePython(const QByteArray &script)
    {
        QDir().mkpath(project + QStringLiteral("/.venv/bin"));
        const QString python = project + QStringLiteral("/.venv/bin/python");
        // The previous script has no write permission, so it has to be removed before the next one
        // can be written in its place.
        QFile::remove(python);
        writeAll(python, "#!/bin/sh\n" + script);
        QFile::setPermissions(python, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }

    void realPython()
    {
        QDir().mkpath(project + QStringLiteral("/.venv/bin"));
        QFile::link(QStringLiteral("/usr/bin/python3"),
                    project + QStringLiteral("/.venv/bin/python"));
    }

    QStringList workbookLeftovers() const
    {
        // Hidden files are listed too. The check cannot be an ASSERT, which needs a function
        // returning void; without a folder the test is already marked as failed here.
        const auto folder = paths::privateTempFolder();
        EXPECT_TRUE(folder);
        return QDir(folder.value_or(QString()))
                .entryList({QStringLiteral("nimbra-workbook-*")}, QDir::Files | QDir::Hidden);
    }

    test::ScratchHome home;
    // Initialised from home, so it must stay declared after it. The space in the name shows up any
    // place where the path would be split into words.
    const QString project = home.filePath(QStringLiteral("runtime project"));
};

TEST_F(DocumentTextExtractorTest, ReadsPdfPages)
{
    const QString path = home.filePath(QStringLiteral("Report.PDF"));
    writePdf(path,
             {QStringLiteral("Alpha one\nAlpha two"), QString(), QStringLiteral("中国数据 Beta")});
    const auto text = DocumentTextExtractor::extract(path, project);
    ASSERT_TRUE(text) << description(text.error()).toStdString();
    // Pages are joined by a blank line. The empty second page still takes part, so four line
    // breaks stand between the first and the third text.
    EXPECT_EQ(*text, QStringLiteral("Alpha one\nAlpha two\n\n\n\n中国数据 Beta"));

    const QString scan = home.filePath(QStringLiteral("scan.pdf"));
    writePdf(scan, {QString(), QString()}, true);
    // Pages without text are a success with an empty string, not a failure, and the page separator
    // between them is trimmed away.
    EXPECT_EQ(DocumentTextExtractor::extract(scan, project), QString());

    EXPECT_EQ(extract(QStringLiteral("broken.pdf"), "%PDF-1.4 not really"),
              tl::unexpected(DocumentExtractionFailure(DocumentExtractionError::corruptFile())));
}

TEST_F(DocumentTextExtractorTest, ReadsUtf8TextFilesOnly)
{
    // Neither encoding can pass for UTF-8: the GBK bytes begin with D6 D0, a lead byte without its
    // continuation byte, and the UTF-16 mark begins with FF, which UTF-8 does not use.
    const QByteArray gbk = QStringEncoder("GBK").encode(QStringLiteral("中文"));
    const QByteArray utf16 = QStringEncoder(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom)
                                     .encode(QStringLiteral("中文"));
    struct Case {
        const char *name;
        QByteArray content;
        tl::expected<QString, DocumentExtractionFailure> expected;
    };
    const auto error = [](DocumentExtractionError e) {
        return tl::unexpected(DocumentExtractionFailure(e));
    };
    // White space goes from both ends, while line breaks inside, including CR LF, stay as they
    // are. A text of white space alone gives an empty string. The file cut.txt ends after two of
    // the three bytes of a character, which counts as invalid encoding. The last three cases hold
    // valid text and are refused for their names alone.
    const Case cases[] = {
            {"table.csv", "name,qty\r\napple,3\r\n", QStringLiteral("name,qty\r\napple,3")},
            {"table.tsv", "\n\na\tb\n", QStringLiteral("a\tb")},
            {"notes.txt", " \t\n 你好，世界 \n\n", QStringLiteral("你好，世界")},
            {"Notes.MD", "# Title\n\n- item", QStringLiteral("# Title\n\n- item")},
            {"blank.txt", " \n\t\n", QString()},
            {"chinese-gbk.txt", gbk, error(DocumentExtractionError::invalidTextEncoding())},
            {"utf16.txt", utf16, error(DocumentExtractionError::invalidTextEncoding())},
            {"cut.txt", "abc\xE4\xB8", error(DocumentExtractionError::invalidTextEncoding())},
            {"notes.markdown", "x", error(DocumentExtractionError::unsupportedType())},
            {"data.json", "{}", error(DocumentExtractionError::unsupportedType())},
            {"README", "x", error(DocumentExtractionError::unsupportedType())},
    };
    for (const Case &c : cases)
        EXPECT_EQ(extract(QString::fromUtf8(c.name), c.content), c.expected) << c.name;

    const auto missing
            = DocumentTextExtractor::extract(home.filePath(QStringLiteral("gone.txt")), project);
    ASSERT_FALSE(missing);
    // A missing file keeps its system error code instead of becoming one of the extraction errors;
    // std::get throws, and so fails the test, if the other kind comes back.
    EXPECT_EQ(std::get<FileSystemError>(missing.error()).code, ENOENT);
    EXPECT_EQ(description(missing.error()), QStringLiteral("未能打开文件。"));
}

TEST_F(DocumentTextExtractorTest, CutsAtTwentyFourThousandUserPerceivedCharacters)
{
    // Takes eight UTF-16 units, so 23999 letters and this emoji are 24007 units and still exactly
    // 24000 characters.
    const QString family = QStringLiteral("👨‍👩‍👧"); // five scalars, one character
    const QString accented = QStringLiteral("e\u0301"); // two scalars, one character
    const auto repeat = [](const QString &s, qsizetype n) { return s.repeated(n); };
    const QString a = QStringLiteral("a");
    struct Case {
        const char *name;
        QString content;
        QString expected;
    };
    // White space at the end counts only once something follows it: 200000 spaces change nothing,
    // but a letter after them brings the note. The accent case fills 64 KiB exactly: 20767 * 3 + 3
    // + 3232 = 65536 bytes, and 20767 + 1 + 3232 = 24000 characters. With plain three-byte
    // characters the same read ends one byte into a character, as 65536 = 3 * 21845 + 1. In the
    // large file first(24000) may count units, because the text is ASCII.
    const Case cases[] = {
            {"exactly the limit, padded", u"  \n" + repeat(a, 24000) + u"\n\t ", repeat(a, 24000)},
            {"one over", repeat(a, 24001), repeat(a, 24000) + note},
            {"an emoji counts once", repeat(a, 23999) + family, repeat(a, 23999) + family},
            {"never split", repeat(a, 23999) + family + u"b", repeat(a, 23999) + family + note},
            {"combining accents", repeat(accented, 30000), repeat(accented, 24000) + note},
            {"three-byte characters across reads", repeat(QStringLiteral("中"), 30000),
             repeat(QStringLiteral("中"), 24000) + note},
            {"long white space, then nothing",
             repeat(a, 24000) + repeat(QStringLiteral(" "), 200000), repeat(a, 24000)},
            {"long white space, then more",
             repeat(a, 24000) + repeat(QStringLiteral(" "), 200000) + u"b",
             repeat(a, 24000) + note},
            // The limit reached exactly at the end of the first 64 KiB read; the next read
            // starts with an accent that joins the last character.
            {"an accent across reads",
             repeat(QStringLiteral("中"), 20767) + accented + repeat(a, 3232) + u"\u0301",
             repeat(QStringLiteral("中"), 20767) + accented + repeat(a, 3232) + u"\u0301"},
            {"the cut is not trimmed", repeat(a, 23999) + u" bbbb", repeat(a, 23999) + u' ' + note},
            {"a large file", repeat(QStringLiteral("line of text\n"), 400000),
             repeat(QStringLiteral("line of text\n"), 400000).first(24000) + note},
    };
    for (const Case &c : cases) {
        const auto text = extract(QStringLiteral("long.txt"), c.content.toUtf8());
        ASSERT_TRUE(text) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not two texts
        // of 24000 characters.
        EXPECT_TRUE(*text == c.expected)
                << c.name << ": " << text->size() << " units, expected " << c.expected.size();
    }
}

TEST_F(DocumentTextExtractorTest, ReadsWorkbooksWithTheRuntimePython)
{
    realPython();
    const QString xlsx = home.filePath(QStringLiteral("book.xlsx"));
    QProcess writer;
    writer.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import openpyxl, sys\n"
                                 "book = openpyxl.Workbook()\n"
                                 "first = book.active\n"
                                 "first.title = 'Sheet1'\n"
                                 "first.append(['name', 'qty'])\n"
                                 "first.append(['apple', 3])\n"
                                 "first.append(['梨', None])\n"
                                 "second = book.create_sheet('数据')\n"
                                 "second.append(['x'])\n"
                                 "second.append(['y'])\n"
                                 "book.save(sys.argv[1])\n"),
                  xlsx});
    ASSERT_TRUE(writer.waitForFinished(60000));
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();

    const auto text = DocumentTextExtractor::extract(xlsx, project);
    ASSERT_TRUE(text) << description(text.error()).toStdString();
    // Each sheet has a heading line with its name, and a blank line separates the sheets. The 3
    // comes back as 3.0 because pandas holds a number column with a gap as floating point; the gap
    // itself is an empty field after the comma.
    EXPECT_EQ(*text,
              QStringLiteral("工作表：Sheet1\nname,qty\napple,3.0\n梨,\n\n工作表：数据\nx\ny"));
    EXPECT_EQ(workbookLeftovers(), QStringList());
}

TEST_F(DocumentTextExtractorTest, ReadsLegacyWorkbooksWherePandasCan)
{
    realPython();
    const QString xls = home.filePath(QStringLiteral("old.xls"));
    QProcess writer;
    writer.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import xlwt, sys\n"
                                 "book = xlwt.Workbook()\n"
                                 "sheet = book.add_sheet('旧表')\n"
                                 "sheet.write(0, 0, 'name')\n"
                                 "sheet.write(1, 0, 'pear')\n"
                                 "book.save(sys.argv[1])\n"
                                 "import pandas\n"
                                 "pandas.read_excel(sys.argv[1])\n"),
                  xls});
    ASSERT_TRUE(writer.waitForFinished(60000));
    // The exit code cannot be asserted here: the script saves the book first and then tries to
    // read it with pandas, so it may fail after the file is complete. The code then selects which
    // of the two outcomes below is expected.
    ASSERT_TRUE(QFileInfo(xls).isFile()) << writer.readAllStandardError().toStdString();
    const auto text = DocumentTextExtractor::extract(xls, project);
    if (writer.exitCode() == 0) {
        EXPECT_EQ(text, QStringLiteral("工作表：旧表\nname\npear"));
    } else {
        // Debian 12's pandas refuses its xlrd (it wants 2.0.1 or newer): the script fails.
        EXPECT_EQ(text,
                  tl::unexpected(DocumentExtractionFailure(DocumentExtractionError::corruptFile())))
                << writer.readAllStandardError().toStdString();
    }
    EXPECT_EQ(workbookLeftovers(), QStringList());
}

TEST_F(DocumentTextExtractorTest, RunsTheWorkbookScriptWithThePathAsAnArgument)
{
    // Prints what it was given: the argument count, the flag, the encoding and the path; keeps the
    // script text beside itself.
    fakePython("printf '%s\\n' \"$#\" \"$1\" \"$PYTHONIOENCODING\" \"$3\"\n"
               "printf '%s' \"$2\" > \"$(dirname \"$0\")/script.txt\"\n");
    // The names hold spaces, both kinds of quotes and a command substitution, which a shell would
    // split or run; the path must come back unchanged. The second has an upper-case suffix and
    // goes to Python all the same.
    for (const char *name : {"it's \"odd\" $(touch pwned).xlsx", "Legacy Book.XLS"}) {
        const QString path = home.filePath(QString::fromUtf8(name));
        writeAll(path, "not read by the fake");
        // Three arguments: the flag, the script text and the path. The line break that printf puts
        // after the path is trimmed like any white space at the end.
        EXPECT_EQ(DocumentTextExtractor::extract(path, project),
                  QStringLiteral("3\n-c\nutf-8\n") + path);
        const QByteArray script = test::readAll(project + QStringLiteral("/.venv/bin/script.txt"));
        // The size is fixed apart from the comparison below, which by itself would follow any
        // change to the constant.
        EXPECT_EQ(script.size(), 226);
        EXPECT_EQ(QString::fromUtf8(script), DocumentTextExtractor::workbookScript);
    }
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("pwned"))));
    EXPECT_EQ(workbookLeftovers(), QStringList());
}

TEST_F(DocumentTextExtractorTest, WorkbookFailures)
{
    const auto failure = [](DocumentExtractionError e) {
        return tl::unexpected(DocumentExtractionFailure(e));
    };
    struct Case {
        const char *name;
        QByteArray script;
        std::chrono::milliseconds limit;
        tl::expected<QString, DocumentExtractionFailure> expected;
    };
    const std::chrono::milliseconds ample(30000);
    // Output printed before a failing exit is dropped, and death by a signal counts as the same
    // failure. Output that is not UTF-8 gives an empty text instead of an error. The hanging
    // script uses exec, so the process number it wrote stays that of the sleeping process.
    const Case cases[] = {
            {"script fails", "echo partial; exit 1\n", ample,
             failure(DocumentExtractionError::corruptFile())},
            {"killed", "kill -9 $$\n", ample, failure(DocumentExtractionError::corruptFile())},
            {"output not UTF-8", "printf 'a\\377b'\n", ample, QString()},
            {"hangs", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n",
             std::chrono::milliseconds(1000), failure(DocumentExtractionError::timedOut())},
    };
    for (const Case &c : cases) {
        fakePython(c.script);
        EXPECT_EQ(extract(QStringLiteral("book.xlsx"), "x", c.limit), c.expected) << c.name;
    }
    // The hanging child was stopped and reaped, not left running.
    const pid_t pid = test::readAll(project + QStringLiteral("/.venv/bin/pid")).trimmed().toInt();
    // A missing or empty file gives 0, and kill with 0 would ask about the test's own process
    // group, so this must hold first.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A child that ended but was not waited for
    // still exists, so a failure here proves both steps.
    EXPECT_NE(::kill(pid, 0), 0);

    // The workbook is there but its interpreter is not. The error code equals that of a missing
    // document, yet the message names the runtime.
    QFile::remove(project + QStringLiteral("/.venv/bin/python"));
    const auto missing = extract(QStringLiteral("book.xls"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::get<FileSystemError>(missing.error()).code, ENOENT);
    EXPECT_EQ(description(missing.error()),
              QStringLiteral("未能打开文件，因为本地运行环境无法启动。"));
    EXPECT_EQ(workbookLeftovers(), QStringList());
}

TEST_F(DocumentTextExtractorTest, OnlyRegularFilesAreReadAndNothingWaitsForAWriter)
{
    // With a working interpreter in place, the refusal of the workbook FIFO cannot come from a
    // failed start.
    realPython();
    const auto notAFile
            = tl::unexpected(DocumentExtractionFailure(DocumentExtractionError::notRegularFile()));
    struct Case {
        const char *name;
        std::function<bool(const QString &path)> make;
    };
    // Opening a FIFO for reading normally blocks until a writer appears. The last case is a link
    // to a device that never reaches its end, so the target of the link has to be judged.
    const Case cases[] = {
            {"fifo.pdf",
             [](const QString &path) {
                 return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
             }},
            {"fifo.txt",
             [](const QString &path) {
                 return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
             }},
            {"fifo.xlsx",
             [](const QString &path) {
                 return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
             }},
            {"folder.pdf", [](const QString &path) { return QDir().mkdir(path); }},
            {"device.md",
             [](const QString &path) { return QFile::link(QStringLiteral("/dev/zero"), path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = home.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(c.make(path));
        // The async policy is needed: a deferred call would run only in get(), on this thread,
        // where nothing could release it.
        auto reading = std::async(std::launch::async,
                                  [&] { return DocumentTextExtractor::extract(path, project); });
        if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Release a reader stuck on the FIFO, so that the failure is reported, not hung.
            ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK));
            // Records the failure without leaving the test, so get() below still collects the
            // reader.
            ADD_FAILURE() << "the reader waited for a writer";
        }
        EXPECT_EQ(reading.get(), notAFile);
    }
    EXPECT_EQ(workbookLeftovers(), QStringList());
}

} // namespace
} // namespace nimbra
