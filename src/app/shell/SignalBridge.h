#pragma once

#include <QObject>

class QSocketNotifier;

namespace nimbra {

// Turns SIGTERM, SIGINT and SIGHUP into quitRequested() on the main thread, so that a logout or a
// kill still runs the quit sequence (pending saves are written). One bridge per process; the
// handlers go back to the defaults when it goes.
class SignalBridge : public QObject {
    Q_OBJECT
public:
    explicit SignalBridge(QObject *parent = nullptr);
    ~SignalBridge() override;

    // False when the handlers could not be installed (another bridge exists, or no socket pair).
    bool isActive() const { return m_notifier != nullptr; }

signals:
    void quitRequested(int signal);

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace nimbra
