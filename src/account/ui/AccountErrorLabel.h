#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace nimbra {

class SymbolGlyph;

// The account screens' one form of an error: the warning triangle and the message as it came, in
// orange caption text, selectable, as plain text. Hidden while there is no message.
class AccountErrorLabel : public QWidget {
    Q_OBJECT
public:
    explicit AccountErrorLabel(QWidget *parent = nullptr);

    void setMessage(const std::optional<QString> &message);
    // The text shown; empty while hidden.
    QString message() const;

private:
    void refreshColors();

    SymbolGlyph *m_symbol;
    QLabel *m_text;
};

} // namespace nimbra
