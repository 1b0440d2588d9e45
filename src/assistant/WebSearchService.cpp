/*
 * Answers a query with web or literature results and builds the prompt for a web-grounded answer
 * from them. search() trims the query and tries the literature database first when the wording is
 * medical, otherwise the RSS search. Both routes build their address with endpointUrl and fetch
 * through requestData, which sets the timeouts, the size cap and the address rules. modelContext
 * runs one search and then reads the first pages one after another, all under a single deadline.
 * The service's methods change no member, so what a call needs to share travels in its Fetch.
 */
#include "assistant/WebSearchService.h"

#include "assistant/PageTextExtractor.h"
#include "platform/JsonReader.h"
#include "platform/Text.h"

#include <QLocale>
#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <utility>

namespace nimbra {

namespace {

constexpr QByteArrayView userAgent = "Nimbra/0.6 (+local desktop assistant)";
constexpr qsizetype maximumFeedCharacters = 800;
constexpr int largestLimit = 8;

// Brings a caller's limit into 1 to 8: 0 or a negative number becomes 1, and 20 becomes 8. The RSS
// parser uses the result as its cap, the literature search as its page size.
int clampedLimit(int limit)
{
    return std::clamp(limit, 1, largestLimit);
}

// Values are encoded whole, so that "C++" or "a&b=c#d" arrive as typed ("+" is not a space).
QUrl endpointUrl(const QUrl &root, const QString &path,
                 const QList<std::pair<QByteArray, QString>> &items)
{
    QUrl base = root;
    base.setPath(path);
    // The query is appended as bytes that are already encoded and then read back with fromEncoded,
    // so a percent sign is not encoded a second time. "C++" becomes "C%2B%2B", and the "&" in
    // "a&b" becomes "%26" and cannot start a new parameter. Callers must check isValid() on the
    // result.
    QByteArray encoded = base.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    char separator = '?';
    for (const auto &[key, value] : items) {
        encoded += separator + key + '=' + QUrl::toPercentEncoding(value);
        separator = '&';
    }
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

// Feed titles and descriptions: markup that reached the text becomes spaces.
QString cleanFeedText(const QString &text)
{
    // The order matters: tags turn into spaces first, then runs of whitespace collapse, and the
    // cut comes last, so that the 800 counts cleaned text and not markup.
    return text::graphemePrefix(
            PageTextExtractor::collapsingWhitespace(PageTextExtractor::replacingTags(text)),
            maximumFeedCharacters);
}

// Collects the items of a search engine's RSS answer.
class SearchRSSParser {
public:
    explicit SearchRSSParser(int limit) : m_limit(limit) { }

    // False when the document is not well-formed, wherever the fault is.
    bool parse(const QByteArray &body)
    {
        QXmlStreamReader reader(body);
        // atEnd() also turns true on a fault, so the loop ends either way and hasError()
        // afterwards tells the two apart. Items completed before the fault stay in results(); the
        // caller has to look at the return value first.
        while (!reader.atEnd()) {
            switch (reader.readNext()) {
            case QXmlStreamReader::StartElement:
                // The qualified name keeps its prefix, so an element like "media:title" does not
                // count as "title".
                didStartElement(reader.qualifiedName().toString());
                break;
            case QXmlStreamReader::Characters:
                // A CDATA section is its own kind of event, which the feed handling ignores.
                if (!reader.isCDATA())
                    foundCharacters(reader.text());
                break;
            case QXmlStreamReader::EndElement:
                didEndElement(reader.qualifiedName().toString());
                break;
            default: break;
            }
        }
        return !reader.hasError();
    }

    const QList<WebSearchResult> &results() const { return m_results; }

private:
    void didStartElement(const QString &name)
    {
        m_currentElement = name.toLower();
        // Clearing the fields here keeps an item that lacks a link or a description from
        // inheriting those of the item before it.
        if (m_currentElement == u"item") {
            m_isInsideItem = true;
            m_title.clear();
            m_link.clear();
            m_descriptionText.clear();
        }
    }

    void foundCharacters(QStringView text)
    {
        // Text outside an item, such as the channel's own title, is dropped. Inside one it is
        // appended rather than assigned, because the text of one element can arrive in several
        // events, for example on both sides of a comment.
        if (!m_isInsideItem)
            return;
        if (m_currentElement == u"title")
            m_title += text;
        else if (m_currentElement == u"link")
            m_link += text;
        else if (m_currentElement == u"description")
            m_descriptionText += text;
    }

    void didEndElement(const QString &name)
    {
        if (name.toLower() == u"item") {
            m_isInsideItem = false;
            const QUrl url(text::trimmed(m_link), QUrl::TolerantMode);
            // The cap counts kept items only, so one passed over for its scheme or a broken link
            // uses no place. QUrl lower-cases the scheme, so "HTTPS" passes as well.
            if (m_results.size() < m_limit && url.isValid() && url.scheme() == u"https")
                m_results.append({cleanFeedText(m_title), cleanFeedText(m_descriptionText), url});
        }
        // Without this, the whitespace between one field's end tag and the next start tag would be
        // added to the field just closed.
        m_currentElement.clear();
    }

    int m_limit;
    QString m_currentElement;
    QString m_title;
    QString m_link;
    QString m_descriptionText;
    bool m_isInsideItem = false;
    QList<WebSearchResult> m_results;
};

// A keyword to look for in the query and the database search term that stands for it; terms of two
// words carry their own quotes so that they stay a phrase.
struct ResearchTerm {
    QStringView keyword;
    QStringView term;
};

// The order of the rows is the order of the terms in the search text, whatever their order in the
// query.
constexpr std::array<ResearchTerm, 5> researchTerms = {{
        {u"胃癌", u"\"gastric cancer\""},
        {u"新辅助", u"neoadjuvant"},
        {u"免疫治疗", u"immunotherapy"},
        {u"临床研究", u"\"clinical study\""},
        {u"临床试验", u"\"clinical trial\""},
}};

// These only decide whether the literature database is asked. The list differs from researchTerms:
// "肿瘤" leads to the database without having a term there, while "新辅助" alone has a term but does
// not lead to it.
constexpr std::array<QStringView, 9> medicalKeywords = {
        u"癌",     u"肿瘤",  u"临床研究",       u"临床试验",      u"免疫治疗",
        u"cancer", u"tumor", u"clinical trial", u"immunotherapy",
};

// The results of a list of literature records; nothing unless it is a list of objects.
std::optional<QList<WebSearchResult>> readLiteratureEntries(json::Value &entries,
                                                            const QString &articleBase)
{
    using namespace json;
    // The two kinds of "nothing" must stay apart. No value means the answer has the wrong shape
    // and becomes noResults, which ends the search; an empty list means no record was usable and
    // lets search() go on to the web.
    if (entries.type() != Type::array) {
        entries.skip();
        return std::nullopt;
    }
    QList<WebSearchResult> results;
    bool allObjects = true;
    entries.forEachItem("result", [&](Value &entry) {
        // A single entry that is not an object discards the whole list, including records already
        // read. The remaining entries are still walked through, but no longer added.
        if (entry.type() != Type::object) {
            allObjects = false;
            entry.skip();
            return;
        }
        // Optionals distinguish a missing id or title from an empty one; the three other fields
        // may be missing and simply stay empty.
        std::optional<QString> id, title;
        QString journal, year, abstract;
        readObject(entry, "entry", lenient("id", id), lenient("title", title),
                   lenient("journalTitle", journal), lenient("pubYear", year),
                   lenient("abstractText", abstract));
        if (!allObjects || !id || !title)
            return;
        const QUrl link(articleBase + *id, QUrl::StrictMode);
        if (!link.isValid())
            return;
        QStringList parts = {journal, year, abstract};
        // A null QString equals an empty one in Qt, so this removes both kinds, and no separator
        // is left dangling: "J", "" and "A" give "J · A".
        parts.removeAll(QString());
        results.append({*title, parts.join(QStringLiteral(" · ")), link});
    });
    if (!allObjects)
        return std::nullopt;
    return results;
}

tl::unexpected<WebSearchFailure> failure(WebSearchError error)
{
    return tl::unexpected(WebSearchFailure(error));
}

} // namespace

QString errorDescription(WebSearchError error)
{
    // There is no default case, so a compiler can warn when a new error has no message; the return
    // below covers values outside the enumeration.
    switch (error) {
    case WebSearchError::invalidQuery: return QStringLiteral("搜索内容为空。");
    case WebSearchError::unavailable:
        return QStringLiteral("暂时无法连接网络搜索，请检查网络后重试。");
    case WebSearchError::noResults: return QStringLiteral("联网搜索没有找到可用结果。");
    }
    return {};
}

QString errorDescription(const WebSearchFailure &failure)
{
    if (const auto *error = std::get_if<WebSearchError>(&failure))
        return errorDescription(*error);
    return DecodingError::description(); // an answer that was not JSON
}

WebSearchService::WebSearchService(WebSearchSession session) : m_session(std::move(session))
{ }

tl::expected<QList<WebSearchResult>, WebSearchFailure> WebSearchService::search(
        const QString &query, int limit) const
{
    // An empty Fetch means no cancellation and no shared deadline; each request is then bounded by
    // its own timeouts alone.
    return search(query, limit, Fetch{});
}

tl::expected<QList<WebSearchResult>, WebSearchFailure> WebSearchService::search(
        const QString &query, int limit, const Fetch &fetch) const
{
    const QString trimmed = text::trimmed(query);
    if (trimmed.isEmpty())
        return failure(WebSearchError::invalidQuery);

    if (isMedicalResearchQuery(trimmed)) {
        // Only a successful but empty list falls through to the web search. A failure is returned
        // as it is, even if the web search might have answered.
        auto research = searchMedicalResearch(trimmed, limit, fetch);
        if (!research || !research->isEmpty())
            return research;
    }

    const QUrl url = endpointUrl(m_session.webSearchRoot, QStringLiteral("/search"),
                                 {{"q", trimmed},
                                  {"format", QStringLiteral("rss")},
                                  {"setlang", QStringLiteral("zh-Hans")}});
    if (!url.isValid())
        return failure(WebSearchError::invalidQuery);
    const auto body = requestData(url, fetch);
    if (!body)
        return failure(body.error());

    SearchRSSParser parser(clampedLimit(limit));
    // parse() has to run before results() is looked at. A feed that breaks off midway counts as no
    // results, even when items were collected before the fault.
    if (!parser.parse(*body) || parser.results().isEmpty())
        return failure(WebSearchError::noResults);
    return parser.results();
}

bool WebSearchService::isMedicalResearchQuery(const QString &query)
{
    const QLocale locale;
    const QString lowered = locale.toLower(query);
    // Keywords match anywhere in the lower-cased query, so "Cancers" is found through "cancer".
    return std::any_of(medicalKeywords.begin(), medicalKeywords.end(), [&](QStringView keyword) {
        return lowered.contains(locale.toLower(keyword.toString()));
    });
}

tl::expected<QList<WebSearchResult>, WebSearchFailure> WebSearchService::searchMedicalResearch(
        const QString &query, int limit, const Fetch &fetch) const
{
    QStringList terms;
    for (const ResearchTerm &row : researchTerms) {
        if (query.contains(row.keyword))
            terms.append(row.term.toString());
    }
    // Matched terms replace the query instead of adding to it: "胃癌免疫治疗" is sent as "gastric
    // cancer" in quotes, AND, immunotherapy. Without a match, as in an English query, the trimmed
    // query itself is sent.
    const QString searchText = terms.isEmpty() ? query : terms.join(QStringLiteral(" AND "));

    const QUrl url = endpointUrl(m_session.literatureSearchRoot,
                                 QStringLiteral("/europepmc/webservices/rest/search"),
                                 {{"query", searchText},
                                  {"format", QStringLiteral("json")},
                                  {"resultType", QStringLiteral("core")},
                                  {"pageSize", QString::number(clampedLimit(limit))}});
    if (!url.isValid())
        return failure(WebSearchError::invalidQuery);
    const auto body = requestData(url, fetch);
    if (!body)
        return failure(body.error());

    // Only the scheme, host and port of the root are kept, so record 123 gets the path
    // "/article/MED/123" whatever path the root was given.
    const QString articleBase
            = m_session.literatureArticleRoot.toString(QUrl::FullyEncoded | QUrl::RemovePath
                                                       | QUrl::RemoveQuery | QUrl::RemoveFragment)
            + QStringLiteral("/article/MED/");
    // Nothing unless the answer holds a list of objects at resultList.result; an entry without an
    // id and a title in text is passed over, other members of another type read as empty.
    using namespace json;
    const auto read = decodeObject<QList<WebSearchResult>>(*body, [&](Value &root) {
        std::optional<QList<WebSearchResult>> results;
        readObject(root, "answer", lenient("resultList", [&](Value &resultList) {
                       // Each run of this handler starts from nothing, so records from an earlier
                       // run cannot outlast a later member of the wrong type.
                       results.reset();
                       if (resultList.type() != Type::object) {
                           resultList.skip();
                           return;
                       }
                       readObject(resultList, "resultList", lenient("result", [&](Value &entries) {
                                      results = readLiteratureEntries(entries, articleBase);
                                  }));
                   }));
        return results;
    });
    // Two layers are unpacked here: the outer one fails when the body cannot be decoded and passes
    // that error on, the inner one is empty when the JSON was read but held no list of objects.
    if (!read)
        return tl::unexpected(WebSearchFailure(read.error()));
    if (!*read)
        return failure(WebSearchError::noResults);
    return **read;
}

// Deadlines are set and compared on this one clock; mixing in another would make the remaining
// time meaningless.
qint64 WebSearchService::now() const
{
    return m_session.clock ? m_session.clock() : HttpClient::steadyClockMs();
}

// The shared path of all requests. Transport failures and statuses other than 200 both end as
// unavailable, so callers cannot tell them apart.
tl::expected<QByteArray, WebSearchError> WebSearchService::requestData(const QUrl &url,
                                                                       const Fetch &fetch,
                                                                       bool isResultPage) const
{
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", userAgent.toByteArray()}};
    request.idleTimeoutMs = m_session.idleTimeoutMs;
    request.totalTimeoutMs = m_session.totalTimeoutMs;
    if (fetch.deadline) {
        // The shared budget can only shorten a request: with 5000 ms left, a limit of 18000
        // becomes 5000, with 30000 left it stays 18000. Once nothing is left, no request is sent.
        // The cast cannot overflow, as the minimum never exceeds the int it is compared with.
        const qint64 left = *fetch.deadline - now();
        if (left <= 0)
            return tl::unexpected(WebSearchError::unavailable);
        request.totalTimeoutMs = int(std::min<qint64>(request.totalTimeoutMs, left));
    }
    request.maximumBodyBytes = maximumBodyBytes;
    request.redirects = RedirectPolicy::followHttpsOnly;
    // A result page may lead anywhere, so it is reached directly at a checked address; the fixed
    // search services go through the user's proxy like any other request of the app.
    if (isResultPage)
        request.addressAllowed = m_session.pageAddressAllowed;
    else
        request.useSystemProxy = true;
    request.extraCaCertificates = m_session.extraCaCertificates;
    request.clock = m_session.clock;
    auto response = HttpClient::send(request, fetch.cancellation);
    if (!response || response->status != 200)
        return tl::unexpected(WebSearchError::unavailable);
    return std::move(response->body);
}

tl::expected<QString, WebSearchError> WebSearchService::pageText(const QUrl &url,
                                                                 const Fetch &fetch) const
{
    // This covers the first address only; the redirect policy in requestData covers the ones it
    // leads to.
    if (url.scheme() != u"https")
        return tl::unexpected(WebSearchError::unavailable);
    const auto body = requestData(url, fetch, true);
    if (!body)
        return tl::unexpected(body.error());
    // A page whose bytes are not valid UTF-8 is given up rather than passed to the model garbled.
    const std::optional<QString> html = text::decodeUtf8Strict(*body);
    if (!html)
        return tl::unexpected(WebSearchError::unavailable);
    const QString text = PageTextExtractor::readableText(*html);
    if (text.isEmpty())
        return tl::unexpected(WebSearchError::noResults);
    return text::graphemePrefix(text, maximumPageCharacters);
}

tl::expected<QString, WebSearchFailure> WebSearchService::modelContext(
        const QString &question, const HttpCancellation *cancellation) const
{
    // The deadline is fixed before the search starts, so time spent searching is taken from what
    // the pages may use.
    const Fetch fetch{cancellation, now() + m_session.contextBudgetMs};
    auto cancelled = [&] { return cancellation && cancellation->isCancelled(); };
    const auto results = search(question, defaultLimit, fetch);
    // Cancellation is checked before the result, so a cancelled call reports unavailable whatever
    // the search returned.
    if (cancelled())
        return failure(WebSearchError::unavailable);
    if (!results)
        return tl::unexpected(results.error());

    QStringList blocks;
    for (qsizetype i = 0; i < results->size(); ++i) {
        const WebSearchResult &result = results->at(i);
        QString page;
        // With the default five results, the first three pages are read and the other two keep
        // only their snippet. A page that fails becomes an empty string and does not fail the
        // context; once the deadline has passed, the remaining fetches return at once and the loop
        // still finishes.
        if (i < fetchedPages)
            page = pageText(result.url, fetch).value_or(QString());
        if (cancelled())
            return failure(WebSearchError::unavailable);
        // Numbering starts at 1 to match the [1] style of citation that the instruction below asks
        // for.
        blocks.append(u'[' + QString::number(i + 1) + QStringLiteral("] ") + result.title
                      + QStringLiteral("\n搜索摘要：") + result.snippet
                      + (page.isEmpty() ? QStringLiteral("\n网页正文：暂时无法读取")
                                        : QStringLiteral("\n网页正文：") + page)
                      + QStringLiteral("\n来源：") + result.url.toString(QUrl::FullyEncoded));
    }
    return QStringLiteral("先理解用户真正想问什么，再阅读下面多个相关网页的正文并交叉核对。"
                          "请综合总结，不要逐条照抄搜索摘要；在相关陈述后标注 [1] "
                          "这样的来源编号，最后列出实际使用的来源链接。"
                          "若网页之间冲突或资料不足，请明确说明。")
            + QStringLiteral("\n\n") + blocks.join(QStringLiteral("\n\n"))
            + QStringLiteral("\n\n用户原问题：") + question;
}

} // namespace nimbra
