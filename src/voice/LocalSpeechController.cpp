#include "voice/LocalSpeechController.h"

#include "platform/FileOps.h"
#include "platform/Paths.h"

#include <QDir>

namespace nimbra {

bool LocalSpeechController::modelIsDownloaded()
{
    const QString snapshots = paths::homeFolder() + QStringLiteral("/.cache/huggingface/hub/")
            + modelCacheFolder + QStringLiteral("/snapshots");
    // Hidden entries count too; a folder that cannot be listed gives no entries.
    const QStringList entries = QDir(snapshots).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries) {
        const QString snapshot = snapshots + u'/' + entry + u'/';
        if (!files::isReadableFile(snapshot + QStringLiteral("config.json")))
            continue;
        // An index is enough: the shards it names are not checked.
        if (files::isReadableFile(snapshot + QStringLiteral("model.safetensors"))
            || files::isReadableFile(snapshot + QStringLiteral("model.safetensors.index.json")))
            return true;
    }
    return false;
}

} // namespace nimbra
