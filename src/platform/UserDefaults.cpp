#include "platform/UserDefaults.h"

#include <QStandardPaths>

namespace nimbra {

UserDefaults &UserDefaults::shared()
{
    static UserDefaults defaults;
    return defaults;
}

UserDefaults::UserDefaults()
    : m_settings(std::make_unique<QSettings>(
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                    + QStringLiteral("/Nimbra/Nimbra.conf"),
            QSettings::IniFormat))
{ }

UserDefaults::UserDefaults(const QString &filePath, QObject *parent)
    : QObject(parent), m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{ }

void UserDefaults::registerDefaults(const QVariantMap &defaults)
{
    // Whoever read a key before its default was registered is told the value it reads now.
    QStringList changedKeys;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        const QVariant before = value(it.key());
        m_defaults.insert(it.key(), it.value());
        if (value(it.key()) != before)
            changedKeys.append(it.key());
    }
    for (const QString &key : changedKeys)
        emit changed(key);
}

QVariant UserDefaults::value(const QString &key) const
{
    if (m_settings->contains(key))
        return m_settings->value(key);
    return m_defaults.value(key);
}

bool UserDefaults::contains(const QString &key) const
{
    return m_settings->contains(key) || m_defaults.contains(key);
}

void UserDefaults::setValue(const QString &key, const QVariant &value)
{
    // Observers hear of a change in the value they read, not of a store that changes nothing
    // (such as setting the registered default).
    const QVariant before = this->value(key);
    if (m_settings->contains(key) && before == value)
        return;
    m_settings->setValue(key, value);
    m_settings->sync();
    if (before != value)
        emit changed(key);
}

void UserDefaults::remove(const QString &key)
{
    if (!m_settings->contains(key))
        return;
    const QVariant before = value(key);
    m_settings->remove(key);
    m_settings->sync();
    if (value(key) != before)
        emit changed(key);
}

} // namespace nimbra
