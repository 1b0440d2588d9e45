#pragma once

#include "workspace/ComposerToggle.h"

class QVariantAnimation;

namespace nimbra {

class AccessibilitySettings;

// The computer assistant's switch in the controls row: a 32 x 32 circle with a mouse and a small
// sparkle badge. On: white symbols on the accent colour with an accent glow; off: secondary
// symbols on the thin material (the control background under Reduce Transparency) inside a
// hairline ring. Pressing shrinks it to 0.92; a change of state fades between the two looks.
// Disabled looks the same and ignores clicks. Accessible as "电脑助手插件" with its state as the
// value.
class ComputerAssistantButton : public ComposerToggle {
    Q_OBJECT
public:
    explicit ComputerAssistantButton(AccessibilitySettings &accessibility,
                                     QWidget *parent = nullptr);

    QSize sizeHint() const override { return {32, 32}; }

    // The look as drawn now: 0 off, 1 on (between while the change animates), and the press.
    double selectionProgress() const { return m_selection; }
    double pressProgress() const { return m_press; }
    double currentScale() const { return 1 - 0.08 * m_press; }
    // The accent glow's opacity, which the row paints beneath the button (it spreads outside).
    double shadowOpacity() const { return 0.22 * m_selection; }
    // The running animations' lengths, which follow Reduce Motion.
    int pressDurationMs() const;
    int selectionDurationMs() const;

signals:
    // The look changed (the row repaints the glow).
    void appearanceChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void animate(QVariantAnimation *animation, double from, double to, int durationMs,
                 const QEasingCurve &curve);

    AccessibilitySettings &m_accessibility;
    double m_selection = 0;
    double m_press = 0;
    QVariantAnimation *m_selectionAnimation;
    QVariantAnimation *m_pressAnimation;
};

} // namespace nimbra
