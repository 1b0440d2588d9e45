/*
 * Holds the memory switch, the memory text and the preferences, and turns edits into two kinds of
 * signal: one for the value that changed, and workspaceChanged() as the request to save. The
 * private setCustomMemory() sends only the first, so its two callers add the second themselves.
 * restore() sends neither, so loading a workspace does not ask for it to be saved again.
 */
#include "chat/WorkspaceSettings.h"

#include "platform/Notify.h"
#include "platform/Text.h"
#include "storage/AppLanguage.h"
#include "storage/WorkspacePersistenceStore.h"

namespace nimbra {

WorkspaceSettings::WorkspaceSettings(QObject *parent) : QObject(parent)
{ }

void WorkspaceSettings::restore(bool memoryEnabled, const QString &customMemory,
                                const WorkspacePreferences &preferences)
{
    m_memoryEnabled = memoryEnabled;
    m_customMemory = customMemory;
    m_preferences = preferences;
}

void WorkspaceSettings::setMemoryEnabled(bool value)
{
    if (assignAndNotify(this, m_memoryEnabled, value, &WorkspaceSettings::memoryEnabledChanged))
        emit workspaceChanged();
}

void WorkspaceSettings::setPreferences(const WorkspacePreferences &value)
{
    if (assignAndNotify(this, m_preferences, value, &WorkspaceSettings::preferencesChanged))
        emit workspaceChanged();
}

void WorkspaceSettings::setCustomMemory(const QString &value)
{
    assignAndNotify(this, m_customMemory, value, &WorkspaceSettings::customMemoryChanged);
}

void WorkspaceSettings::updateCustomMemory(const QString &text)
{
    const QString bounded
            = text::scalarPrefix(text, WorkspacePersistenceStore::maximumCustomMemoryCharacters);
    // Text typed on past the limit cuts to the same prefix, so it asks for no save.
    if (bounded == m_customMemory)
        return;
    setCustomMemory(bounded);
    emit workspaceChanged();
}

void WorkspaceSettings::saveMemorySettings()
{
    // Sent before the trimming, so a directly connected listener still reads the untrimmed text
    // from customMemory().
    emit memorySettingsSaved();
    setCustomMemory(text::scalarPrefix(text::trimmed(m_customMemory),
                                       WorkspacePersistenceStore::maximumCustomMemoryCharacters));
    emit workspaceChanged();
}

void WorkspaceSettings::setResponseLanguage(const QString &code)
{
    const auto &all = AppLanguage::all();
    if (!std::any_of(all.cbegin(), all.cend(),
                     [&](const AppLanguage &language) { return language.id == code; }))
        return;
    WorkspacePreferences preferences = m_preferences;
    preferences.responseLanguageCode = code;
    setPreferences(preferences);
}

QLocale WorkspaceSettings::interfaceLocale() const
{
    const QString code = m_preferences.responseLanguageCode;
    // Neither word names a locale, so both follow the system's.
    if (code == u"system" || code == u"auto")
        return QLocale::system();
    return QLocale(code);
}

} // namespace nimbra
