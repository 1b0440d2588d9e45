#pragma once

#include "design/TextStyle.h"

#include <QAbstractButton>

namespace nimbra {

// A button without chrome: an optional symbol and a title in one colour, dimmed while pressed.
// For the many small actions inside content (copy code, picture tools, disclosure headers).
class PlainButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Tone { primary, secondary, tertiary, accent };

    PlainButton(const QString &symbol, const QString &title, QWidget *parent = nullptr);

    void setTone(Tone tone);
    Tone tone() const { return m_tone; }
    void setTextStyle(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);

    QColor foreground() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    Tone m_tone = Tone::secondary;
};

} // namespace nimbra
