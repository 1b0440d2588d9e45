/*
 * Checks web search from the question to the finished context text, and the step that turns a
 * page's HTML into plain text. The service tests script a local HTTPS server with serve(), point a
 * service at it, run a search and compare both the result and the requests that arrived. The test
 * and the server's thread share the scripted answers, guarded by one mutex, and an atomic clock
 * that answers move forward. An answer must be scripted before the search that needs it, and the
 * request log keeps growing through a test.
 */
#include "assistant/PageTextExtractor.h"
#include "assistant/WebSearchService.h"

#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

using namespace nimbra;

namespace nimbra {
// Lets GoogleTest print a result in readable form when a comparison fails. It is found through the
// type's namespace, so it has to stand in nimbra and not in the unnamed namespace below.
void PrintTo(const WebSearchResult &result, std::ostream *os)
{
    *os << '{' << result.title.toStdString() << " | " << result.snippet.toStdString() << " | "
        << result.url.toString().toStdString() << '}';
}
} // namespace nimbra
using nimbra::test::LocalHttpServer;
using nimbra::test::ServedRequest;
using nimbra::test::ServedResponse;

namespace {

// The line a context shows in place of a page's text. Tests count it to learn how many pages gave
// nothing.
const QString unreadablePage = QStringLiteral("网页正文：暂时无法读取");

// Gives nothing when the failure holds another kind of error. A comparison then fails with a
// message instead of throwing, and a test can also expect "not one of the service's own errors".
std::optional<WebSearchError> serviceError(const WebSearchFailure &failure)
{
    if (const auto *error = std::get_if<WebSearchError>(&failure))
        return *error;
    return std::nullopt;
}

// Puts the parts in as they are, without escaping. A caller that wants & or < in the text must
// pass the entity, while markup passed raw becomes part of the feed.
QByteArray item(const QByteArray &title, const QByteArray &link,
                const QByteArray &description = "summary")
{
    return "<item><title>" + title + "</title><link>" + link + "</link><description>" + description
            + "</description></item>";
}

// The channel has a title, link and description of its own, with the same tag names as an item's.
// They must not turn up as a result.
QByteArray feed(const QByteArray &items)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel>"
           "<title>Channel</title><link>https://channel.example/</link>"
           "<description>about the channel</description>"
            + items + "</channel></rss>";
}

// Counts from 1: two items give T1 with /1 and T2 with /2. They match numberedResults() of the
// same count as long as the scheme is https.
QByteArray numberedItems(int count, const QByteArray &scheme = "https")
{
    QByteArray items;
    for (int i = 1; i <= count; ++i) {
        const QByteArray n = QByteArray::number(i);
        items += item("T" + n, scheme + "://example.com/" + n);
    }
    return items;
}

QList<WebSearchResult> numberedResults(int count)
{
    QList<WebSearchResult> results;
    for (int i = 1; i <= count; ++i)
        results.append({u'T' + QString::number(i), QStringLiteral("summary"),
                        QUrl(QStringLiteral("https://example.com/") + QString::number(i))});
    return results;
}

// Sets the body alone and leaves the status and headers at their defaults.
ServedResponse ok(const QByteArray &body)
{
    return ServedResponse{.body = body};
}

// A search engine, a literature database and result pages on one local HTTPS server. Each test
// fills in the answers it needs; any other path is not found. The service's limits run on a clock
// that moves only by what the answers are said to take, so no limit is ever raced.
class WebSearchServiceTest : public ::testing::Test {
protected:
    // The path is given without its query. A second call for the same path replaces both the
    // answer and the time it takes, so one service can be run through many cases.
    void serve(const QByteArray &path, const ServedResponse &response, qint64 takesMs = 0)
    {
        std::lock_guard lock(m_mutex);
        m_answers[path] = response;
        m_takes[path] = takesMs;
    }

    // Runs on the server's thread for every request, before it is answered.
    void onRequest(std::function<void(const QByteArray &path)> hook)
    {
        // The handler calls the hook while it holds this same mutex, which is not recursive. A
        // hook that called serve() or onRequest() would block forever.
        std::lock_guard lock(m_mutex);
        m_onRequest = std::move(hook);
    }

    // Both search roots lead to the local server, so no test depends on the real services. The
    // clock lambda holds this fixture's address, which means that a service built from the session
    // must not outlive the test.
    WebSearchSession session(bool allowLoopbackPages = true, int idleTimeoutMs = 12000,
                             int totalTimeoutMs = 18000) const
    {
        WebSearchSession session;
        session.webSearchRoot = server.url(QString());
        session.literatureSearchRoot = server.url(QString());
        // The server itself sits on loopback, so its pages can be fetched only with the address
        // rule opened. Otherwise the field is left alone and the session's own rule applies.
        if (allowLoopbackPages)
            session.pageAddressAllowed = [](const QHostAddress &) { return true; };
        // The server's certificate is not one the system knows, so without this the TLS handshake
        // would be refused and each search would end as unavailable.
        session.extraCaCertificates = {server.certificate()};
        session.idleTimeoutMs = idleTimeoutMs;
        session.totalTimeoutMs = totalTimeoutMs;
        session.clock = [this] { return clockMs.load(); };
        return session;
    }

    WebSearchService service(bool allowLoopbackPages = true, int idleTimeoutMs = 12000,
                             int totalTimeoutMs = 18000) const
    {
        return WebSearchService(session(allowLoopbackPages, idleTimeoutMs, totalTimeoutMs));
    }

    // In order of arrival, repeats included, with the query cut off. Redirect targets appear as
    // entries of their own.
    QList<QByteArray> requestedPaths() const
    {
        QList<QByteArray> paths;
        for (const ServedRequest &request : server.requests())
            paths.append(request.target.split('?').first());
        return paths;
    }

    // The query of the latest request for a path.
    QUrlQuery queryOfRequest(const QByteArray &path) const
    {
        // Held in a local variable because both reverse iterators must come from the same list.
        const QList<ServedRequest> requests = server.requests();
        for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
            // The target is only a path and query, so a host is put in front to make a whole URL
            // for parsing. The host's name has no effect on the query.
            if (request->target.split('?').first() == path)
                return QUrlQuery(QUrl::fromEncoded("https://host" + request->target));
        }
        return {};
    }

    const QByteArray searchPath = "/search";
    const QByteArray literaturePath = "/europepmc/webservices/rest/search";
    // The server's thread adds to it while the service reads it, hence the atomic.
    std::atomic<qint64> clockMs{0};
    std::mutex m_mutex;
    std::map<QByteArray, ServedResponse> m_answers;
    std::map<QByteArray, qint64> m_takes;
    std::function<void(const QByteArray &path)> m_onRequest;
    // Declared last on purpose of order: it is built after the mutex, maps and clock its handler
    // uses, and destroyed before them. Moved further up, it could answer a request with members
    // that do not exist yet or any more.
    LocalHttpServer server{[this](const ServedRequest &request) {
                               const QByteArray path = request.target.split('?').first();
                               std::lock_guard lock(m_mutex);
                               if (m_onRequest)
                                   m_onRequest(path);
                               // The time passes before the answer goes out, so the service sees
                               // it spent as soon as it has the reply. A path without an entry is
                               // added here with 0 and leaves the clock as it is.
                               clockMs += m_takes[path];
                               const auto found = m_answers.find(path);
                               return found == m_answers.end() ? ServedResponse{.status = 404}
                                                               : found->second;
                           },
                           true};
};

} // namespace

// The text is asked for twice, from the bare error and from the failure that wraps it. Wrapping
// must not change what the user reads.
TEST(WebSearchError, EachCaseCarriesItsFixedMessage)
{
    const struct {
        WebSearchError error;
        QString message;
    } cases[] = {
            {WebSearchError::invalidQuery, QStringLiteral("搜索内容为空。")},
            {WebSearchError::unavailable,
             QStringLiteral("暂时无法连接网络搜索，请检查网络后重试。")},
            {WebSearchError::noResults, QStringLiteral("联网搜索没有找到可用结果。")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(errorDescription(c.error), c.message);
        EXPECT_EQ(errorDescription(WebSearchFailure(c.error)), c.message);
    }
}

// The expressions state the rule and the scanners must agree with them on each input, odd ones
// included. A change to the rule has to be made in both.
TEST(PageTextExtractor, ScannersGiveWhatTheRegularExpressionsGive)
{
    // The \1 ties the closing tag to the name that opened it, and the lazy middle part stops at
    // the first such tag. In "<noscript>n</script>tail</noscript>end" the script tag closes
    // nothing, and what remains is a space and "end".
    const QRegularExpression hidden(
            QStringLiteral("<(script|style|noscript|svg)[^>]*>[\\s\\S]*?</\\1>"),
            QRegularExpression::CaseInsensitiveOption);
    // Needs at least one character between the brackets, so "<>" stays. In "x<>y<a<b>c>d < e" the
    // one match is "<a<b>", which leaves "x<>y c>d < e".
    const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    // Several cases turn on how exact a name must be. An opening "<scriptx>" counts as script, as
    // anything may follow the name, but "</script >" does not close it. The long s, U+017F, equals
    // an s when case is ignored.
    const QString cases[] = {
            QString(),
            QStringLiteral("a<script>x</script>b"),
            QStringLiteral("a<SCRIPT type=x>x</Script>b<Style>s</STYLE>c"),
            QStringLiteral("<style>p{}</style><svg><path/></svg>c<noscript>n</noscript>"),
            QStringLiteral("<noscript>n</script>tail</noscript>end"),
            QStringLiteral("<script>s = \"</script>\"; more()</script>end"),
            QStringLiteral("<script>unclosed <style>s</style> after"),
            QStringLiteral("<script src=x>never closed"),
            QStringLiteral("<script no bracket"),
            QStringLiteral("<scriptx>a</scriptx>b</script>c"),
            QStringLiteral("<script>a</script >b</script>c"),
            QStringLiteral("<<script>a</script>>"),
            QStringLiteral("<script <style>a</style>b"),
            QStringLiteral("<svg/><svg>x</SVG>y<svg>z"),
            QStringLiteral("<style>a</style><style>b"),
            QStringLiteral("<script></script><script></script>"),
            QStringLiteral("<\u017Fcript>a</script>b<script>c</\u017Fcript>d"),
            QStringLiteral("x<>y<a<b>c>d < e"),
            QStringLiteral("<!-- note -->text<br/>中文<p\nclass=\"a\">段落</p>"),
            QStringLiteral("a < b and c > d <"),
    };
    for (const QString &html : cases) {
        SCOPED_TRACE(html.toStdString());
        // Both functions get the untouched HTML, so a difference in one cannot hide behind the
        // other.
        EXPECT_EQ(PageTextExtractor::replacingHiddenElements(html),
                  QString(html).replace(hidden, QStringLiteral(" ")));
        EXPECT_EQ(PageTextExtractor::replacingTags(html),
                  QString(html).replace(tag, QStringLiteral(" ")));
    }
}

TEST(PageTextExtractor, ReadableTextOfPages)
{
    // Entities are decoded after the tags are gone, which is why "&lt;tag&gt;" survives as
    // "<tag>". Entities outside the known set, here &copy; and &#40;, stay as written. Runs of
    // white space, the ideographic space included, become one space, with none at the ends.
    const struct {
        QString html;
        QString text;
    } cases[] = {
            {QStringLiteral("<p>Hello&nbsp;&amp;  <b>world</b></p>\n\t<p>&lt;tag&gt; &quot;q&quot; "
                            "&#39;s&#39; &copy; &#40;</p>"),
             QStringLiteral("Hello & world <tag> \"q\" 's' &copy; &#40;")},
            {QStringLiteral("<script>a()</script>\n<STYLE>b{}</STYLE> <svg><text>t</text></svg>"),
             QString()},
            // The first closing tag ends the script; the real one falls to the tag rule.
            {QStringLiteral("<script>s = '</script>'; t()</script>after"),
             QStringLiteral("'; t() after")},
            {QStringLiteral("<title>T</title><body>正文\u3000内容\r\n<br>末尾</body>"),
             QStringLiteral("T 正文 内容 末尾")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PageTextExtractor::readableText(c.html), c.text) << c.html.toStdString();
}

// A scanner that looked for the closing tag anew from each opening one would read the rest of the
// page each time, and its work would grow with the square of the length. These inputs would make
// that take far too long.
TEST(PageTextExtractor, FiveMegabytesOfUnclosedOpeningTagsAreReadInOnePass)
{
    // An element that never closes is not hidden: its tag becomes a space and its text stays.
    // "<script " has no closing bracket at all, so it is not even a tag and remains as a word.
    const struct {
        QString unit;
        QString word;
    } cases[] = {
            {QStringLiteral("<script>x"), QStringLiteral("x")},
            {QStringLiteral("<script "), QStringLiteral("<script")},
            {QStringLiteral("<svg>a</style>"), QStringLiteral("a")},
    };
    for (const auto &c : cases) {
        // Whole units only: "<script>x" has 9 characters and is repeated 555,555 times.
        const qsizetype count = 5'000'000 / c.unit.size();
        const QString text = PageTextExtractor::readableText(c.unit.repeated(count));
        // The words are joined by single spaces, and the last one is chopped because readable text
        // does not end in a space.
        EXPECT_EQ(text, QString(c.word + u' ').repeated(count).chopped(1)) << c.unit.toStdString();
    }
}

TEST_F(WebSearchServiceTest, FeedItemsBecomeResults)
{
    // Tag names match in any case. The title's entities become markup, which is then stripped. The
    // description ends at its first nested element, leaving "before", and CDATA is passed over,
    // leaving "line two". The ftp item is dropped, and 900 characters are cut to 800.
    const QByteArray mixed = "<Item><TITLE>&lt;b&gt;Word&lt;/b&gt;  further</TITLE>"
                             "<Link>\n  https://example.com/a?x=1&amp;y=2  \n</Link>"
                             "<Description>before<em>nested</em>after</Description></Item>"
                             "<item><title>ftp</title><link>ftp://example.com/f</link></item>"
                             "<item><title>cdata</title><link>https://example.com/c</link>"
                             "<description><![CDATA[hidden]]>line\n\t two</description></item>"
                             "<item><title>long</title><link>https://example.com/l</link>"
                             "<description>"
            + QByteArray("字").repeated(900) + "</description></item>";
    // The limit is held between 1 and 8, so 0 asks for one result and 20 for eight. A feed that
    // breaks off gives no results at all, even when three good items came before the error.
    const struct {
        const char *name;
        QByteArray feed;
        int limit;
        QList<WebSearchResult> results; // empty: noResults
    } cases[] = {
            {"first five of seven, in order", feed(numberedItems(7)), 5, numberedResults(5)},
            {"limit below one asks for one", feed(numberedItems(3)), 0, numberedResults(1)},
            {"limit above eight asks for eight", feed(numberedItems(10)), 20, numberedResults(8)},
            {"only plain http links", feed(numberedItems(3, "http")), 5, {}},
            {"syntax error after three good items",
             feed(numberedItems(3) + "<item><title>broken</item>"),
             5,
             {}},
            {"not a feed at all", "<html><body>blocked</body>", 5, {}},
            {"markup, case, nesting, CDATA and length",
             feed(mixed),
             5,
             {{QStringLiteral("Word further"), QStringLiteral("before"),
               QUrl(QStringLiteral("https://example.com/a?x=1&y=2"))},
              {QStringLiteral("cdata"), QStringLiteral("line two"),
               QUrl(QStringLiteral("https://example.com/c"))},
              {QStringLiteral("long"), QStringLiteral("字").repeated(800),
               QUrl(QStringLiteral("https://example.com/l"))}}},
    };
    const WebSearchService search = service();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the previous case's feed, so the one service is asked the same question again
        // and must not answer from the earlier reply.
        serve(searchPath, ok(c.feed));
        const auto results = search.search(QStringLiteral("weather"), c.limit);
        if (c.results.isEmpty()) {
            ASSERT_FALSE(results);
            // A reply that arrived but held nothing usable is noResults. The error for an
            // unreachable service stays apart from it.
            EXPECT_EQ(serviceError(results.error()), WebSearchError::noResults);
        } else {
            ASSERT_TRUE(results) << errorDescription(results.error()).toStdString();
            EXPECT_EQ(*results, c.results);
        }
    }
}

TEST_F(WebSearchServiceTest, QueryIsSentAsTypedWithTheUserAgentAndBlankQueriesSendNothing)
{
    serve(searchPath, ok(feed(numberedItems(1))));
    const WebSearchService search = service();
    // The second query holds only white space, the ideographic space U+3000 among it, and counts
    // as empty just like the first.
    for (const QString &blank : {QString(), QStringLiteral(" \n\t\u3000 ")}) {
        const auto results = search.search(blank);
        ASSERT_FALSE(results);
        EXPECT_EQ(serviceError(results.error()), WebSearchError::invalidQuery);
    }
    EXPECT_TRUE(server.requests().isEmpty());

    ASSERT_TRUE(search.search(QStringLiteral("  C++ & = # 中文 \n")));
    // Exactly one request: the question is not a medical one, so only the web search is asked. The
    // check also guards the call to first() below.
    ASSERT_EQ(server.requests().size(), 1);
    const ServedRequest request = server.requests().first();
    // Compared in its encoded form, because decoding would hide mistakes. A bare + would arrive as
    // a space, & would start a new parameter and # would cut the rest off. The blanks around the
    // question are gone, those inside remain.
    EXPECT_EQ(
            request.target,
            "/search?q=C%2B%2B%20%26%20%3D%20%23%20%E4%B8%AD%E6%96%87&format=rss&setlang=zh-Hans");
    EXPECT_EQ(request.header("User-Agent"), "Nimbra/0.6 (+local desktop assistant)");
}

TEST_F(WebSearchServiceTest, MedicalQuestionsAskTheLiteratureDatabaseFirst)
{
    // Two of the five records are usable. The others lack a title, have a number as id, or have an
    // id that cannot form a link. They are passed over without spoiling the rest.
    const QByteArray entries =
            R"({"resultList":{"result":[
                {"id":"31234567","title":"PD-1 in lung cancer","journalTitle":"Lancet",
                 "abstractText":"We studied."},
                {"id":"2","journalTitle":"no title"},
                {"id":3,"title":"numeric id"},
                {"id":"bad id","title":"not a link"},
                {"id":"4","title":"Bare","pubYear":"2021","journalTitle":7}]}})";
    // The snippet joins the journal and the abstract with a middle dot, and the link is built from
    // the record's id.
    const WebSearchResult lancet{
            QStringLiteral("PD-1 in lung cancer"), QStringLiteral("Lancet · We studied."),
            QUrl(QStringLiteral("https://europepmc.org/article/MED/31234567"))};
    // The journal is a number here and is ignored, so the year alone makes the snippet. A wrong
    // type in an optional field does not cost the record.
    const WebSearchResult bare{QStringLiteral("Bare"), QStringLiteral("2021"),
                               QUrl(QStringLiteral("https://europepmc.org/article/MED/4"))};
    // Each case fixes the answer, the search text and page size sent out, the outcome, and whether
    // the web is asked afterwards. An empty result list leads on to the web search. An answer
    // without such a list, or a failed request, ends the search there.
    const struct {
        const char *name;
        QString query;
        int limit;
        QByteArray answer; // empty: the literature database must not be asked
        QString searchText;
        QString pageSize;
        std::optional<QList<WebSearchResult>> results; // none: failure expected
        std::optional<WebSearchError> error; // none with no results: the JSON reader's error
        bool webSearchFollows;
    } cases[] = {
            {"a mapped term replaces the question", QStringLiteral("肺癌患者的免疫治疗效果如何？"),
             5, entries, QStringLiteral("immunotherapy"), QStringLiteral("5"), QList{lancet, bare},
             std::nullopt, false},
            {"mapped terms joined, nothing found, web search follows",
             QStringLiteral("胃癌 临床试验 新进展"), 20, R"({"resultList":{"result":[]}})",
             QStringLiteral("\"gastric cancer\" AND \"clinical trial\""), QStringLiteral("8"),
             numberedResults(1), std::nullopt, true},
            {"unmapped keyword in any case sends the trimmed question",
             QStringLiteral("  Advances in Cancer vaccines \n"), 0, R"({"hitCount":0})",
             QStringLiteral("Advances in Cancer vaccines"), QStringLiteral("1"), std::nullopt,
             WebSearchError::noResults, false},
            {"an answer that is not JSON", QStringLiteral("tumor markers"), 5, "<html>busy</html>",
             QStringLiteral("tumor markers"), QStringLiteral("5"), std::nullopt, std::nullopt,
             false},
            {"a list with an entry that is no record", QStringLiteral("tumor markers"), 5,
             R"({"resultList":{"result":[{"id":"1","title":"T"},"x"]}})",
             QStringLiteral("tumor markers"), QStringLiteral("5"), std::nullopt,
             WebSearchError::noResults, false},
            {"JSON of another shape", QStringLiteral("tumor markers"), 5,
             R"({"resultList":[{"result":[]}]})", QStringLiteral("tumor markers"),
             QStringLiteral("5"), std::nullopt, WebSearchError::noResults, false},
            {"invalid JSON under a key nobody reads", QStringLiteral("tumor markers"), 5,
             R"({"resultList":{"result":[]},"version":tru})", QStringLiteral("tumor markers"),
             QStringLiteral("5"), std::nullopt, std::nullopt, false},
            {"a failed literature request is not retried on the web",
             QStringLiteral("clinical trial phases"), 5, QByteArray(),
             QStringLiteral("clinical trial phases"), QStringLiteral("5"), std::nullopt,
             WebSearchError::unavailable, false},
            {"other questions go to the web only", QStringLiteral("今天的天气"), 5, QByteArray(),
             QString(), QString(), numberedResults(1), std::nullopt, true},
    };
    serve(searchPath, ok(feed(numberedItems(1))));
    const WebSearchService search = service();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server's log is never cleared, so the requests of this case are those after this
        // position.
        const qsizetype before = server.requests().size();
        // When the database should not be asked, the 503 makes a mistaken request fail as well as
        // show up in the paths.
        serve(literaturePath, c.answer.isEmpty() ? ServedResponse{.status = 503} : ok(c.answer));
        const auto results = search.search(c.query, c.limit);
        const QList<QByteArray> paths = requestedPaths().mid(before);
        if (c.results) {
            ASSERT_TRUE(results) << errorDescription(results.error()).toStdString();
            EXPECT_EQ(*results, *c.results);
        } else {
            ASSERT_FALSE(results);
            // For the JSON cases both sides are empty: the failure must hold some error other than
            // the service's own. That it has a text to show is checked separately below.
            EXPECT_EQ(serviceError(results.error()), c.error);
            if (!c.error) {
                EXPECT_FALSE(errorDescription(results.error()).isEmpty());
            }
        }
        EXPECT_EQ(paths.contains(searchPath), c.webSearchFollows);
        EXPECT_EQ(paths.contains(literaturePath), !c.searchText.isEmpty());
        // Without a literature request in this case, the lookup below would find the one of an
        // earlier case.
        if (c.searchText.isEmpty())
            continue;
        const QUrlQuery query = queryOfRequest(literaturePath);
        // Decoded fully, since the spaces and quotation marks of a joined query travel
        // percent-encoded.
        EXPECT_EQ(query.queryItemValue(QStringLiteral("query"), QUrl::FullyDecoded), c.searchText);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("pageSize")), c.pageSize);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("format")), QStringLiteral("json"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("resultType")), QStringLiteral("core"));
    }
}

TEST_F(WebSearchServiceTest, OnlyAWholeAnswerWithStatus200AndAtMostFiveMillionBytesIsRead)
{
    // A feed of an exact size: one usable item, padded with white space inside the channel.
    auto feedOfSize = [](qsizetype size) -> QByteArray {
        // The padding goes in front of the closing channel tag, where white space means nothing,
        // so the feed stays valid and gives the same single result. The size asked for must not be
        // below that of the plain feed, or the padding would have a negative length.
        const QByteArray start = feed(numberedItems(1));
        const qsizetype cut = start.indexOf("</channel>");
        return start.left(cut) + QByteArray(size - start.size(), ' ') + start.mid(cut);
    };
    // The limit is inclusive: 5,000,000 bytes pass and one more does not, whether the length is
    // announced or only found while reading. Any status but 200 is refused even with a good feed
    // in the body, though a redirect is followed to its target first.
    const struct {
        const char *name;
        ServedResponse answer;
        bool accepted;
    } cases[] = {
            {"exactly 5,000,000 bytes", ok(feedOfSize(5'000'000)), true},
            {"5,000,001 bytes", ok(feedOfSize(5'000'001)), false},
            {"5,000,001 bytes without a length",
             ServedResponse{.body = feedOfSize(5'000'001), .omitContentLength = true}, false},
            {"status 404", ServedResponse{.status = 404, .body = feed(numberedItems(1))}, false},
            {"status 500", ServedResponse{.status = 500, .body = feed(numberedItems(1))}, false},
            {"status 201", ServedResponse{.status = 201, .body = feed(numberedItems(1))}, false},
            {"redirect over https",
             ServedResponse{.status = 302, .headers = {{"Location", "/moved"}}}, true},
            {"no answer in time", ServedResponse{.hang = true}, false},
    };
    // The target of the redirect case. It is scripted once, as the loop replaces only the answer
    // of the search path.
    serve("/moved", ok(feed(numberedItems(1))));
    // The idle limit is 1,000 ms and the total 10,000 ms on the test's clock. The 20,000 ms of the
    // hanging answer exceed both.
    const WebSearchService search = service(true, 1000, 10000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the answer that never comes lets time pass, and then beyond both limits.
        serve(searchPath, c.answer, c.answer.hang ? 20'000 : 0);
        const auto results = search.search(QStringLiteral("news"));
        if (c.accepted) {
            ASSERT_TRUE(results) << errorDescription(results.error()).toStdString();
            EXPECT_EQ(*results, numberedResults(1));
        } else {
            ASSERT_FALSE(results);
            // The reason for a refusal is not told apart: size, status and silence all end as
            // unavailable.
            EXPECT_EQ(serviceError(results.error()), WebSearchError::unavailable);
        }
    }

    // Nobody listening: the answer fails with the message the user sees.
    QUrl closed;
    {
        LocalHttpServer gone([](const ServedRequest &) { return ServedResponse{}; }, true);
        // The address is noted while the server still runs. The end of the block then shuts it,
        // leaving a URL at which nobody answers.
        closed = gone.url(QString());
    }
    // A session with its default clock and limits, since this failure comes from the connection
    // and not from time running out.
    WebSearchSession session;
    session.webSearchRoot = closed;
    const auto context = WebSearchService(session).modelContext(QStringLiteral("news"));
    ASSERT_FALSE(context);
    EXPECT_EQ(errorDescription(context.error()),
              QStringLiteral("暂时无法连接网络搜索，请检查网络后重试。"));
}

// All five results get a block, but only the first three pages are fetched. Pages 4 and 5 are
// scripted nevertheless, so a request for them would succeed and change the text.
TEST_F(WebSearchServiceTest, ContextHoldsTheFirstThreePagesAndTheQuestionAsAsked)
{
    QByteArray items;
    for (int i = 1; i <= 5; ++i) {
        const QByteArray n = QByteArray::number(i);
        items += item("Title " + n,
                      server.url(QStringLiteral("/page/") + QString::number(i)).toEncoded(),
                      "Snippet " + n);
    }
    serve(searchPath, ok(feed(items)));
    // Far more text than a context takes from one page. The letter is an e with a separate accent,
    // which tells a cut by visible characters from one by QString units.
    serve("/page/1",
          ok("<html><script>track()</script><p>Alpha&amp;Beta</p>"
             + QStringLiteral("e\u0301 \n").repeated(5000).toUtf8()));
    serve("/page/2", ok("<p>\xc4\xe3\xba\xc3</p>")); // GBK, not UTF-8
    // Nothing is left once script and style are removed, and a page without text is reported like
    // one that could not be read.
    serve("/page/3", ok("<script>only()</script><style>p{}</style>"));
    serve("/page/4", ok("<p>four</p>"));
    serve("/page/5", ok("<p>five</p>"));

    const QString question = QStringLiteral("  最新消息？ ");
    const auto context = service().modelContext(question);
    ASSERT_TRUE(context) << errorDescription(context.error()).toStdString();

    // Builds the block expected for result n: number and title, the search engine's snippet, the
    // page line, and the source link.
    auto block = [&](int n, const QString &page) -> QString {
        return u'[' + QString::number(n) + QStringLiteral("] Title ") + QString::number(n)
                + QStringLiteral("\n搜索摘要：Snippet ") + QString::number(n) + u'\n' + page
                + QStringLiteral("\n来源：")
                + server.url(QStringLiteral("/page/") + QString::number(n)).toString();
    };
    // The page's text is cut to 6,000 visible characters: "Alpha&Beta " has 11, then 2,994
    // accented letters with a space each make 5,988, and one last letter fills it. The cut comes
    // after white space is reduced and does not part a letter from its accent.
    const QString firstPage = QStringLiteral("网页正文：Alpha&Beta ")
            + QStringLiteral("e\u0301 ").repeated(2994) + QStringLiteral("e\u0301");
    const QString expected
            = QStringLiteral(
                      "先理解用户真正想问什么，再阅读下面多个相关网页的正文并交叉核对。请综合总结，"
                      "不要逐条照抄搜索摘要；在相关陈述后标注 [1] "
                      "这样的来源编号，最后列出实际使用的来源链接。若网页之间冲突或资料不足，"
                      "请明确说明。\n\n")
            + block(1, firstPage) + QStringLiteral("\n\n") + block(2, unreadablePage)
            + QStringLiteral("\n\n") + block(3, unreadablePage) + QStringLiteral("\n\n")
            + block(4, unreadablePage) + QStringLiteral("\n\n") + block(5, unreadablePage)
            + QStringLiteral("\n\n用户原问题：  最新消息？ ");
    EXPECT_EQ(*context, expected);
    // The search gets the trimmed question, while the context above ends with it exactly as typed,
    // blanks included.
    EXPECT_EQ(queryOfRequest(searchPath).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded),
              QStringLiteral("最新消息？"));
    // The pages are fetched one after another in the order of the results, so the exact list can
    // be compared.
    EXPECT_EQ(requestedPaths(), (QList<QByteArray>{searchPath, "/page/1", "/page/2", "/page/3"}));
}

TEST_F(WebSearchServiceTest, ResultsInTheLocalNetworkAreNotFetched)
{
    // The first two links lead to the running server. Had the service fetched them, they would
    // have been answered with the private text and appeared in the log.
    const QString port = QString::number(server.port());
    const QStringList links
            = {QStringLiteral("https://127.0.0.1:") + port + QStringLiteral("/page"),
               QStringLiteral("https://localhost:") + port + QStringLiteral("/page"),
               QStringLiteral("https://192.168.1.20/page")};
    // The same host by address, by name, and a private address. The name has to be refused too,
    // though it shows its address only when it is resolved.
    QByteArray items;
    for (const QString &link : links)
        items += item("Local", link.toUtf8());
    serve(searchPath, ok(feed(items)));
    serve("/page", ok("<p>private</p>"));

    // The real rule, which refuses loopback and private addresses.
    const auto context = service(false).modelContext(QStringLiteral("router"));
    ASSERT_TRUE(context) << errorDescription(context.error()).toStdString();
    // The results themselves stay in the context with title and snippet. Only their pages are
    // missing.
    EXPECT_EQ(context->count(unreadablePage), 3);
    EXPECT_FALSE(context->contains(QStringLiteral("private")));
    // The search request went to the same loopback server and was let through, so the rule covers
    // result pages and not the configured search root.
    EXPECT_EQ(requestedPaths(), QList<QByteArray>{searchPath});
}

// The clock starts at 0. Page 1 brings it to 10,000 and its first redirect to 20,000, past the
// page's 18,000, so /page/1c is not asked. Page 2 may still start, as 20,000 is below the budget
// of 28,000, and ends at 29,000. Nothing is left for page 3.
TEST_F(WebSearchServiceTest, APageHasOneDeadlineForItsRedirectsAndTheContextOneBudget)
{
    QByteArray items;
    for (int i = 1; i <= 3; ++i)
        items += item("Title " + QByteArray::number(i),
                      server.url(QStringLiteral("/page/") + QString::number(i)).toEncoded());
    serve(searchPath, ok(feed(items)));
    // Each hop is well within the 18 s of a page, but not the three together.
    serve("/page/1", ServedResponse{.status = 302, .headers = {{"Location", "/page/1b"}}}, 10'000);
    serve("/page/1b", ServedResponse{.status = 302, .headers = {{"Location", "/page/1c"}}}, 10'000);
    serve("/page/1c", ok("<p>third hop</p>"));
    // Page 2 fails once the budget is spent, either way: too late or not found.
    serve("/page/2", ServedResponse{.status = 404}, 9'000);
    serve("/page/3", ok("<p>three</p>"));

    WebSearchSession limited = session();
    // Chosen against the times above: more than the 20,000 that page 1 uses, so that page 2
    // starts, and less than the 29,000 reached after it.
    limited.contextBudgetMs = 28'000;
    const auto context = WebSearchService(limited).modelContext(QStringLiteral("news"));
    ASSERT_TRUE(context) << errorDescription(context.error()).toStdString();
    // Running out of time is no failure of the context. It is still returned, with each page
    // marked as unread.
    EXPECT_EQ(context->count(unreadablePage), 3);
    EXPECT_EQ(requestedPaths(), (QList<QByteArray>{searchPath, "/page/1", "/page/1b", "/page/2"}))
            << "neither a hop nor a page starts once its time is spent";
}

TEST_F(WebSearchServiceTest, AStoppedContextSendsNothingMore)
{
    QByteArray items;
    for (int i = 1; i <= 3; ++i)
        items += item("Title " + QByteArray::number(i),
                      server.url(QStringLiteral("/page/") + QString::number(i)).toEncoded());
    serve(searchPath, ok(feed(items)));
    for (const QByteArray page : {"/page/1", "/page/2", "/page/3"})
        serve(page, ok("<p>text</p>"));
    // Held by the test and passed to the service by address. The hook refers to it as well, so it
    // must live until the last request has been answered.
    HttpCancellation cancellation;
    // Runs on the server's thread while the search waits for its reply, so the stop arrives in the
    // middle of a fetch. The answer to page 1 still goes out afterwards, but must not be used.
    onRequest([&](const QByteArray &path) {
        if (path == "/page/1")
            cancellation.cancel(); // the user stops while the first page is read
    });
    const WebSearchService search = service();

    const auto stopped = search.modelContext(QStringLiteral("news"), &cancellation);
    // A stop gives up the whole context. The results already found are not returned as a partial
    // one.
    ASSERT_FALSE(stopped);
    EXPECT_EQ(serviceError(stopped.error()), WebSearchError::unavailable);
    EXPECT_EQ(requestedPaths(), (QList<QByteArray>{searchPath, "/page/1"}));

    // The same object is used again and stays cancelled. The count of 2 below covers both calls,
    // so this one did not even send the search.
    const auto late = search.modelContext(QStringLiteral("news"), &cancellation);
    ASSERT_FALSE(late);
    EXPECT_EQ(requestedPaths().size(), 2) << "a stopped context asks nothing at all";
}
