#pragma once

#include <QWidget>

#include <QList>

#include <functional>

class QActionGroup;
class QLabel;
class QMenu;

namespace nimbra {

class AccessibilitySettings;
class CapsuleMenuButton;
class ChatController;
class ComputerAssistantButton;
class ElidedLabel;
class EnhancementButton;
class IconButton;

// The bottom line of the composer: camera, photo, document and voice-call buttons, the computer
// assistant's switch, the answer-mode and Skills menus, web search and deep thinking, the mode's
// download hint, the remaining-characters counter near the limit, and send (or stop while an
// answer runs). It follows the chat controller's composer and generation state; each control is
// one call to them. While an answer runs everything but stop is disabled.
class ComposerControlsRow : public QWidget {
    Q_OBJECT
public:
    // `voiceCall` starts the voice call.
    ComposerControlsRow(ChatController &controller, AccessibilitySettings &accessibility,
                        std::function<void()> voiceCall, QWidget *parent = nullptr);

    // One line while everything fits; narrower, the controls go on to more lines at their own
    // size, and the hint is cut with "…" first. The height asked for is that of the lines at the
    // row's present width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The camera button asks the window to show the camera.
    void cameraRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Lays the controls out at `width` (when `place`); the height they take.
    int arrange(int width, bool place) const;
    void refresh();
    void refreshCounter();
    void refreshSend();
    void refreshHintColor();

    ChatController &m_controller;
    std::function<void()> m_voiceCall;
    IconButton *m_camera;
    IconButton *m_photo;
    IconButton *m_document;
    IconButton *m_voice;
    ComputerAssistantButton *m_assistant;
    CapsuleMenuButton *m_mode;
    QMenu *m_modeMenu;
    CapsuleMenuButton *m_skills;
    QMenu *m_skillsMenu;
    QActionGroup *m_skillGroup;
    EnhancementButton *m_webSearch;
    EnhancementButton *m_deepThinking;
    ElidedLabel *m_hint;
    QLabel *m_counter;
    IconButton *m_send;
    IconButton *m_stop;
    // Camera to deep thinking, in their order.
    QList<QWidget *> m_controls;
    int m_arrangedHeight = 0;
};

} // namespace nimbra
