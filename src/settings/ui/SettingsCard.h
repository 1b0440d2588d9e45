#pragma once

#include "design/GlassSurface.h"

class QLayout;
class QVBoxLayout;

namespace nimbra {

class SymbolTextLabel;

// The titled card settings pages are built from: a heading of a symbol and a title in the
// headline style, the caller's rows below it, 12 px apart and against the leading edge, all
// padded by 16 px on a glass panel with 12-px corners and no shadow. It holds no state and does
// nothing of its own.
//
//     auto *card = new SettingsCard(QStringLiteral("回答来源"), QStringLiteral("network"));
//     card->addRow(picker);
//     card->addRow(caption);
class SettingsCard : public GlassPanel {
    Q_OBJECT
public:
    SettingsCard(const QString &title, const QString &symbol, QWidget *parent = nullptr);

    QString title() const;
    // For headings that follow state (a provider's name).
    void setTitle(const QString &title);
    QString symbol() const;
    SymbolTextLabel *heading() const { return m_heading; }

    void addRow(QWidget *row, Qt::Alignment alignment = {});
    void addRow(QLayout *row);
    QVBoxLayout *rowsLayout() const { return m_layout; }

private:
    QVBoxLayout *m_layout;
    SymbolTextLabel *m_heading;
};

} // namespace nimbra
