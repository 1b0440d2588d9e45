#pragma once

#include "platform/Errors.h"
#include "platform/HttpClient.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <variant>

namespace nimbra {

struct WebSearchResult {
    QString title;
    QString snippet;
    QUrl url;

    bool operator==(const WebSearchResult &) const = default;
};

enum class WebSearchError {
    invalidQuery,
    unavailable,
    noResults,
};

// The fixed message the user sees for each case.
QString errorDescription(WebSearchError error);

// A search fails with one of the service's own errors, or with the JSON reader's error when the
// literature database answers with something that is not JSON; that one is passed on as it is.
using WebSearchFailure = std::variant<WebSearchError, DecodingError>;

QString errorDescription(const WebSearchFailure &failure);

// Where the service's requests go and what it may reach. The defaults are the real services.
struct WebSearchSession {
    // Roots (scheme, host, port) of the three endpoints; the paths are fixed by the service.
    QUrl webSearchRoot = QUrl(QStringLiteral("https://www.bing.com"));
    QUrl literatureSearchRoot = QUrl(QStringLiteral("https://www.ebi.ac.uk"));
    QUrl literatureArticleRoot = QUrl(QStringLiteral("https://europepmc.org"));
    // Result pages are fetched only from addresses this allows; a search result must not lead
    // the assistant into the user's own network.
    std::function<bool(const QHostAddress &)> pageAddressAllowed = &HttpClient::isPublicAddress;
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's (tests)
    int idleTimeoutMs = 12000; // no data for this long ends a request
    // Ends every request, its redirects included; it also bounds the 20 s wait, which can never be
    // reached before it.
    int totalTimeoutMs = 18000;
    // All the requests of one answer's context together: the searches always fit in it, and the
    // result pages get what is left, so a slow web never holds an answer for long.
    int contextBudgetMs = 45000;
    MonotonicClock clock; // empty: the system's steady clock
};

// Web and literature search, and the context of a web-grounded answer. Every operation blocks the
// calling thread (never the GUI thread); the object holds only its settings, so one instance can
// serve several threads.
class WebSearchService {
public:
    static constexpr int defaultLimit = 5;
    static constexpr qint64 maximumBodyBytes = 5'000'000;
    static constexpr qsizetype maximumPageCharacters = 6000;
    static constexpr int fetchedPages = 3;

    explicit WebSearchService(WebSearchSession session = {});

    tl::expected<QList<WebSearchResult>, WebSearchFailure> search(const QString &query,
                                                                  int limit = defaultLimit) const;

    // The instruction, one numbered block per result and the question as received. A cancelled
    // context sends nothing more and fails with `unavailable`.
    tl::expected<QString, WebSearchFailure> modelContext(const QString &question,
                                                         const HttpCancellation *cancellation
                                                         = nullptr) const;

private:
    // What every request of one call shares: its stop and, for a context, its time budget.
    struct Fetch {
        const HttpCancellation *cancellation = nullptr;
        std::optional<qint64> deadline; // on the session's clock
    };

    static bool isMedicalResearchQuery(const QString &query);
    tl::expected<QList<WebSearchResult>, WebSearchFailure> search(const QString &query, int limit,
                                                                  const Fetch &fetch) const;
    tl::expected<QList<WebSearchResult>, WebSearchFailure> searchMedicalResearch(
            const QString &query, int limit, const Fetch &fetch) const;
    tl::expected<QByteArray, WebSearchError> requestData(const QUrl &url, const Fetch &fetch,
                                                         bool isResultPage = false) const;
    tl::expected<QString, WebSearchError> pageText(const QUrl &url, const Fetch &fetch) const;
    qint64 now() const;

    WebSearchSession m_session;
};

} // namespace nimbra
