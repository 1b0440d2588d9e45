/*
 * Keeps each child asked to stop in a list until its end is seen or its own timer fires, whichever
 * comes first. One promise spans the time from the first entry to the moment the list is empty
 * again, so callers that ask during that time wait for the same future.
 */
#include "account/AccountServiceDepartures.h"

#include "account/Futures.h"
#include "account/ProcessEndWatch.h"
#include "platform/Subprocess.h"

#include <QTimer>

#include <algorithm>

namespace nimbra {

AccountServiceDepartures::AccountServiceDepartures(std::chrono::milliseconds bound, QObject *parent)
    : QObject(parent), m_bound(bound)
{ }

AccountServiceDepartures::~AccountServiceDepartures()
{
    if (m_allGone)
        m_allGone->finish();
}

void AccountServiceDepartures::stop(const std::shared_ptr<Subprocess> &process)
{
    if (!process || !process->isRunning())
        return;
    // A repeated stop signals the child again but adds no second entry, so its first time limit
    // stands.
    const bool known = std::any_of(m_departing.begin(), m_departing.end(),
                                   [&](const Departure &item) { return item.process == process; });
    // Watched before the signal, while the child cannot have been reaped.
    ProcessEndWatch *watch = known ? nullptr : ProcessEndWatch::watch(process->pid(), this);
    process->terminate();
    if (known)
        return;
    Departure departure{.process = process, .watch = watch, .bound = new QTimer(this)};
    // Used only to compare addresses; the entry's shared pointer keeps the address from being
    // reused.
    const Subprocess *key = process.get();
    if (watch)
        connect(watch, &ProcessEndWatch::ended, this, [this, key] { gone(key); });
    departure.bound->setSingleShot(true);
    connect(departure.bound, &QTimer::timeout, this, [this, key] { gone(key); });
    departure.bound->start(m_bound);
    m_departing.push_back(std::move(departure));
    if (!m_allGone) {
        m_allGone = std::make_shared<QPromise<void>>();
        m_allGone->start();
    }
}

void AccountServiceDepartures::gone(const Subprocess *process)
{
    const auto it
            = std::find_if(m_departing.begin(), m_departing.end(),
                           [&](const Departure &item) { return item.process.get() == process; });
    // The later of the two signals finds the entry already removed.
    if (it == m_departing.end())
        return;
    if (it->watch)
        it->watch->deleteLater();
    // Deleted later because this may be running inside that timer's own signal.
    it->bound->deleteLater();
    m_departing.erase(it);
    if (m_departing.empty() && m_allGone) {
        m_allGone->finish();
        m_allGone.reset();
    }
}

QFuture<void> AccountServiceDepartures::departed() const
{
    return m_allGone ? m_allGone->future() : futures::ready();
}

} // namespace nimbra
