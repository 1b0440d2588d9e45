#pragma once

#include <QUrl>

#include <functional>

namespace nimbra {

// Hands a URL to the desktop (xdg-open through QDesktopServices). Views take one as a value so
// that tests can watch what would be opened; the result of an open is ignored everywhere.
using UrlOpener = std::function<void(const QUrl &url)>;

UrlOpener systemUrlOpener();

} // namespace nimbra
