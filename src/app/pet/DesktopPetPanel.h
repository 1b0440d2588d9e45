#pragma once

#include <QWidget>

namespace nimbra {

class DesktopPetController;
class DesktopPetView;

// The pet's floating window: frameless, above other windows, on every desktop (X11), and never
// taking the keyboard focus. Its background is transparent; it draws the card's shadow itself in
// the margin around the pet view, since no window manager shadow is asked for.
//
// Created by DesktopPetController on the first show and kept until the application quits.
class DesktopPetPanel : public QWidget {
    Q_OBJECT
public:
    DesktopPetPanel(DesktopPetController *controller, const QString &mascotPath,
                    QWidget *parent = nullptr);

    DesktopPetView *view() const { return m_view; }

    // Shows the panel (on all desktops, without activating it) and raises it above the others.
    void showPet();

    // False when the panel is known to be drawn without a compositing manager (X11 without
    // one), where translucency cannot be shown: the card is then opaque and the window is cut
    // to the card's shape.
    bool isTranslucent() const { return m_translucent; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void applyPalette();
    void setTranslucent(bool translucent);

    DesktopPetView *m_view;
    bool m_translucent = true;
};

} // namespace nimbra
