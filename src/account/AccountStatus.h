#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace nimbra {

// The lines the account views show whatever part of the account wrote them: the one-line status
// of the service, the account and synchronisation, the last error, and whether a sign-in, a
// pairing code or a task for the phone is being sent (one at a time).
class AccountStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString syncStatus READ syncStatus NOTIFY syncStatusChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY
                       errorMessageChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)

public:
    // The status while nobody is signed in, or a status that names the session when there is one.
    static QString localOnly() { return QStringLiteral("仅保存在这台电脑"); }

    explicit AccountStatus(QObject *parent = nullptr) : QObject(parent) { }

    const QString &syncStatus() const { return m_syncStatus; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    bool isWorking() const { return m_isWorking; }

    void setSyncStatus(const QString &value);
    void setErrorMessage(const std::optional<QString> &value);
    void setIsWorking(bool value);

signals:
    void syncStatusChanged();
    void errorMessageChanged();
    void isWorkingChanged();

private:
    QString m_syncStatus = localOnly();
    std::optional<QString> m_errorMessage;
    bool m_isWorking = false;
};

} // namespace nimbra
