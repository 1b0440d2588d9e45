#pragma once

#include "storage/WorkspaceTypes.h"

#include <QLocale>
#include <QObject>
#include <QString>

namespace nimbra {

// What the workspace keeps besides its conversations: the memory switch, the user's own memory
// text and the preferences. Saved with the workspace at every change.
class WorkspaceSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool memoryEnabled READ memoryEnabled WRITE setMemoryEnabled NOTIFY
                       memoryEnabledChanged)
    Q_PROPERTY(QString customMemory READ customMemory NOTIFY customMemoryChanged)
    Q_PROPERTY(WorkspacePreferences preferences READ preferences WRITE setPreferences NOTIFY
                       preferencesChanged)

public:
    explicit WorkspaceSettings(QObject *parent = nullptr);

    bool memoryEnabled() const { return m_memoryEnabled; }
    void setMemoryEnabled(bool value);
    const QString &customMemory() const { return m_customMemory; }
    const WorkspacePreferences &preferences() const { return m_preferences; }
    void setPreferences(const WorkspacePreferences &value);

    // The memory text as typed, cut to the limit.
    void updateCustomMemory(const QString &text);
    // The memory text trimmed, when the settings close.
    void saveMemorySettings();
    // Ignores codes the reply-language table does not hold.
    void setResponseLanguage(const QString &code);
    QLocale interfaceLocale() const;

    // The values as loaded, before anyone observes them.
    void restore(bool memoryEnabled, const QString &customMemory,
                 const WorkspacePreferences &preferences);

signals:
    void memoryEnabledChanged();
    void customMemoryChanged();
    void preferencesChanged();
    // One of the three changed: the workspace is to be saved.
    void workspaceChanged();
    // The settings closed: what is kept beside the workspace is saved too.
    void memorySettingsSaved();

private:
    void setCustomMemory(const QString &value);

    bool m_memoryEnabled = false;
    QString m_customMemory;
    WorkspacePreferences m_preferences;
};

} // namespace nimbra
