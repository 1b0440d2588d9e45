#pragma once

// What the tests on a real X server share: fixture windows of other applications, a window
// manager of their own, and comparisons that allow for what text recognition misses.
#include "assistant/WindowSystem.h"
#include "platform/Subprocess.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace nimbra::test {

// Long enough for a loaded machine; the tests wait for events, not for time.
inline constexpr int patience = 60000;

// Edits between two texts, by Unicode scalar: recognition may miss a stroke of a character.
inline int editDistance(const QString &a, const QString &b)
{
    const QList<uint> x = a.toUcs4();
    const QList<uint> y = b.toUcs4();
    QList<int> row(y.size() + 1);
    for (qsizetype j = 0; j <= y.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int above = row[j];
            row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// The lines of `read` hold each of `expected`, in order, nearly as written.
inline ::testing::AssertionResult readsInOrder(const QString &read, const QStringList &expected)
{
    const QStringList lines = read.split(u'\n');
    qsizetype from = 0;
    for (const QString &line : expected) {
        const auto found = std::find_if(lines.cbegin() + from, lines.cend(), [&](const QString &l) {
            return editDistance(l, line) <= 2;
        });
        if (found == lines.cend())
            return ::testing::AssertionFailure() << "missing \"" << line.toStdString() << "\" in:\n"
                                                 << read.toStdString();
        from = found - lines.cbegin() + 1;
    }
    return ::testing::AssertionSuccess();
}

inline bool sleepUntil(const std::function<bool()> &condition)
{
    for (int waited = 0; waited < patience; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// One fixture program's window; closed when the object goes.
class FixtureWindow {
public:
    FixtureWindow(const QString &windowClass, const QStringList &lines,
                  const QStringList &options = {})
    {
        const QList<quint32> before = windowIds();
        Subprocess::Options start;
        start.program = QStringLiteral(ASSISTANT_WINDOW_FIXTURE);
        start.arguments = QStringList{QStringLiteral("--class"), windowClass,
                                      QStringLiteral("--state"), m_state.path()}
                + options + lines;
        auto child = Subprocess::start(start);
        if (child)
            m_child = *child;
        m_shown = waitUntil([this] { return QFile::exists(statePath(QStringLiteral("shown"))); },
                            patience);
        m_id = waitForWindow(windowClass, before);
    }
    ~FixtureWindow() { close(); }

    void close()
    {
        if (m_child && m_child->isRunning()) {
            m_child->terminate();
            m_child->waitForExit();
        }
    }

    bool isShown() const { return m_shown && m_id != 0; }
    quint32 id() const { return m_id; }
    QString statePath(const QString &name) const { return m_state.filePath(name); }

private:
    static QList<quint32> windowIds()
    {
        QList<quint32> ids;
        for (const WindowListEntry &entry :
             X11Desktop().windows().value_or(QList<WindowListEntry>{}))
            ids.append(entry.windowNumber.value_or(0));
        return ids;
    }

    // The new window of this class that the window manager lists.
    static quint32 waitForWindow(const QString &windowClass, const QList<quint32> &before)
    {
        quint32 found = 0;
        waitUntil(
                [&] {
                    for (const WindowListEntry &entry :
                         X11Desktop().windows().value_or(QList<WindowListEntry>{})) {
                        if (entry.ownerName.split(u'\n').contains(windowClass) && entry.windowNumber
                            && !before.contains(*entry.windowNumber)) {
                            found = *entry.windowNumber;
                            return true;
                        }
                    }
                    return false;
                },
                patience);
        return found;
    }

    QTemporaryDir m_state;
    std::shared_ptr<Subprocess> m_child;
    bool m_shown = false;
    quint32 m_id = 0;
};

// Openbox for one test (the display's other tests expect no window manager), which keeps the
// stacking list and the active window as a desktop does; it ends with the object.
class WindowManager {
public:
    WindowManager()
    {
        // It runs its startup command once it manages the screen.
        Subprocess::Options start;
        start.program = QStringLiteral("/usr/bin/openbox");
        start.arguments = {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                           QStringLiteral("touch ") + m_state.filePath(QStringLiteral("ready"))};
        if (auto child = Subprocess::start(start))
            m_child = *child;
        m_ready = m_child
                && waitUntil(
                          [&] { return QFile::exists(m_state.filePath(QStringLiteral("ready"))); },
                          patience);
    }
    ~WindowManager()
    {
        if (m_child && m_child->isRunning()) {
            m_child->terminate();
            m_child->waitForExit();
        }
    }
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;

    bool isReady() const { return m_ready; }

    // Brings a window to the front and waits until the window manager says it is.
    static bool raise(const FixtureWindow &window)
    {
        const X11Desktop desktop;
        desktop.activate(window.id());
        return waitUntil([&] { return desktop.activeWindow() == window.id(); }, patience);
    }

private:
    QTemporaryDir m_state;
    std::shared_ptr<Subprocess> m_child;
    bool m_ready = false;
};

} // namespace nimbra::test
