#pragma once

// A pet controller over user defaults in a scratch home, and mouse events that move the pointer
// the controller reads.
#include "app/pet/DesktopPetController.h"
#include "app/pet/DesktopPetPanel.h"
#include "app/pet/DesktopPetView.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace nimbra::test {

class PetFixture : public ::testing::Test {
protected:
    QString defaultsFile() const { return m_home.filePath(QStringLiteral("Nimbra.conf")); }

    // Values stored before the controller exists (absent: nothing stored).
    void store(const QString &key, std::optional<bool> value)
    {
        if (!value)
            return;
        QSettings settings(defaultsFile(), QSettings::IniFormat);
        settings.setValue(key, *value);
    }
    std::optional<bool> stored(const QString &key) const
    {
        QSettings settings(defaultsFile(), QSettings::IniFormat);
        if (!settings.contains(key))
            return std::nullopt;
        return settings.value(key).toBool();
    }

    DesktopPetController &makeController()
    {
        m_defaults = std::make_unique<UserDefaults>(defaultsFile());
        m_controller = std::make_unique<DesktopPetController>(*m_defaults);
        m_controller->setWindowActivator([this] { ++m_activations; });
        return *m_controller;
    }

    DesktopPetView *view() const
    {
        return m_controller->panel() ? m_controller->panel()->view() : nullptr;
    }

    // A mouse event at a global point, with the pointer moved there first, as the controller
    // reads the pointer itself.
    void mouse(QEvent::Type type, QPoint global, Qt::MouseButtons buttons)
    {
        DesktopPetView *target = view();
        QCursor::setPos(global);
        const QPointF local = target->mapFromGlobal(QPointF(global));
        QMouseEvent event(type, local, QPointF(global),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    ScratchHome m_home;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<DesktopPetController> m_controller;
    int m_activations = 0;
};

} // namespace nimbra::test
