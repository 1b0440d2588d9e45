#pragma once

#include "design/ColorScheme.h"
#include "storage/WorkspaceEnums.h"

#include <QColor>
#include <QObject>
#include <QPalette>

#include <optional>

namespace nimbra {

// `color` with its opacity set to `alpha` (0 to 1).
QColor withAlpha(QColor color, qreal alpha);

// The semantic colours of one scheme, close to the desktop colours the product was drawn with.
// Every custom-painted view takes its colours from here (through Theme::shared().colors()).
struct ThemeColors {
    QColor window; // the window background
    QColor controlBackground; // opaque fill of controls; the glass fill under Reduce Transparency
    QColor textBackground; // behind text and code
    QColor separator; // hairlines; outlines use it at 0.55 of its opacity (hairline())
    QColor primaryLabel;
    QColor secondaryLabel;
    QColor quaternaryFill; // the faintest fill (code spans, header rows)
    QColor regularMaterial; // translucent fill of glass panels, capsules and glass buttons
    QColor thinMaterial; // lighter, more translucent fill of icon buttons
    // The desktop's named colours, for meaning rather than surface: states, warnings, errors,
    // destructive actions and the gradients and symbols drawn in them.
    QColor red;
    QColor orange;
    QColor green;
    QColor cyan;
    QColor blue;

    // The outline colour of the design system: separator at 0.55 of its opacity.
    QColor hairline() const;

    static ThemeColors forScheme(ColorScheme scheme);
};

// The application's look: Fusion style (with the design's check boxes and radio buttons), our own
// light and dark palettes (Qt 6.4 can neither read nor force the desktop's scheme) and the accent
// colour of the accent preference.
//
// Usage: the root window calls apply() with the appearance and accent preferences whenever they
// change; DesktopSettingsPortal feeds the system's scheme in through setSystemColorScheme(). Views
// that paint themselves read colors() and accent() and repaint on changed().
// Main thread only.
class Theme : public QObject {
    Q_OBJECT
public:
    static Theme &shared();
    // A separate instance (tests); apply() still styles the whole application.
    explicit Theme(QObject *parent = nullptr);

    // Sets the Fusion style (once), the palette of the resolved scheme with the accent as
    // Highlight and Link, and the icon theme; emits changed() when anything differs.
    void apply(AppAppearance appearance);
    void apply(AppAppearance appearance, BrandAccent accent);
    void setAccent(BrandAccent accent);

    // The desktop's preference; nothing means "no preference", which falls back to the lightness
    // of the platform's own palette as it was before the first apply(), and else to light.
    void setSystemColorScheme(std::optional<ColorScheme> scheme);

    AppAppearance appearance() const { return m_appearance; }
    BrandAccent accentPreference() const { return m_accent; }
    ColorScheme systemColorScheme() const;
    // The scheme in force: the appearance's own, or the system's for "跟随系统".
    ColorScheme colorScheme() const;
    QColor accent() const;
    const ThemeColors &colors() const { return m_colors; }

    // The palette the application uses for a scheme.
    static QPalette palette(ColorScheme scheme, const QColor &accent);
    // The system's look, for windows outside the root window (the desktop pet).
    QPalette systemPalette() const;

signals:
    // The scheme in force or the accent changed.
    void changed();
    // The system's scheme changed, also where the window imposes its own (the pet follows it).
    void systemColorSchemeChanged();

private:
    void refresh(bool force);

    AppAppearance m_appearance = AppAppearance::system;
    BrandAccent m_accent = BrandAccent::teal;
    std::optional<ColorScheme> m_systemScheme;
    ColorScheme m_platformFallback = ColorScheme::light;
    ColorScheme m_applied = ColorScheme::light;
    BrandAccent m_appliedAccent = BrandAccent::teal;
    ThemeColors m_colors;
    bool m_hasApplied = false;
};

} // namespace nimbra
