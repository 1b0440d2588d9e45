#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace nimbra {

// The product names its icons by symbol names ("doc.on.doc", "brain.head.profile", ...). One
// table maps each to a freedesktop icon name of the Adwaita theme (installed with the
// application's dependencies); the icons are tinted to the colour the view asks for, since
// symbolic icons come in one fixed grey. A name without a theme icon gets a simple drawn glyph.
//
// Main thread only (pixmaps are cached).
class SymbolIcons {
public:
    SymbolIcons() = delete;

    // Declares Adwaita as the icon theme (QIcon::setThemeName); Theme::apply() calls it.
    static void useIconTheme();

    // The freedesktop icon name for a symbol; empty for a symbol the table does not know.
    static QString themeIconName(const QString &symbol);
    // Every symbol of the table, in table order.
    static QStringList symbolNames();

    // The symbol in one colour, at any size; a disabled icon is drawn at 40 % opacity.
    static QIcon icon(const QString &symbol, const QColor &color);
    // The symbol at `size` logical pixels square for a device pixel ratio.
    static QPixmap pixmap(const QString &symbol, int size, const QColor &color,
                          qreal devicePixelRatio = 1.0);
    // Whether the symbol resolves to an icon of the installed theme (not the drawn fallback).
    static bool hasThemeIcon(const QString &symbol);
};

} // namespace nimbra
