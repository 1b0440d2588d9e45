#pragma once

#include "settings/SettingsSection.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QListWidget;
class QMessageBox;
class QPushButton;
class QScrollArea;

namespace nimbra {

class ChatController;
class LocalSpeechController;
class VoiceSettings;
class WeChatAnalysisSource;

// What the settings window shows besides the chat controller's parts. Each may be missing while
// the part of the program behind it is not there: its card is then left out.
struct SettingsViewParts {
    LocalSpeechController *speech = nullptr; // the voice card's model state and stop
    VoiceSettings *voice = nullptr; // the voice card's choices, saved on close
    WeChatAnalysisSource *weChat = nullptr; // the WeChat window card
    // Makes the account page at the top of the connections section.
    std::function<QWidget *(QWidget *parent)> makeAccountPage;
    // Asks for the folder agent runs may read and stores it in the preferences.
    std::function<void()> chooseAgentWorkspace;
    QString dataFolder; // the folder the workspace is kept in, as the data section shows it
};

// The settings window: the section list beside a header (title, subtitle, "完成") over the
// scrolling content of the chosen section, and the two confirmations of the data section. A
// window-modal dialog of 760 x 540; the divider between the list and the rest may be dragged. It
// keeps no product state: the section is the window state's (the owner feeds it in with
// showSection() and writes back what sectionChosen() tells), and every value comes from the chat
// controller. Closing it by any way saves the memory basket and the voice choices, once.
class SettingsView : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize fixedSize{760, 540};

    SettingsView(ChatController *controller, SettingsViewParts parts, SettingsSection section,
                 QWidget *parent = nullptr);
    ~SettingsView() override;

    SettingsSection section() const { return m_section; }
    // Switches list, header and content together; only that section's content is built.
    void showSection(SettingsSection section);
    QWidget *content() const { return m_content; }
    QPushButton *doneButton() const { return m_done; }

    static QString subtitle(SettingsSection section);

signals:
    // The user (or a section's shortcut) chose a section; the view shows it already.
    void sectionChosen(SettingsSection section);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void chooseSection(SettingsSection section);
    void rebuildContent();
    QWidget *makeContent(SettingsSection section, QWidget *parent);
    void refreshClearAllConfirmation();
    void refreshImportConfirmation();
    void saveOnClose();

    ChatController *m_controller;
    SettingsViewParts m_parts;
    SettingsSection m_section;
    QListWidget *m_list;
    QLabel *m_title;
    QLabel *m_subtitle;
    QPushButton *m_done;
    QScrollArea *m_scroll;
    QWidget *m_content = nullptr;
    QPointer<QMessageBox> m_clearAllBox;
    QPointer<QMessageBox> m_importBox;
    bool m_savedSinceShown = true;
};

} // namespace nimbra
