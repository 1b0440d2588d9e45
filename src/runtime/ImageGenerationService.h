#pragma once

#include "platform/Errors.h"

#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace nimbra {

class Subprocess;

// The image service's own failures.
struct ImageGenerationError {
    enum class Kind { failed, cancelled };
    Kind kind = Kind::failed;

    static ImageGenerationError failed() { return {Kind::failed}; }
    static ImageGenerationError cancelled() { return {Kind::cancelled}; }

    QString description() const;
    bool operator==(const ImageGenerationError &) const = default;
};

// The service's error, or the file system's or the process launcher's, passed on unchanged.
using ImageGenerationFailure = std::variant<ImageGenerationError, FileSystemError>;
QString describe(const ImageGenerationFailure &failure);

// Makes and edits pictures with the runtime project's image script and the local image model.
class ImageGenerationService {
public:
    ImageGenerationService() = default;
    ImageGenerationService(const ImageGenerationService &) = delete;
    ImageGenerationService &operator=(const ImageGenerationService &) = delete;

    static inline const QString modelID = QStringLiteral("segmind/tiny-sd");
    static inline const QString progressText = QStringLiteral("模型已就绪 · 正在生成图片");
    // ~/.cache/nimbra/models/tiny-sd
    static QString localModelDirectory();

    // Runs the script into a new PNG in `outputDirectory` (created 0700 when missing) and returns
    // its file URL. Blocks until the script ends; `onProgress` is called on this thread every
    // 0.75 s while it runs. An `inputImage` makes it an edit of that picture.
    tl::expected<QUrl, ImageGenerationFailure> generate(
            const QString &prompt, const std::optional<QUrl> &inputImage,
            const QString &projectRoot, const QUrl &outputDirectory,
            const std::function<void(const QString &)> &onProgress);
    // Stops the generation now waiting for its script, if any; returns at once.
    void cancel();

    // True when every weight file of the image model has reached its full size.
    static bool modelIsDownloaded();
    // Everything now stored below the model folder, in bytes.
    static qint64 currentDownloadedBytes();

private:
    static qint64 downloadedModelBytes();

    std::mutex m_lock; // guards m_activeProcess only
    std::shared_ptr<Subprocess> m_activeProcess;
};

} // namespace nimbra
