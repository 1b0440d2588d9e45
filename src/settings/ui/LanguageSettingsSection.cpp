/*
 * Offers the table of reply languages in a combo box and stores the chosen code in the workspace
 * settings. Each entry carries its language code as item data, and that code, not the row number,
 * links the picker to the settings in both directions. After a choice, and after any preferences
 * change, refresh reads the stored code back and sets the picker and the caption from it.
 */
#include "settings/ui/LanguageSettingsSection.h"

#include "chat/WorkspaceSettings.h"
#include "settings/ui/SettingsCard.h"
#include "settings/ui/SettingsWidgets.h"
#include "storage/AppLanguage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace nimbra {

LanguageSettingsSection::LanguageSettingsSection(WorkspaceSettings *settings, QWidget *parent)
    : QWidget(parent), m_settings(settings)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    auto *card = new SettingsCard(QStringLiteral("回答语言"), QStringLiteral("globe"), this);
    card->setObjectName(QStringLiteral("languageCard"));
    page->addWidget(card);

    auto *row = new QHBoxLayout;
    auto *label
            = new SettingsLabel(QStringLiteral("语言"), TextStyle::body, ColorRole::primary, card);
    m_picker = new QComboBox(card);
    m_picker->setObjectName(QStringLiteral("languagePicker"));
    m_picker->setAccessibleName(label->text());
    m_picker->setMaxVisibleItems(16);
    label->setBuddy(m_picker);
    // The name is what the user sees; the id travels as item data for the handler and for findData
    // in refresh.
    for (const AppLanguage &language : AppLanguage::all())
        m_picker->addItem(language.fallbackName, language.id);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(m_picker);
    card->addRow(row);

    m_caption = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, card);
    m_caption->setObjectName(QStringLiteral("languageCaption"));
    card->addRow(m_caption);

    // The setter ignores codes it does not know; the picker then shows what is stored.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        m_settings->setResponseLanguage(m_picker->itemData(index).toString());
        // Called directly as well as through preferencesChanged, so a choice that was not stored
        // does not stay on show.
        refresh();
    });
    connect(settings, &WorkspaceSettings::preferencesChanged, this,
            &LanguageSettingsSection::refresh);
    refresh();
}

void LanguageSettingsSection::refresh()
{
    const QString &code = m_settings->preferences().responseLanguageCode;
    // Keeps the picker from announcing an index change that only mirrors the settings.
    const QSignalBlocker blocker(m_picker);
    m_picker->setCurrentIndex(m_picker->findData(code)); // -1 for a code the table lacks
    // Only the code "system" gets the first-launch text; every other code, even one the picker
    // cannot show, gets the second.
    m_caption->setText(
            code == u"system"
                    ? QStringLiteral("首次启动默认使用系统语言。")
                    : QStringLiteral("“所有语言（自动识别）”会跟随每条消息所使用的语言。"));
}

} // namespace nimbra
