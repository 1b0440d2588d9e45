#pragma once

#include <QLabel>

namespace nimbra {

// One line of plain text, cut at the end with "…" when it is wider than the label. The whole
// text stays the accessible name, so a screen reader hears what the eye cannot see.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    QString fullText() const { return m_fullText; }
    void setFullText(const QString &text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();

    QString m_fullText;
};

} // namespace nimbra
