#pragma once

#include "platform/Errors.h"
#include "runtime/CloudAIProvider.h"
#include "storage/WorkspaceTypes.h"

#include <QJsonArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace nimbra {

class HttpCancellation;

struct CloudModelError {
    enum class Kind {
        rejected, // status outside 200..299 (a refused redirect included)
        missingKey,
        invalidModel,
        invalidResponse,
        network,
        cancelled,
        // The platform's own error, passed on unchanged in `platformError`: the picture file could
        // not be read, or a 2xx reply is not a completion.
        platform,
    };

    Kind kind = Kind::invalidResponse;
    int statusCode = 0; // rejected
    std::optional<QString> providerMessage; // rejected: line feeds replaced, key hidden, cut
    std::variant<std::monostate, FileSystemError, DecodingError> platformError;

    // The fixed user-facing text of the case.
    QString errorDescription() const;

    bool operator==(const CloudModelError &) const = default;
};

// Answers one conversation turn through a cloud chat-completions endpoint: one blocking,
// non-streaming HTTPS request on the calling worker thread, never the GUI thread.
class CloudModelClient {
public:
    using EndpointTable = std::function<std::optional<QUrl>(CloudAIProvider)>;

    struct Options {
        EndpointTable endpoints; // empty: cloudAIProvider::endpoint
        QList<QSslCertificate> extraCaCertificates; // trusted besides the system's (tests)
        int idleTimeoutMs = 90000;
    };

    CloudModelClient();
    explicit CloudModelClient(Options options);
    CloudModelClient(const CloudModelClient &) = delete;
    CloudModelClient &operator=(const CloudModelClient &) = delete;

    // `history`: the earlier messages chosen as context, oldest first. `imageURL`: a local file.
    // `cancellation`: the caller's own stop, which cancel() sets as well; once it is set, nothing
    // is sent. The request goes through the user's proxy, if one is configured.
    tl::expected<QString, CloudModelError> run(CloudAIProvider provider, const QString &apiKey,
                                               const QString &model, const QString &message,
                                               const std::optional<QUrl> &imageURL,
                                               const QList<WorkspaceMessage> &history,
                                               bool deepThinkingEnabled,
                                               std::shared_ptr<HttpCancellation> cancellation = {});

    // Stops the request in flight, if any; returns at once (any thread).
    void cancel();

    static constexpr qsizetype maximumReplyBytes = 4 * 1024 * 1024;
    static constexpr qsizetype maximumErrorBodyBytes = 64 * 1024;
    static constexpr qsizetype maximumPictureBytes = 12 * 1024 * 1024;

private:
    static QJsonArray boundedMessages(const QList<WorkspaceMessage> &history);
    static tl::expected<QString, CloudModelError> imageDataURL(const QUrl &imageURL);
    static std::optional<QString> safeProviderMessage(const QByteArray &body,
                                                      const QString &redacting);

    void setActiveTask(const std::shared_ptr<HttpCancellation> &task);
    void clearActiveTask(const std::shared_ptr<HttpCancellation> &task);

    Options m_options;
    std::mutex m_lock; // guards m_activeTask
    std::shared_ptr<HttpCancellation> m_activeTask;
};

} // namespace nimbra
