#pragma once

#include "account/ui/AccountAuthenticationMode.h"

#include <QObject>
#include <QString>

#include <optional>

namespace nimbra {

// The owner sign-in sheet's presentation flag and its own form state. The quick-start card owns
// one for as long as it exists and writes only isPresented; the sheet writes the rest. Every
// setter signals only a real change.
class AccountAuthenticationState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPresented READ isPresented WRITE setIsPresented NOTIFY isPresentedChanged)
    Q_PROPERTY(AccountAuthenticationMode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(
            QString confirmation READ confirmation WRITE setConfirmation NOTIFY confirmationChanged)
    Q_PROPERTY(std::optional<QString> localError READ localError WRITE setLocalError NOTIFY
                       localErrorChanged)

public:
    explicit AccountAuthenticationState(QObject *parent = nullptr) : QObject(parent) { }

    bool isPresented() const { return m_isPresented; }
    AccountAuthenticationMode mode() const { return m_mode; }
    const QString &confirmation() const { return m_confirmation; }
    const std::optional<QString> &localError() const { return m_localError; }

    void setIsPresented(bool value);
    void setMode(AccountAuthenticationMode value);
    void setConfirmation(const QString &value);
    void setLocalError(const std::optional<QString> &value);

signals:
    void isPresentedChanged();
    void modeChanged();
    void confirmationChanged();
    void localErrorChanged();

private:
    bool m_isPresented = false;
    AccountAuthenticationMode m_mode = AccountAuthenticationMode::login;
    QString m_confirmation;
    std::optional<QString> m_localError;
};

} // namespace nimbra
