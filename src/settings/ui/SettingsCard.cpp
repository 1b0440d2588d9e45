/*
 * Lays out a glass panel as one column with the heading put in first, so rows land beneath it in
 * the order of the addRow() calls; title and symbol are read back from the heading label.
 */
#include "settings/ui/SettingsCard.h"

#include "design/SymbolTextLabel.h"

#include <QVBoxLayout>

namespace nimbra {

SettingsCard::SettingsCard(const QString &title, const QString &symbol, QWidget *parent)
    : GlassPanel(12, /*shadow*/ false, parent),
      m_layout(new QVBoxLayout(this)),
      m_heading(new SymbolTextLabel(symbol, title, this))
{
    m_layout->setContentsMargins(16, 16, 16, 16);
    m_layout->setSpacing(12);
    m_heading->setObjectName(QStringLiteral("heading"));
    m_heading->setTextStyle(TextStyle::headline);
    m_layout->addWidget(m_heading);
}

QString SettingsCard::title() const
{
    return m_heading->text();
}

void SettingsCard::setTitle(const QString &title)
{
    m_heading->setText(title);
}

QString SettingsCard::symbol() const
{
    return m_heading->symbol();
}

// With the default empty alignment the row fills the column's width; an explicit one keeps it at
// its preferred size.
void SettingsCard::addRow(QWidget *row, Qt::Alignment alignment)
{
    m_layout->addWidget(row, 0, alignment);
}

void SettingsCard::addRow(QLayout *row)
{
    m_layout->addLayout(row);
}

} // namespace nimbra
