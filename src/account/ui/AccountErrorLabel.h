#pragma once

#include "design/SymbolTextLabel.h"

#include <QString>

#include <optional>

namespace nimbra {

// The account screens' one form of an error: the warning triangle and the message as it came, in
// orange caption text, selectable, as plain text. Hidden while there is no message.
class AccountErrorLabel : public SymbolTextLabel {
    Q_OBJECT
public:
    explicit AccountErrorLabel(QWidget *parent = nullptr);

    void setMessage(const std::optional<QString> &message);
    // The text shown; empty while hidden.
    QString message() const;
};

} // namespace nimbra
