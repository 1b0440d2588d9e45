#pragma once

#include "assistant/SystemSettingsOpener.h"

#include <QList>

#include <mutex>

namespace nimbra::test {

// Keeps the panes it is asked to open and starts nothing.
class RecordingSettingsOpener : public SystemSettingsOpener {
public:
    QList<Pane> opened() const
    {
        const std::lock_guard lock(m_mutex);
        return m_opened;
    }

    void open(Pane pane) const override
    {
        const std::lock_guard lock(m_mutex);
        m_opened.append(pane);
    }

private:
    mutable std::mutex m_mutex;
    mutable QList<Pane> m_opened;
};

} // namespace nimbra::test
