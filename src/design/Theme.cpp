/*
 * Resolves which colour scheme is in force and styles the application from it and the accent. The
 * inputs are the appearance, the system's scheme and a fallback read from the platform's palette.
 * The setters store their input and call refresh(), which compares the resolved scheme and accent
 * with the ones last applied and sets the palette and emits changed() only on a difference or when
 * forced. apply() forces it until the application has been styled once, so the style is installed
 * even when the defaults already match.
 */
#include "design/Theme.h"

#include "design/DesignStyle.h"
#include "design/DisplayTexts.h"
#include "design/SymbolIcons.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

namespace nimbra {

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QColor ThemeColors::hairline() const
{
    // withAlpha() replaces the opacity rather than scaling it, hence the product: a separator at
    // 0.10 gives a hairline at 0.055.
    return withAlpha(separator, separator.alphaF() * 0.55);
}

ThemeColors ThemeColors::forScheme(ColorScheme scheme)
{
    if (scheme == ColorScheme::dark) {
        // Designated initialisers have to keep the order in which ThemeColors declares its fields.
        // The last number of the two materials is an alpha out of 255: 204 is 0.80 and 166 about
        // 0.65.
        return {
                .window = QColor(0x2a, 0x2a, 0x2c),
                .controlBackground = QColor(0x1e, 0x1e, 0x1e),
                .textBackground = QColor(0x1e, 0x1e, 0x1e),
                .separator = withAlpha(Qt::white, 0.10),
                .primaryLabel = withAlpha(Qt::white, 0.85),
                .secondaryLabel = withAlpha(Qt::white, 0.55),
                .quaternaryFill = withAlpha(Qt::white, 0.05),
                .regularMaterial = QColor(0x3a, 0x3a, 0x3c, 204),
                .thinMaterial = QColor(0x48, 0x48, 0x4a, 166),
                .red = QColor(255, 69, 58),
                .orange = QColor(255, 159, 10),
                .green = QColor(48, 209, 88),
                .cyan = QColor(100, 210, 255),
                .blue = QColor(10, 132, 255),
        };
    }
    return {
            .window = QColor(0xec, 0xec, 0xee),
            .controlBackground = QColor(0xff, 0xff, 0xff),
            .textBackground = QColor(0xff, 0xff, 0xff),
            .separator = withAlpha(Qt::black, 0.10),
            .primaryLabel = withAlpha(Qt::black, 0.85),
            .secondaryLabel = withAlpha(Qt::black, 0.50),
            .quaternaryFill = withAlpha(Qt::black, 0.05),
            .regularMaterial = QColor(0xf8, 0xf8, 0xf9, 204),
            .thinMaterial = QColor(0xff, 0xff, 0xff, 166),
            .red = QColor(255, 59, 48),
            .orange = QColor(255, 149, 0),
            .green = QColor(52, 199, 89),
            .cyan = QColor(50, 173, 230),
            .blue = QColor(0, 122, 255),
    };
}

Theme &Theme::shared()
{
    static Theme *theme = new Theme; // lives as long as the process; views may outlive main()
    return *theme;
}

Theme::Theme(QObject *parent) : QObject(parent)
{
    // The platform's palette has to be read before refresh() replaces it with one of ours. Without
    // an application the fallback stays light.
    if (qApp) {
        const QColor window = qApp->palette().color(QPalette::Window);
        m_platformFallback = window.lightnessF() < 0.5 ? ColorScheme::dark : ColorScheme::light;
    }
    // Makes colors() usable before the first apply(). No palette has been set at this point, which
    // is why m_hasApplied stays false.
    m_applied = colorScheme();
    m_colors = ThemeColors::forScheme(m_applied);
}

void Theme::apply(AppAppearance appearance)
{
    m_appearance = appearance;
    // With a light desktop and the default accent nothing would differ from the initial values,
    // and an unforced first call would return before installing the style.
    refresh(!m_hasApplied);
}

void Theme::apply(AppAppearance appearance, BrandAccent accent)
{
    m_appearance = appearance;
    m_accent = accent;
    refresh(!m_hasApplied);
}

void Theme::setAccent(BrandAccent accent)
{
    m_accent = accent;
    refresh(false);
}

void Theme::setSystemColorScheme(std::optional<ColorScheme> scheme)
{
    // The resolved schemes are compared, not the stored options: going from no preference with a
    // light fallback to an explicit light emits nothing. changed() goes out from refresh() before
    // systemColorSchemeChanged().
    const ColorScheme before = systemColorScheme();
    m_systemScheme = scheme;
    refresh(false);
    if (systemColorScheme() != before)
        emit systemColorSchemeChanged();
}

ColorScheme Theme::systemColorScheme() const
{
    return m_systemScheme.value_or(m_platformFallback);
}

ColorScheme Theme::colorScheme() const
{
    return appAppearance::colorScheme(m_appearance).value_or(systemColorScheme());
}

QColor Theme::accent() const
{
    return nimbraDesign::accentColor(m_accent);
}

QPalette Theme::systemPalette() const
{
    return palette(systemColorScheme(), accent());
}

void Theme::refresh(bool force)
{
    const ColorScheme scheme = colorScheme();
    // This has to be worked out before the next two lines overwrite the values it compares with.
    const bool differs = force || scheme != m_applied || m_accent != m_appliedAccent;
    m_applied = scheme;
    m_appliedAccent = m_accent;
    m_colors = ThemeColors::forScheme(scheme);
    if (!differs)
        return;
    // Widget styles and palettes need a QApplication. Under a plain QGuiApplication, or none, the
    // colours are still updated and changed() is emitted, but m_hasApplied stays false, so the
    // next apply() is forced again.
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        if (!m_hasApplied) {
            // QApplication takes ownership of the style. It is set once; later refreshes change
            // only the palette.
            QApplication::setStyle(new DesignStyle);
            SymbolIcons::useIconTheme();
        }
        m_hasApplied = true;
        QApplication::setPalette(palette(scheme, accent()));
    }
    emit changed();
}

QPalette Theme::palette(ColorScheme scheme, const QColor &accent)
{
    const bool dark = scheme == ColorScheme::dark;
    const ThemeColors c = ThemeColors::forScheme(scheme);
    // Fusion shades its bevels from these; they are opaque approximations of the label colours.
    const QColor text = dark ? QColor(0xdf, 0xdf, 0xdf) : QColor(0x26, 0x26, 0x26);
    const QColor secondary = dark ? QColor(0x8e, 0x8e, 0x90) : QColor(0x80, 0x80, 0x80);
    const QColor button = dark ? QColor(0x3a, 0x3a, 0x3c) : QColor(0xfb, 0xfb, 0xfb);

    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, c.textBackground);
    p.setColor(QPalette::AlternateBase, dark ? QColor(0x26, 0x26, 0x26) : QColor(0xf4, 0xf4, 0xf5));
    p.setColor(QPalette::ToolTipBase, dark ? QColor(0x3a, 0x3a, 0x3c) : QColor(0xff, 0xff, 0xf0));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, secondary);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, dark ? QColor(0x50, 0x50, 0x52) : Qt::white);
    p.setColor(QPalette::Midlight, dark ? QColor(0x44, 0x44, 0x46) : QColor(0xe3, 0xe3, 0xe3));
    p.setColor(QPalette::Mid, dark ? QColor(0x30, 0x30, 0x32) : QColor(0xb8, 0xb8, 0xb8));
    p.setColor(QPalette::Dark, dark ? QColor(0x1a, 0x1a, 0x1a) : QColor(0x9f, 0x9f, 0x9f));
    p.setColor(QPalette::Shadow, dark ? QColor(0x0a, 0x0a, 0x0a) : QColor(0x76, 0x76, 0x76));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, accent.darker(120));

    // setColor() without a group writes the active, inactive and disabled groups alike, so these
    // exceptions must follow the general colours or be overwritten by them.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, secondary);
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight,
               dark ? QColor(0x50, 0x50, 0x52) : QColor(0xc8, 0xc8, 0xc8));
    // A factor below 100 makes lighter() darken: 80 dims the accent on dark, 130 brightens it by
    // 30 percent on light.
    p.setColor(QPalette::Inactive, QPalette::Highlight, accent.lighter(dark ? 80 : 130));
    return p;
}

} // namespace nimbra
