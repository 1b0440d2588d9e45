#pragma once

#include <QAbstractButton>
#include <QPushButton>

namespace nimbra {

class PressAnimation;

// A text button drawn as a small glass plate: callout text at medium weight, 12 px left and
// right and 8 px top and bottom, on an 8-px rounded plate. Plain: the regular material (the
// opaque control background under Reduce Transparency) with the hairline outline and primary
// text. Prominent: the accent colour with white text and no outline. While pressed it scales to
// 0.97 about its centre and dims to 0.82, as a 0.24-s spring (0.08-s ease-out under Reduce
// Motion). An optional leading symbol (setSymbol) is drawn in the text colour.
class GlassButton : public QPushButton {
    Q_OBJECT
public:
    explicit GlassButton(QWidget *parent = nullptr);
    explicit GlassButton(const QString &text, bool prominent = false, QWidget *parent = nullptr);

    bool isProminent() const { return m_prominent; }
    void setProminent(bool prominent);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);

    // The press feedback as drawn now (tests, and subclasses that paint more).
    double pressProgress() const;
    double currentScale() const;
    double currentOpacity() const;
    const PressAnimation &pressAnimation() const { return *m_press; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool m_prominent = false;
    QString m_symbol;
    PressAnimation *m_press;
};

// A circular 32 x 32 button showing a symbol at 16 px. Plain: the thin material (the control
// background under Reduce Transparency), no outline, secondary colour. Prominent: the accent
// colour with a white symbol. Pressed: 0.94 scale and 0.8 opacity, as a 0.22-s spring (0.08-s
// ease-out under Reduce Motion). Give it a tooltip and an accessible name: it has no text.
class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    IconButton(const QString &symbol, bool isProminent, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    bool isProminent() const { return m_prominent; }
    void setProminent(bool prominent);

    double pressProgress() const;
    double currentScale() const;
    double currentOpacity() const;
    const PressAnimation &pressAnimation() const { return *m_press; }

    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    bool m_prominent;
    PressAnimation *m_press;
};

} // namespace nimbra
