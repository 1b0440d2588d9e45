#include "runtime/ImageGenerationService.h"

#include "support/StandInRuntime.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QVariant>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nimbra;
using nimbra::test::ScratchHome;
using nimbra::test::StandInRuntime;

namespace {

// The stand-in runtime in a scratch home, and a service of its own.
struct Studio {
    Studio() : runtime(home) { qputenv("NIMBRA_STANDIN_DELAY", "0"); }
    ~Studio() { qunsetenv("NIMBRA_STANDIN_DELAY"); }

    QString outputFolder() const { return home.dataFolder() + QStringLiteral("/Generated Images"); }
    // Hidden files are listed too, so a leftover temporary file with a dot name would be counted.
    // A folder that does not exist, or a plain file in its place, gives an empty list.
    QStringList outputFiles() const
    {
        return QDir(outputFolder()).entryList(QDir::Files | QDir::Hidden);
    }
    // Overwrites the script in the scratch runtime only, so runs started after this call use the
    // new text.
    void replaceScript(const QByteArray &script)
    {
        test::writeAll(runtime.root() + QStringLiteral("/scripts/image_generate.py"), script);
    }
    tl::expected<QUrl, ImageGenerationFailure> generate(const QString &prompt,
                                                        std::optional<QUrl> input = {})
    {
        return service.generate(prompt, input, runtime.root(), QUrl::fromLocalFile(outputFolder()),
                                [this](const QString &text) { progress.append(text); });
    }

    // The order matters: runtime is constructed from home, so home has to be declared first and is
    // destroyed after it.
    ScratchHome home;
    StandInRuntime runtime;
    ImageGenerationService service;
    QStringList progress;
};

class ImageGenerationTest : public ::testing::Test, public Studio { };

// Gives nothing when the failure holds the other alternative, a system error. That lets tests
// compare the result directly with an expected value that may be absent.
std::optional<ImageGenerationError> serviceError(const ImageGenerationFailure &failure)
{
    if (const auto *error = std::get_if<ImageGenerationError>(&failure))
        return *error;
    return std::nullopt;
}

} // namespace

TEST_F(ImageGenerationTest, GeneratesAndEditsAReadablePicture)
{
    // A leading dash, quotes, a line break and non-ASCII text: each would be damaged if the prompt
    // were read as an option, passed through a shell or stored in a narrow encoding.
    const QString prompt = QStringLiteral("-a \"quoted\" cat\nin two lines, 小猫");
    const auto made = generate(prompt);
    ASSERT_TRUE(made) << describe(made.error()).toStdString();
    EXPECT_FALSE(progress.isEmpty());
    // The count equals the size only if every text was this one. An empty list would satisfy it as
    // well, hence the check before it.
    EXPECT_EQ(progress.count(ImageGenerationService::progressText), progress.size());
    EXPECT_TRUE(
            QRegularExpression(
                    QStringLiteral("^Nimbra-图片-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.png$"))
                    .match(made->fileName())
                    .hasMatch())
            << made->fileName().toStdString();
    EXPECT_EQ(test::fileMode(outputFolder()), 0700);
    const QImage picture(made->toLocalFile());
    ASSERT_FALSE(picture.isNull());
    // The prompt reached the script unchanged, as one argument.
    EXPECT_EQ(picture.text(QStringLiteral("Description")), prompt);

    const auto edited = generate(QStringLiteral("invert it"), *made);
    ASSERT_TRUE(edited) << describe(edited.error()).toStdString();
    EXPECT_NE(*edited, *made);
    const QImage editedPicture(edited->toLocalFile());
    ASSERT_FALSE(editedPicture.isNull());
    EXPECT_EQ(editedPicture.size(), picture.size());
    // Images of different formats compare as unequal, so both are brought to one format first;
    // otherwise a change of format alone would pass for an edit.
    EXPECT_NE(editedPicture.convertToFormat(QImage::Format_RGB32),
              picture.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(outputFiles().size(), 2);
}

TEST_F(ImageGenerationTest, ScriptGetsPromptOutputModelAndInputInOrder)
{
    // The folder exists already: its mode stays as it was.
    QDir().mkpath(outputFolder());
    // Mode 0750 differs from the 0700 expected of a folder in the test above, so a service that
    // reset the mode would be noticed at the end.
    QFile::setPermissions(outputFolder(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    // Records its arguments, and the prompt file's mode and text, in its working folder and exits
    // 0 without writing the picture.
    replaceScript("import json, os, sys\n"
                  "prompt = sys.argv[2]\n"
                  "record = [oct(os.stat(prompt).st_mode & 0o777), open(prompt).read()]\n"
                  "open('arguments.json', 'a').write(json.dumps(record + sys.argv[1:]) + '\\n')\n");
    // This file is never created: the recording script does not open it, and only the path it is
    // given matters.
    const QString input = home.filePath(QStringLiteral("photo.png"));
    for (const std::optional<QUrl> &image :
         {std::optional<QUrl>(), std::optional(QUrl::fromLocalFile(input))}) {
        const auto result = generate(QStringLiteral("a b"), image);
        // Exit code 0 is not enough for success: without a picture at the output path the run
        // counts as failed.
        ASSERT_FALSE(result);
        EXPECT_EQ(serviceError(result.error()), ImageGenerationError::failed());
    }
    // The script ends every line with a newline; without trimming, the split would give a third,
    // empty entry.
    const QList<QByteArray> runs = test::readAll(runtime.root() + QStringLiteral("/arguments.json"))
                                           .trimmed()
                                           .split('\n');
    ASSERT_EQ(runs.size(), 2);
    QStringList plain = QJsonDocument::fromJson(runs[0]).toVariant().toStringList();
    QStringList edit = QJsonDocument::fromJson(runs[1]).toVariant().toStringList();
    // The prompt reaches the script in a private file, never on its command line, where every
    // local user could read it; the file goes when the run ends.
    for (QStringList *run : {&plain, &edit}) {
        ASSERT_GE(run->size(), 4);
        // Taking off the recorded mode and text leaves the script's own arguments, with the prompt
        // file at index 1 and the output path at index 3.
        EXPECT_EQ(run->takeFirst(), u"0o600");
        EXPECT_EQ(run->takeFirst(), u"a b");
        EXPECT_FALSE(run->contains(u"a b"_qs));
        // Has to come before the next line, which replaces the path with fixed text so that the
        // joined arguments can be compared with a constant.
        EXPECT_FALSE(QFileInfo::exists(run->value(1))) << run->value(1).toStdString();
        (*run)[1] = u"(prompt file)"_qs;
    }
    const QString model = home.path() + QStringLiteral("/.cache/nimbra/models/tiny-sd");
    const QString output = plain.value(3);
    EXPECT_TRUE(output.startsWith(outputFolder() + QStringLiteral("/Nimbra-图片-")))
            << output.toStdString();
    EXPECT_NE(edit.value(3), output);
    EXPECT_EQ(plain.join(u'|'),
              QStringLiteral("--prompt-file|(prompt file)|--output|") + output
                      + QStringLiteral("|--model|") + model);
    EXPECT_EQ(edit.join(u'|'),
              QStringLiteral("--prompt-file|(prompt file)|--output|") + edit.value(3)
                      + QStringLiteral("|--model|") + model + QStringLiteral("|--input|") + input);
    EXPECT_EQ(test::fileMode(outputFolder()), 0750);
}

// Each row breaks another stage: the script's reading of the input, the start of the process, and
// the making of the output folder. Only the first is the service's own error; the other two carry
// a system error but must still be shown in the product's words.
TEST(ImageGeneration, FailuresBeforeAndAfterTheScript)
{
    struct Case {
        const char *name;
        std::function<std::optional<QUrl>(Studio &)> arrange; // gives the input
        std::optional<ImageGenerationError> expected; // absent: a system error
        QString shown; // what the user reads: never the system's text or a path
    };
    const Case cases[] = {
            {"an input the script cannot read",
             [](Studio &t) -> std::optional<QUrl> {
                 const QString input = t.home.filePath(QStringLiteral("notes.png"));
                 test::writeAll(input, "not a picture");
                 return QUrl::fromLocalFile(input);
             },
             ImageGenerationError::failed(),
             u"图片生成失败；首次使用会下载本地生图模型，请稍后重试。"_qs},
            {"no Python in the project",
             [](Studio &t) -> std::optional<QUrl> {
                 QFile::remove(t.runtime.root() + QStringLiteral("/.venv/bin/python"));
                 return std::nullopt;
             },
             std::nullopt, u"本地生图组件无法启动，请重新安装电脑助手能力后重试。"_qs},
            {"a file where the output folder should be",
             [](Studio &t) -> std::optional<QUrl> {
                 test::writeAll(t.outputFolder(), "");
                 return std::nullopt;
             },
             std::nullopt, u"无法保存生成的图片，请检查剩余磁盘空间后重试。"_qs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Studio studio;
        const auto input = c.arrange(studio);
        const auto result = studio.generate(QStringLiteral("sunset"), input);
        ASSERT_FALSE(result);
        EXPECT_EQ(serviceError(result.error()), c.expected);
        EXPECT_EQ(describe(result.error()), c.shown);
        EXPECT_EQ(studio.outputFiles(), QStringList());
    }
}

// How the child ends decides the error, not the call to cancel() alone: death by the signal is a
// cancellation, while a script that catches it and exits 3 has failed.
TEST(ImageGeneration, StoppingARunningScript)
{
    struct Case {
        const char *name;
        QByteArray script; // empty: the stand-in's own
        ImageGenerationError expected;
    };
    // The second script makes its ".part" file so that the wait below can see it has begun, and it
    // does not delete the file on exit. An empty folder afterwards therefore shows that the
    // service cleaned up.
    const Case cases[] = {
            {"the stand-in dies on SIGTERM", {}, ImageGenerationError::cancelled()},
            {"a script that catches SIGTERM and exits 3",
             "import signal, sys, time\n"
             "signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))\n"
             "open(sys.argv[sys.argv.index('--output') + 1] + '.part', 'wb').close()\n"
             "while True: time.sleep(1)\n",
             ImageGenerationError::failed()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Studio studio;
        // Slow enough to be stopped half way.
        qputenv("NIMBRA_STANDIN_DELAY", "0.5");
        if (!c.script.isEmpty())
            studio.replaceScript(c.script);
        // Atomic because the worker thread increments it while this thread polls it. The plain
        // result below needs no such care, as it is read only after join().
        std::atomic<int> calls = 0;
        std::optional<tl::expected<QUrl, ImageGenerationFailure>> result;
        std::thread worker([&] {
            result = studio.service.generate(
                    QStringLiteral("sunset"), std::nullopt, studio.runtime.root(),
                    QUrl::fromLocalFile(studio.outputFolder()), [&](const QString &) { ++calls; });
        });
        // Stop once the child is recorded and has begun its file.
        EXPECT_TRUE(test::waitUntil([&] { return calls > 0 && !studio.outputFiles().isEmpty(); },
                                    20000));
        studio.service.cancel();
        worker.join();
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(serviceError(result->error()), c.expected);
        EXPECT_EQ(studio.outputFiles(), QStringList());
    }
}

TEST_F(ImageGenerationTest, ModelIsCompleteAtTheMinimumSizes)
{
    const QString model = ImageGenerationService::localModelDirectory();
    EXPECT_EQ(model, home.path() + QStringLiteral("/.cache/nimbra/models/tiny-sd"));
    EXPECT_FALSE(ImageGenerationService::modelIsDownloaded());
    EXPECT_EQ(ImageGenerationService::currentDownloadedBytes(), 0);

    struct Weights {
        const char *path;
        qint64 minimum;
    };
    const Weights weights[] = {{"unet/diffusion_pytorch_model.bin", 640000000},
                               {"vae/diffusion_pytorch_model.bin", 165000000},
                               {"text_encoder/pytorch_model.bin", 240000000}};
    // Sparse files: only the logical size counts.
    const auto resize = [&](const Weights &w, qint64 size) {
        const QString path = model + u'/' + QString::fromLatin1(w.path);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(size));
    };
    for (const Weights &w : weights)
        resize(w, w.minimum);
    QDir().mkpath(model + QStringLiteral("/.cache"));
    test::writeAll(model + QStringLiteral("/.cache/download.lock"), "12345");
    EXPECT_TRUE(ImageGenerationService::modelIsDownloaded());
    // The lock file in the hidden folder adds its 5 bytes, 1,045,000,005 in all, but completeness
    // depends on the weights.
    EXPECT_EQ(ImageGenerationService::currentDownloadedBytes(),
              640000000LL + 165000000LL + 240000000LL + 5);
    // One file at a time is a single byte short and is then restored, so each pass tests the
    // minimum of its own file.
    for (const Weights &w : weights) {
        SCOPED_TRACE(w.path);
        resize(w, w.minimum - 1);
        EXPECT_FALSE(ImageGenerationService::modelIsDownloaded());
        resize(w, w.minimum);
    }
    QFile::remove(model + QStringLiteral("/vae/diffusion_pytorch_model.bin"));
    EXPECT_FALSE(ImageGenerationService::modelIsDownloaded());
}
