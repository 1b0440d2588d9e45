#pragma once

#include "platform/FileOps.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace nimbra {

// One running Nimbra per user. The running instance holds a lock file and listens on a local
// socket in the user's private temporary folder (mode 0700, so no other account can reach it: a
// link starts screen reading). A later launch hands its message, "activate" or a nimbra: link, to
// the running instance and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        primary, // this process is the running instance and listens
        forwarded, // another instance took the message; this process should exit
        unavailable, // neither: no private folder, or an instance that holds the lock but
                     // never answers; run on without forwarding
    };

    // `path` is the socket's path; the lock file is beside it. An empty path gives no instance
    // handling at all.
    explicit SingleInstance(const QString &path = defaultPath(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // <private temporary folder>/instance; empty when that folder cannot be had.
    static QString defaultPath();
    static QString activateMessage() { return QStringLiteral("activate"); }

    // Hands `message` to the running instance, or becomes it. An instance that is starting (it
    // holds the lock but does not listen yet) is waited for up to `timeoutMs`.
    Outcome claim(const QString &message, int timeoutMs = 3000);

    // The two halves of claim(). forward: true when a running instance took the messages.
    // listen: true when this process took the lock and listens; false while another holds it.
    bool forwardToRunningInstance(const QStringList &messages, int timeoutMs = 2000);
    bool listen();
    bool isListening() const { return m_server != nullptr; }

signals:
    // One message of a later launch, on the main thread.
    void messageReceived(const QString &message);

private:
    void acceptConnections();

    QString m_path;
    files::UniqueFd m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace nimbra
