/*
 * Checks how the program decides that the speech model is already on disk. Each case builds a
 * small hub cache inside a fresh scratch home, sets the environment where it matters, and then
 * asks modelIsDownloaded. The files hold only "{}", so their names and places decide, not their
 * content. The folder name is checked first, because the later tests build their paths from
 * modelCacheFolder.
 */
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
    // An empty list creates nothing, not even `root`; the case without a model folder depends on
    // that.
    for (const char *name : items) {
        const QString item = QString::fromUtf8(name);
        const bool dangling = item.endsWith(QStringLiteral("->"));
        // "abc/model.safetensors->" loses its last two characters and becomes a link at
        // abc/model.safetensors. Its target, `root`/missing, is not created by any case, so the
        // name is there but leads to no file.
        const QString path = root + u'/' + (dangling ? item.chopped(2) : item);
        // The parent folder has to exist first, since QFile::link does not create it.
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
    // A model ID of the form "owner/name" gives the folder "models--owner--name".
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
    // Both halves must lie in the same snapshot folder, and each snapshot is judged by itself: "a"
    // with only a configuration neither spoils a complete "b" nor lends it the missing half.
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
        // A new home for each row, so a complete snapshot from an earlier row cannot make a later
        // one pass as downloaded.
        ScratchHome home;
        layOut(home.filePath(QStringLiteral(".cache/huggingface/hub/")
                             + LocalSpeechController::modelCacheFolder
                             + QStringLiteral("/snapshots")),
               c.snapshotItems);
        EXPECT_EQ(LocalSpeechController::modelIsDownloaded(), c.expected);
    }
}

TEST(SpeechModel, PresenceAlsoLooksInTheHubCacheTheEnvironmentNames)
{
    // Where the hub library puts the model for the environment, and the home folder's cache,
    // which keeps counting for a model downloaded there before.
    struct Case {
        const char *name;
        // std::nullopt stands for a variable that is not set, "" for one that is set but empty;
        // the rows expect the same lookup for both.
        std::optional<QByteArray> hubCache, hfHome; // relative to the scratch home
        const char *modelUnder; // the hub folder holding the model, relative to the scratch home
        bool expected;
    };
    // HF_HUB_CACHE names the hub folder itself, while HF_HOME names its parent, so "hf" is
    // searched as "hf/hub". When both are set, only HF_HUB_CACHE counts of the two: a model under
    // "hf/hub" is then not found.
    const Case cases[] = {
            {"HF_HUB_CACHE", "cache", std::nullopt, "cache", true},
            {"HF_HOME", std::nullopt, "hf", "hf/hub", true},
            {"HF_HUB_CACHE before HF_HOME", "cache", "hf", "hf/hub", false},
            {"an empty HF_HUB_CACHE counts as unset", "", "hf", "hf/hub", true},
            {"the home folder's cache with HF_HOME elsewhere", std::nullopt, "hf",
             ".cache/huggingface/hub", true},
            {"neither variable", std::nullopt, std::nullopt, ".cache/huggingface/hub", true},
            {"a hub folder the environment does not name", std::nullopt, std::nullopt, "hf/hub",
             false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        // Makes a relative value absolute, "hf" becoming "<home>/hf". Unset and empty values pass
        // through unchanged; with the prefix, an empty one would turn into the home folder and no
        // longer test the empty case.
        const auto inHome = [&](const std::optional<QByteArray> &relative) {
            return relative && !relative->isEmpty()
                    ? std::optional(QFile::encodeName(home.path()) + '/' + *relative)
                    : relative;
        };
        // Both objects must stay named locals: they have to outlive the modelIsDownloaded call
        // below, and a temporary would be gone at the end of its own statement.
        ScopedEnvironmentVariable hubCache("HF_HUB_CACHE", inHome(c.hubCache));
        ScopedEnvironmentVariable hfHome("HF_HOME", inHome(c.hfHome));
        layOut(home.filePath(QString::fromUtf8(c.modelUnder)) + u'/'
                       + LocalSpeechController::modelCacheFolder + QStringLiteral("/snapshots"),
               {"abc/config.json", "abc/model.safetensors"});
        EXPECT_EQ(LocalSpeechController::modelIsDownloaded(), c.expected);
    }
}
