#pragma once

#include <QString>

namespace nimbra {

// Which form the owner sign-in sheet shows; everything that differs between the two follows
// from it. ("register" is a keyword, hence the longer name.)
enum class AccountAuthenticationMode { login, registerAccount };

namespace accountAuthenticationMode {

QString symbolName(AccountAuthenticationMode mode);
QString title(AccountAuthenticationMode mode);
QString subtitle(AccountAuthenticationMode mode);
QString submitTitle(AccountAuthenticationMode mode);
QString switchTitle(AccountAuthenticationMode mode);
// Registration asks for the password twice.
bool asksForConfirmation(AccountAuthenticationMode mode);
int sheetHeight(AccountAuthenticationMode mode);
AccountAuthenticationMode other(AccountAuthenticationMode mode);

} // namespace accountAuthenticationMode
} // namespace nimbra
