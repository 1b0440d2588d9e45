#include "voice/LocalSpeechController.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <vector>

using namespace nimbra;
using nimbra::test::ScopedEnvironmentVariable;
using nimbra::test::ScratchHome;

namespace {

// Lays out files below `root`, creating their folders; names ending in "->" become dangling links.
void layOut(const QString &root, const std::vector<const char *> &items)
{
    for (const char *name : items) {
        const QString item = QString::fromUtf8(name);
        const bool dangling = item.endsWith(QStringLiteral("->"));
        const QString path = root + u'/' + (dangling ? item.chopped(2) : item);
        QDir().mkpath(QFileInfo(path).path());
        if (dangling)
            QFile::link(root + QStringLiteral("/missing"), path);
        else
            test::writeAll(path, "{}");
    }
}

} // namespace

TEST(SpeechModel, CacheFolderIsTheRepositoryInTheHubLayout)
{
    QString expected = LocalSpeechController::modelID;
    expected.replace(u'/', QStringLiteral("--"));
    EXPECT_EQ(LocalSpeechController::modelCacheFolder, QStringLiteral("models--") + expected);
}

TEST(SpeechModel, PresenceNeedsConfigurationAndWeightsInOneSnapshot)
{
    struct Case {
        const char *name;
        std::vector<const char *>
                snapshotItems; // below .../snapshots; empty: no model folder at all
        bool expected;
    };
    const Case cases[] = {
            {"configuration and weights", {"abc/config.json", "abc/model.safetensors"}, true},
            {"an index serves for the weights",
             {"abc/config.json", "abc/model.safetensors.index.json"},
             true},
            {"a hidden snapshot folder counts",
             {".abc/config.json", ".abc/model.safetensors"},
             true},
            {"a good snapshot after an incomplete one",
             {"a/config.json", "b/config.json", "b/model.safetensors.index.json"},
             true},
            {"configuration only", {"abc/config.json"}, false},
            {"weights only", {"abc/model.safetensors", "abc/model.safetensors.index.json"}, false},
            {"halves in two snapshots", {"a/config.json", "b/model.safetensors"}, false},
            {"weights that link to a missing file",
             {"abc/config.json", "abc/model.safetensors->"},
             false},
            {"a plain file as snapshot", {"abc"}, false},
            {"no model folder", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        layOut(home.filePath(QStringLiteral(".cache/huggingface/hub/")
                             + LocalSpeechController::modelCacheFolder
                             + QStringLiteral("/snapshots")),
               c.snapshotItems);
        EXPECT_EQ(LocalSpeechController::modelIsDownloaded(), c.expected);
    }
}

TEST(SpeechModel, PresenceLooksOnlyUnderTheHomeFolder)
{
    ScratchHome home;
    // A complete model where the hub library would look, and none under the home folder.
    const QString elsewhere = home.filePath(QStringLiteral("elsewhere"));
    layOut(elsewhere + QStringLiteral("/hub/") + LocalSpeechController::modelCacheFolder
                   + QStringLiteral("/snapshots"),
           {"abc/config.json", "abc/model.safetensors"});
    ScopedEnvironmentVariable hubCache("HF_HUB_CACHE",
                                       QFile::encodeName(elsewhere + QStringLiteral("/hub")));
    ScopedEnvironmentVariable hfHome("HF_HOME", QFile::encodeName(elsewhere));
    EXPECT_FALSE(LocalSpeechController::modelIsDownloaded());
}
