#pragma once

#include "workspace/ComposerToggle.h"

namespace nimbra {

// A capsule switch of the controls row (web search, deep thinking): a symbol and a short title in
// the caption style. On: white on the accent colour; off: primary text on the regular material
// with the hairline outline. The whole capsule takes the click. The title is shown as given and
// is the accessible name; the state is the value.
class EnhancementButton : public ComposerToggle {
    Q_OBJECT
public:
    EnhancementButton(const QString &title, const QString &symbol, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};

} // namespace nimbra
