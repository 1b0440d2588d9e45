/*
 * Sends one conversation turn to a cloud chat service and turns the outcome into either trimmed
 * answer text or a CloudModelError. A run checks its inputs, builds the JSON from history, message
 * and optional picture, blocks in the HTTP client, then sorts the reply by transport error,
 * status, size and content. The only state that changes between runs is the active task, kept
 * under a lock so that cancel() can reach a blocked run from another thread.
 */
#include "runtime/CloudModelClient.h"

#include "platform/FileOps.h"
#include "platform/HttpClient.h"
#include "platform/JsonReader.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "runtime/PromptBuilder.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace nimbra {

namespace {

constexpr qsizetype maximumModelCharacters = 120;
constexpr qsizetype maximumProviderMessageCharacters = 240;

tl::unexpected<CloudModelError> failure(CloudModelError::Kind kind)
{
    return tl::unexpected(CloudModelError{.kind = kind});
}

// Keeps the reason inside the platform error, so a malformed 2xx reply stays distinct from
// invalidResponse, which carries no detail.
tl::unexpected<CloudModelError> decodingFailure(const QString &reason)
{
    return tl::unexpected(CloudModelError{.kind = CloudModelError::Kind::platform,
                                          .platformError = DecodingError{reason}});
}

// The first choice's content of a completion; every choice must have the completion's shape.
tl::expected<QString, CloudModelError> completionText(const QByteArray &body)
{
    using namespace json;
    // The result has two layers: an error when the body can't be decoded, and an empty optional
    // when decoding yields no object. Both become decoding failures below.
    const auto content = decodeObject<QString>(body, [](Value &root) {
        QString first;
        readObject(root, "completion", required("choices", [&](Value &choices) {
                       std::optional<QString> content;
                       choices.forEachItem("choices", [&](Value &choice) {
                           QString text; // absent or null: no text
                           readObject(choice, "choice", required("message", [&](Value &message) {
                                          readObject(message, "message", optional("content", text));
                                      }));
                           // Only the first choice sets the content, even when its text is empty;
                           // later choices are still read, so a malformed one fails the whole
                           // reply.
                           if (!content)
                               content = text;
                       });
                       // An empty choices array gives an empty string here, which run() then
                       // reports as invalidResponse.
                       first = content.value_or(QString());
                   }));
        return first;
    });
    if (!content)
        return decodingFailure(content.error().reason);
    if (!*content)
        return decodingFailure(QStringLiteral("the reply is not an object"));
    return **content;
}

QString mediaType(const QString &path)
{
    // The type follows from the file name alone, ignoring case: "a.PNG" gives image/png. The
    // content is not inspected.
    const QString extension = QFileInfo(path).suffix().toLower();
    if (extension == u"png")
        return QStringLiteral("image/png");
    if (extension == u"webp")
        return QStringLiteral("image/webp");
    if (extension == u"gif")
        return QStringLiteral("image/gif");
    // Every other suffix, and a name without one, is labelled JPEG.
    return QStringLiteral("image/jpeg");
}

} // namespace

QString CloudModelError::errorDescription() const
{
    switch (kind) {
    case Kind::rejected:
        // These statuses are tested before the provider's message, so a 401 or 429 shows its fixed
        // text even when the service sent an explanation.
        if (statusCode == 401 || statusCode == 403)
            return QStringLiteral("API 密钥无效或没有访问权限。");
        if (statusCode == 429)
            return QStringLiteral("API 请求过于频繁或账户额度不足。");
        if (providerMessage)
            return QStringLiteral("在线模型请求失败（状态码 ") + QString::number(statusCode)
                    + QStringLiteral("）。服务商提示：") + *providerMessage;
        return QStringLiteral("在线模型暂时无法完成请求（状态码 ") + QString::number(statusCode)
                + QStringLiteral("）。");
    case Kind::missingKey: return QStringLiteral("请先在设置 → 在线 API 中保存 API 密钥。");
    case Kind::invalidModel: return QStringLiteral("模型名称无效，请检查在线 API 设置。");
    case Kind::invalidResponse: return QStringLiteral("在线模型返回了无法识别的内容。");
    case Kind::network: return QStringLiteral("无法连接在线模型，请检查网络后重试。");
    case Kind::cancelled: return QStringLiteral("已停止生成。");
    case Kind::platform:
        // Only the file error passes its details on to the text; a decoding error gets its general
        // description, without the stored reason.
        if (const auto *file = std::get_if<FileSystemError>(&platformError))
            return userText(*file, QStringLiteral("未能打开文件。"), lcRuntime());
        return DecodingError::description();
    }
    return {};
}

CloudModelClient::CloudModelClient() : CloudModelClient(Options{})
{ }

CloudModelClient::CloudModelClient(Options options) : m_options(std::move(options))
{
    // Calling an empty std::function throws, so the default table is filled in before run() can
    // use it.
    if (!m_options.endpoints)
        m_options.endpoints = &cloudAIProvider::endpoint;
}

tl::expected<QString, CloudModelError> CloudModelClient::run(
        CloudAIProvider provider, const QString &apiKey, const QString &model,
        const QString &message, const std::optional<QUrl> &imageURL,
        const QList<WorkspaceMessage> &history, bool deepThinkingEnabled,
        std::shared_ptr<HttpCancellation> cancellation)
{
    using Kind = CloudModelError::Kind;
    // The local provider never gets an endpoint, even if a custom table holds one for it, so it
    // always ends in the failure below.
    const std::optional<QUrl> endpoint
            = provider == CloudAIProvider::local ? std::nullopt : m_options.endpoints(provider);
    if (!endpoint)
        return failure(Kind::invalidResponse);
    // The trimmed key is used both in the Authorization header and for hiding it in error
    // messages, so the two must stay the same string.
    const QString key = text::trimmed(apiKey);
    if (key.isEmpty())
        return failure(Kind::missingKey);
    const QString modelName = text::trimmed(model);
    // Counted in graphemes after trimming: a name of 120 passes, one of 121 is refused.
    if (modelName.isEmpty() || text::graphemeCount(modelName) > maximumModelCharacters)
        return failure(Kind::invalidModel);

    // History comes first and the new message is appended last, so the service reads the turns in
    // order.
    QJsonArray messages = boundedMessages(history);
    if (imageURL) {
        const auto dataURL = imageDataURL(*imageURL);
        if (!dataURL)
            return tl::unexpected(dataURL.error());
        // With a picture the content becomes an array of parts, picture first and text second,
        // instead of a plain string.
        const QJsonObject picture{{u"type"_s, u"image_url"_s},
                                  {u"image_url"_s, QJsonObject{{u"url"_s, *dataURL}}}};
        const QJsonObject text{{u"type"_s, u"text"_s}, {u"text"_s, message}};
        messages.append(
                QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, QJsonArray{picture, text}}});
    } else {
        messages.append(QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, message}});
    }

    QJsonObject body{{u"model"_s, modelName}, {u"messages"_s, messages}, {u"stream"_s, false}};
    // The services take the same token limit under different names, and only deepSeek is given a
    // temperature. Deep thinking doubles the limit from 600 to 1200, switches `thinking` on for
    // kimi and deepSeek, and raises the effort for openAI.
    const int tokens = deepThinkingEnabled ? 1200 : 600;
    const QJsonObject thinking{{u"type"_s, deepThinkingEnabled ? u"enabled"_s : u"disabled"_s}};
    switch (provider) {
    case CloudAIProvider::local: break;
    case CloudAIProvider::kimi:
        body.insert(u"max_completion_tokens"_s, tokens);
        body.insert(u"thinking"_s, thinking);
        break;
    case CloudAIProvider::deepSeek:
        body.insert(u"max_tokens"_s, tokens);
        body.insert(u"temperature"_s, deepThinkingEnabled ? 0.6 : 0.25);
        body.insert(u"thinking"_s, thinking);
        break;
    case CloudAIProvider::openAI:
        body.insert(u"max_completion_tokens"_s, tokens);
        body.insert(u"reasoning_effort"_s, deepThinkingEnabled ? u"medium"_s : u"low"_s);
        break;
    }

    HttpRequest request;
    request.url = *endpoint;
    request.method = "POST";
    request.headers
            = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key.toUtf8()}};
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request.idleTimeoutMs = m_options.idleTimeoutMs;
    request.maximumBodyBytes = maximumReplyBytes;
    // The key must never travel to another address: a 3xx comes back as a rejection.
    request.redirects = RedirectPolicy::refuse;
    request.extraCaCertificates = m_options.extraCaCertificates;
    request.useSystemProxy = true;

    // A run without a caller's cancellation gets its own, so cancel() has something to act on
    // either way.
    const auto task = cancellation ? std::move(cancellation) : std::make_shared<HttpCancellation>();
    // Must come before the send, which blocks this thread: from here on another thread can stop
    // the request through cancel().
    setActiveTask(task);
    const auto reply = HttpClient::send(request, task.get());
    clearActiveTask(task);

    if (!reply) {
        switch (reply.error().kind) {
        case HttpError::Kind::cancelled: return failure(Kind::cancelled);
        // A reply over the size limit did arrive, so it counts as an unusable response and not as
        // a network failure.
        case HttpError::Kind::tooLarge: return failure(Kind::invalidResponse);
        default:
            qCInfo(lcRuntime) << "cloud request to" << cloudAIProvider::id(provider)
                              << "failed, kind" << int(reply.error().kind);
            return failure(Kind::network);
        }
    }
    // Checked before the body's size, so an error status with an empty body is still reported as a
    // rejection with its code.
    if (reply->status < 200 || reply->status > 299) {
        qCInfo(lcRuntime) << "cloud request to" << cloudAIProvider::id(provider) << "got status"
                          << reply->status;
        return tl::unexpected(
                CloudModelError{.kind = Kind::rejected,
                                .statusCode = reply->status,
                                .providerMessage = safeProviderMessage(reply->body, key)});
    }
    if (reply->body.isEmpty() || reply->body.size() > maximumReplyBytes)
        return failure(Kind::invalidResponse);
    const auto content = completionText(reply->body);
    if (!content)
        return tl::unexpected(content.error());
    // A reply of nothing but whitespace is treated as no answer.
    const QString answer = text::trimmed(*content);
    if (answer.isEmpty())
        return failure(Kind::invalidResponse);
    return answer;
}

void CloudModelClient::cancel()
{
    std::shared_ptr<HttpCancellation> task;
    {
        // The lock covers only the copy. The copied pointer keeps the task alive if run() clears
        // the member meanwhile, and the lock is not held while cancelling.
        const std::lock_guard guard(m_lock);
        task = m_activeTask;
    }
    if (task)
        task->cancel();
}

QJsonArray CloudModelClient::boundedMessages(const QList<WorkspaceMessage> &history)
{
    QJsonArray result;
    // PromptBuilder decides which messages are kept and in what form; this only turns its entries
    // into JSON objects in the same order.
    for (const PromptBuilder::HistoryEntry &entry : PromptBuilder::cloudHistory(history))
        result.append(QJsonObject{{u"role"_s, entry.role}, {u"content"_s, entry.content}});
    return result;
}

tl::expected<QString, CloudModelError> CloudModelClient::imageDataURL(const QUrl &imageURL)
{
    const QString path = imageURL.toLocalFile();
    auto platformFailure = [](const FileSystemError &error) {
        return tl::unexpected(
                CloudModelError{.kind = CloudModelError::Kind::platform, .platformError = error});
    };
    // The size is checked before mapping so that a huge file is never read.
    const auto size = files::fileSize(path);
    if (!size)
        return platformFailure(size.error());
    if (*size <= 0 || *size > maximumPictureBytes)
        return failure(CloudModelError::Kind::invalidResponse);
    const auto mapped = files::MappedFile::open(path, 0);
    if (!mapped)
        return platformFailure(mapped.error());
    // The file may have changed between the size check and the mapping, so the limit is applied
    // again to the length that is really encoded.
    const qsizetype length = (*mapped)->size();
    if (length <= 0 || length > maximumPictureBytes)
        return failure(CloudModelError::Kind::invalidResponse);
    // fromRawData does not copy, so the mapping must outlive this statement; toBase64 makes its
    // own buffer. Base64 turns 3 bytes into 4 characters, so a picture at the 12 MiB limit becomes
    // 16 MiB of text.
    const QByteArray encoded = QByteArray::fromRawData((*mapped)->data(), length).toBase64();
    return QStringLiteral("data:") + mediaType(path) + QStringLiteral(";base64,")
            + QString::fromLatin1(encoded);
}

// Extracts error.message from a rejection's body for display. Having no usable message is not an
// error: the caller then shows only the status code.
std::optional<QString> CloudModelClient::safeProviderMessage(const QByteArray &body,
                                                             const QString &redacting)
{
    if (body.isEmpty() || body.size() > maximumErrorBodyBytes)
        return std::nullopt;
    // A member of the wrong type makes the whole body unreadable, as a strict decoder would.
    using namespace json;
    const auto message = decodeObject<QString>(body, [](Value &root) {
        std::optional<QString> message;
        readObject(root, "error body", lenient("error", [&](Value &error) {
                       // Drops what an earlier `error` member left, so a repeated member can't
                       // leave an old message standing.
                       message.reset();
                       // An `error` that is not an object, such as a plain string, is skipped and
                       // yields no message.
                       if (error.type() == Type::object)
                           readObject(error, "error", lenient("message", message));
                       else
                           error.skip();
                   }));
        return message;
    });
    if (!message || !*message)
        return std::nullopt;
    QString text = text::trimmed(**message);
    if (text.isEmpty())
        return std::nullopt;
    text.replace(u'\n', u' ');
    // Hidden before the cut, so the cut never leaves part of the key behind.
    if (!redacting.isEmpty())
        text.replace(redacting, QStringLiteral("[密钥已隐藏]"));
    // Cut by graphemes, so a combined character at the limit is not split.
    return text::graphemePrefix(text, maximumProviderMessageCharacters);
}

void CloudModelClient::setActiveTask(const std::shared_ptr<HttpCancellation> &task)
{
    const std::lock_guard guard(m_lock);
    m_activeTask = task;
}

void CloudModelClient::clearActiveTask(const std::shared_ptr<HttpCancellation> &task)
{
    const std::lock_guard guard(m_lock);
    // Clears only the caller's own task. If a second run has registered its task meanwhile, the
    // first one finishing must leave it in place, or cancel() could no longer reach the second.
    if (m_activeTask == task)
        m_activeTask.reset();
}

} // namespace nimbra
