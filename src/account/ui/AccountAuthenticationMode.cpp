/*
 * Maps each sign-in form to its symbol, Chinese texts, height and need for a second password
 * field. Every function decides through isLogin(), so a value other than login gets the
 * registration variant; a third mode would do so without any compiler warning.
 */
#include "account/ui/AccountAuthenticationMode.h"

namespace nimbra::accountAuthenticationMode {

namespace {

bool isLogin(AccountAuthenticationMode mode)
{
    return mode == AccountAuthenticationMode::login;
}

} // namespace

QString symbolName(AccountAuthenticationMode mode)
{
    return isLogin(mode) ? QStringLiteral("person.crop.circle.fill")
                         : QStringLiteral("person.crop.circle.badge.plus");
}

QString title(AccountAuthenticationMode mode)
{
    return isLogin(mode) ? QStringLiteral("登录 Nimbra") : QStringLiteral("注册 Nimbra");
}

QString subtitle(AccountAuthenticationMode mode)
{
    return isLogin(mode) ? QStringLiteral("登录后连接你的电脑与 iPhone")
                         : QStringLiteral("创建这台电脑的本机所有者账户");
}

QString submitTitle(AccountAuthenticationMode mode)
{
    return isLogin(mode) ? QStringLiteral("登录") : QStringLiteral("创建账户");
}

QString switchTitle(AccountAuthenticationMode mode)
{
    return isLogin(mode) ? QStringLiteral("还没账户？立即注册")
                         : QStringLiteral("已有账户？立即登录");
}

bool asksForConfirmation(AccountAuthenticationMode mode)
{
    return !isLogin(mode);
}

int sheetHeight(AccountAuthenticationMode mode)
{
    // Registration also shows the confirmation field, hence the 50 pixels more.
    // AccountAuthenticationSheet uses the value as a minimum.
    return isLogin(mode) ? 470 : 520;
}

// Its own inverse: switching twice returns to the form it started from.
AccountAuthenticationMode other(AccountAuthenticationMode mode)
{
    return isLogin(mode) ? AccountAuthenticationMode::registerAccount
                         : AccountAuthenticationMode::login;
}

} // namespace nimbra::accountAuthenticationMode
