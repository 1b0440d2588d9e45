#pragma once

#include "settings/SettingsSection.h"

#include <QWidget>

#include <functional>

class QLabel;
class QMimeData;

namespace nimbra {

class AccessibilitySettings;
class ChatController;
class ComposerControlsRow;
class ComposerDropPanel;
class ErrorRecoveryBanner;
class MessageEditor;
class PendingAttachmentsBar;

// The band at the bottom of the chat pane where the next prompt is written: the error banner
// while there is an error, the pending attachments while there are some, the glass panel with the
// editor (and its placeholder) over the controls row, and the disclaimer. It holds nothing of its
// own: everything shown comes from the chat controller's parts and every action is one call to
// them. The glass panel takes files dropped on it: only a local regular file, only in the
// assistant mode and while no answer runs, attached as a picture after the drop has returned.
// Its content keeps to a centred column at most 760 px wide.
class ComposerPanel : public QWidget {
    Q_OBJECT
public:
    // `voiceCall` starts the voice call (the voice-call button).
    ComposerPanel(ChatController &controller, AccessibilitySettings &accessibility,
                  std::function<void()> voiceCall, QWidget *parent = nullptr);

    // Whether the draft and attachments may be sent now (the send key and the send button).
    bool canSend() const;
    // The drop rule; true when the first local file is taken (attached on the next turn of the
    // event loop).
    bool acceptDroppedItems(const QMimeData *data);

signals:
    // The camera button: the window shows the camera.
    void cameraRequested();
    // The banner's "检查能力": the window shows the settings at `section`.
    void settingsRequested(SettingsSection section);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshEditor();
    void refreshDraft();
    void refreshBanner();
    void refreshAttachments();
    void refreshEditorHeight();
    int editorMinimumHeightNow() const;
    int editorMaximumHeightNow() const;
    qreal textScale() const;
    void submit();

    ChatController &m_controller;
    AccessibilitySettings &m_accessibility;
    ErrorRecoveryBanner *m_banner;
    PendingAttachmentsBar *m_attachments;
    ComposerDropPanel *m_panel;
    MessageEditor *m_editor;
    QLabel *m_placeholder;
    ComposerControlsRow *m_controls;
};

} // namespace nimbra
