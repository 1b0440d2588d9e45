// Answers of the web and literature searches, served by a real HTTP server on 127.0.0.1: whatever
// the body, at most the asked number of results come back, each with an https address (literature
// results on the article site) and with feed text reduced to one line without tags.
#include "support/FuzzSupport.h"
#include "support/LoopbackHttpServer.h"

#include "assistant/WebSearchService.h"

using namespace nimbra;

namespace {

fuzz::LoopbackHttpServer *server = nullptr;
WebSearchService *service = nullptr;

// A "<", at least one character and a ">": what the tag rule removes.
bool holdsTag(const QString &text)
{
    const qsizetype open = text.indexOf(u'<');
    return open >= 0 && text.indexOf(u'>', open + 2) >= 0;
}

bool isOneCleanLine(const QString &text)
{
    return !text.contains(u'\n') && !text.startsWith(u' ') && !text.endsWith(u' ')
            && !text.contains(QStringLiteral("  "));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::ensureApplication(argc, argv);
    server = new fuzz::LoopbackHttpServer;
    WebSearchSession session;
    session.webSearchRoot = server->url(QString());
    session.literatureSearchRoot = server->url(QString());
    session.idleTimeoutMs = 60000;
    session.totalTimeoutMs = 120000;
    service = new WebSearchService(session);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const quint8 mode = input.byte();
    const bool literature = mode % 2 == 1;
    const int limit = 1 + mode / 2 % 6;
    server->setResponse(200, literature ? "application/json" : "application/rss+xml", input.rest());
    // A question with a medical word asks the literature database first.
    const QString question = literature ? QStringLiteral("胃癌 免疫治疗") : QStringLiteral("天气");
    const auto results = service->search(question, limit);
    if (!results)
        return 0;
    FUZZ_CHECK(!results->isEmpty(), QStringLiteral("success without results"));
    FUZZ_CHECK(results->size() <= limit, QStringLiteral("more results than asked for"));
    const QString articles = QStringLiteral("https://europepmc.org/article/MED/");
    for (const WebSearchResult &result : *results) {
        FUZZ_CHECK(result.url.isValid() && result.url.scheme() == u"https",
                   QStringLiteral("a result without an https address"));
        if (result.url.toString(QUrl::FullyEncoded).startsWith(articles))
            continue; // a literature record: its texts are the database's own
        FUZZ_CHECK(isOneCleanLine(result.title) && isOneCleanLine(result.snippet),
                   QStringLiteral("feed text not reduced to one line: ")
                           + fuzz::excerpt(result.title));
        FUZZ_CHECK(!holdsTag(result.title) && !holdsTag(result.snippet),
                   QStringLiteral("a tag left in feed text: ") + fuzz::excerpt(result.title));
    }
    return 0;
}
