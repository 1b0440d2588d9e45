/*
 * Opens URLs through the desktop's handler and drops openUrl()'s success flag.
 */
#include "design/UrlOpener.h"

#include <QDesktopServices>

namespace nimbra {

UrlOpener systemUrlOpener()
{
    return [](const QUrl &url) { QDesktopServices::openUrl(url); };
}

} // namespace nimbra
