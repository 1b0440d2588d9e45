/*
 * Sends HTTP requests through one QNetworkAccessManager and hands each outcome to its completion.
 * send() files a call in m_calls under a new id, and the reply's signals and cancel() find it
 * again by that id. Cancelling, or an answer over the size limit, marks the entry and aborts the
 * reply, which brings finish() on at once to read the marks. finish() takes the entry out before
 * it answers, so later signals for that id find nothing. post() answers from the event loop where
 * a direct call would run inside the caller's own.
 */
#include "account/AccountNetworkSession.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace nimbra {

// The first match wins. An empty result can mean an absent header or an empty value; hasHeader()
// tells them apart.
QByteArray HubResponse::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool HubResponse::hasHeader(QByteArrayView name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto &pair) {
        return pair.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

AccountNetworkSession::AccountNetworkSession(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
    // Qt follows redirects by default; the copy of the request would carry the secret headers.
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The password and the secret go to the hub directly, never through a proxy.
    m_manager->setProxy(QNetworkProxy::NoProxy);
}

AccountNetworkSession::~AccountNetworkSession()
{
    // Aborting makes a reply emit finished(). With the calls moved out and the signals
    // disconnected first, that no longer reaches finish(), so no completion runs while the session
    // is being destroyed.
    auto calls = std::move(m_calls);
    m_calls.clear();
    for (auto &[id, call] : calls) {
        Q_UNUSED(id);
        QObject::disconnect(call.reply, nullptr, this, nullptr);
        call.reply->abort();
    }
}

HubCallId AccountNetworkSession::send(const HubRequest &request, const QObject *receiver,
                                      Completion done)
{
    const QString scheme = request.url.scheme();
    // Comes before the validity test, so an empty URL, which has no scheme, is answered with
    // badResponse and not invalidAddress.
    if (scheme != u"http" && scheme != u"https") {
        // Such an answer would not be an HTTP answer; nothing is fetched (no file:// reads).
        post(receiver, receiver != nullptr, std::move(done),
             tl::unexpected(AccountSyncError::badResponse()));
        return 0;
    }
    if (!request.url.isValid() || request.url.host().isEmpty()) {
        // Queued rather than called directly, so the completion cannot run before send() has
        // returned.
        post(receiver, receiver != nullptr, std::move(done),
             tl::unexpected(AccountSyncError::invalidAddress()));
        return 0;
    }

    QNetworkRequest target(request.url);
    for (const auto &[name, value] : request.headers)
        target.setRawHeader(name, value);
    // Qt restarts this timer whenever data moves: it limits silence, not the length of the whole
    // transfer.
    target.setTransferTimeout(request.timeoutMs);
    target.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::ManualRedirectPolicy);
    // The cache, cookie and authentication settings keep calls independent: no answer comes from
    // or goes to a cache, and no cookies or remembered credentials from one call join the next.
    target.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    target.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    target.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    target.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    target.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    QNetworkReply *reply = request.body
            ? m_manager->sendCustomRequest(target, request.method, *request.body)
            : m_manager->sendCustomRequest(target, request.method);
    const HubCallId id = m_nextId++;
    // Filed before the signals are connected, so that their handlers find the entry.
    m_calls.emplace(id,
                    Call{.reply = reply,
                         .receiver = receiver,
                         .guarded = receiver != nullptr,
                         .maximumAnswerBytes = request.maximumAnswerBytes,
                         .done = std::move(done)});
    // Once the headers are in, an announced length can stop the call before the body is read. -1
    // stands for no announced length and passes the limit.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, id, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        checkAnswerSize(id, 0, length.isValid() ? length.toLongLong() : -1);
    });
    // Catches answers that announce no length, by counting what has really arrived.
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, id](qint64 received, qint64 total) { checkAnswerSize(id, received, total); });
    connect(reply, &QNetworkReply::finished, this, [this, id] { finish(id); });
    return id;
}

void AccountNetworkSession::checkAnswerSize(HubCallId id, qint64 received, qint64 announced)
{
    const auto it = m_calls.find(id);
    if (it == m_calls.end() || it->second.tooLarge)
        return;
    const qint64 limit = it->second.maximumAnswerBytes;
    // With a limit of 1000, an answer of exactly 1000 bytes passes. An announced 1001 stops the
    // call with nothing received; an unannounced one stops it once more than 1000 bytes have come
    // in.
    if (received <= limit && announced <= limit)
        return;
    // Must be set before the abort: finish() runs inside abort(), reads this mark and erases the
    // entry, so `it` must not be used afterwards.
    it->second.tooLarge = true;
    it->second.reply->abort(); // finishes the reply at once
}

void AccountNetworkSession::cancel(HubCallId id)
{
    const auto it = m_calls.find(id);
    if (it == m_calls.end())
        return;
    // As with the size limit, the mark goes first because finish() has erased the entry by the
    // time abort() returns. An id whose call has already finished is ignored above.
    it->second.cancelled = true;
    it->second.reply->abort(); // finishes the reply at once
}

void AccountNetworkSession::finish(HubCallId id)
{
    const auto it = m_calls.find(id);
    if (it == m_calls.end())
        return;
    // Taken out of the map before any completion runs, because a completion may itself call send()
    // or cancel() and change m_calls.
    Call call = std::move(it->second);
    m_calls.erase(it);
    QNetworkReply *reply = call.reply;
    // This runs inside the reply's own signal, so deleting it directly would destroy the sender in
    // mid-emission. It stays readable until control returns to the event loop.
    reply->deleteLater();

    // The outcome for an answer over the limit, and also for a reply that ends with neither a
    // status nor an error.
    Result result = tl::unexpected(AccountSyncError::badResponse());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The reply may hold more than the bound by the time it finishes on its own.
    if (call.tooLarge || reply->bytesAvailable() > call.maximumAnswerBytes) {
        deliver(std::move(call), std::move(result));
        return;
    }
    if (call.cancelled) {
        // Keeps the cancellation code, whereas a reply that Qt itself cancelled is reported below
        // as a timeout. The completion can so tell the caller's own cancel from a silent hub.
        result = tl::unexpected(AccountSyncError::network(QNetworkReply::OperationCanceledError));
        // cancel() is still on the stack: answer from the event loop instead.
        post(call.receiver, call.guarded, std::move(call.done), std::move(result));
        return;
    }
    if (status.isValid()) {
        // A 4xx or 5xx also sets reply->error(); with a status it is still an answer.
        result = HubResponse{.status = status.toInt(),
                             .headers = reply->rawHeaderPairs(),
                             .body = reply->readAll()};
    } else if (reply->error() != QNetworkReply::NoError) {
        // The only cancellation Qt makes on its own is the transfer timeout.
        const auto error = reply->error() == QNetworkReply::OperationCanceledError
                ? QNetworkReply::TimeoutError
                : reply->error();
        result = tl::unexpected(AccountSyncError::network(error));
    }
    deliver(std::move(call), std::move(result));
}

void AccountNetworkSession::deliver(Call call, Result result)
{
    // A call made without a receiver is always answered; one whose receiver has since been
    // destroyed is dropped, because its completion may refer to that object.
    if (call.guarded && !call.receiver)
        return;
    call.done(std::move(result));
}

void AccountNetworkSession::post(QPointer<const QObject> receiver, bool guarded, Completion done,
                                 Result result)
{
    // The session is the context object, so a queued answer is discarded if the session goes
    // first. The lambda is mutable because it moves the stored result out.
    QMetaObject::invokeMethod(
            this,
            [receiver, guarded, done = std::move(done), result = std::move(result)]() mutable {
                // Tested when the event runs, not when it is queued, since the receiver may be
                // destroyed in between.
                if (guarded && !receiver)
                    return;
                done(std::move(result));
            },
            Qt::QueuedConnection);
}

} // namespace nimbra
