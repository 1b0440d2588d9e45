#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <chrono>
#include <memory>
#include <vector>

class QTimer;

namespace nimbra {

class ProcessEndWatch;
class Subprocess;

// The account services this program has asked to stop and that may not have ended yet. It
// outlives the windows: a closing window stops the service it launched, and a window opened at
// once must not find that dying service still answering and take it for one another program
// runs (it would adopt it, and nothing would start a service after it is gone). So every stop
// goes through here, and a start waits for `departed()` before it looks at the port.
//
// A stop sends SIGTERM; the child's group is killed when its grace runs out (Subprocess). The
// wait for each child is bounded all the same, and asynchronous: nothing blocks the main thread.
class AccountServiceDepartures : public QObject {
    Q_OBJECT
public:
    // Beyond the children's grace before they are killed, and a moment for the kill.
    static constexpr std::chrono::milliseconds defaultBound{5000};

    explicit AccountServiceDepartures(std::chrono::milliseconds bound = defaultBound,
                                      QObject *parent = nullptr);
    ~AccountServiceDepartures() override;

    // Asks a child that still runs to stop, and keeps it until it has ended or the bound passed.
    void stop(const std::shared_ptr<Subprocess> &process);
    // Finished once every child stopped so far has ended or been waited for as long as the bound
    // allows; at once when none is departing.
    QFuture<void> departed() const;
    // Children stopped and not yet seen to end.
    int departingCount() const { return int(m_departing.size()); }

private:
    struct Departure {
        std::shared_ptr<Subprocess> process;
        ProcessEndWatch *watch = nullptr;
        QTimer *bound = nullptr;
    };
    void gone(const Subprocess *process);

    std::chrono::milliseconds m_bound;
    std::vector<Departure> m_departing;
    std::shared_ptr<QPromise<void>> m_allGone;
};

} // namespace nimbra
