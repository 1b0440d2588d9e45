#pragma once

#include <QObject>
#include <QSettings>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace nimbra {

// Small user preferences kept outside the workspace file (never secrets).
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // The user's store ($XDG_CONFIG_HOME/Nimbra/Nimbra.conf).
    static UserDefaults &shared();
    // A store on a given file, for tests.
    explicit UserDefaults(const QString &filePath, QObject *parent = nullptr);

    // Values that stand in for keys without a stored value. A registration that changes what a
    // key reads emits changed() for it, so that a view that read the key earlier follows.
    void registerDefaults(const QVariantMap &defaults);
    QVariant value(const QString &key) const;
    QString string(const QString &key) const { return value(key).toString(); }
    bool boolean(const QString &key) const { return value(key).toBool(); }
    double number(const QString &key) const { return value(key).toDouble(); }
    bool contains(const QString &key) const;

    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);

signals:
    void changed(const QString &key);

private:
    UserDefaults();

    std::unique_ptr<QSettings> m_settings;
    QVariantMap m_defaults;
};

} // namespace nimbra
