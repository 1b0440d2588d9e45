// What the user reads when an answer fails on the file system: the product's words for the step
// that failed, never the system's text or a path (those go to the log).
#include "runtime/ModelRunner.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace nimbra;

namespace {

const QString cannotStart
        = QStringLiteral("Nimbra 本地运行环境无法启动，请重新下载电脑助手能力后重试。");
const QString cannotWrite
        = QStringLiteral("本地回答的临时文件无法读写，请检查剩余磁盘空间后重试。");

TEST(RunErrorText, EachFileSystemStepHasItsOwnText)
{
    struct Case {
        FileSystemError error;
        QString shown;
    };
    const QString path = QStringLiteral("/home/someone/.local/share/Nimbra/x");
    const Case cases[] = {
            {fileSystemError("spawn", path, ENOENT), cannotStart},
            {fileSystemError("pidfd_open", path, EMFILE), cannotStart},
            {fileSystemError("mkdir", path, EACCES), cannotWrite},
            {fileSystemError("write", path, ENOSPC), cannotWrite},
            {fileSystemError("open", path, ENOENT), cannotWrite},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe(ModelRunFailure(c.error)), c.shown) << c.error.message().toStdString();
}

} // namespace
