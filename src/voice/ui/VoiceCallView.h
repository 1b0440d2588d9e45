#pragma once

#include "voice/ui/VoiceCallOrb.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QLabel;

namespace nimbra {

class GlassButton;
class GlassPanel;
class VoiceCallController;

// What the call sheet asks of its owner (the chat controller). Each may be left empty.
struct VoiceCallSheetActions {
    std::function<void()> beginVoiceCall; // the sheet is shown
    std::function<void()> endVoiceCall; // "结束", and the sheet going away
    std::function<void()> interruptVoiceCallResponse; // the orb pressed while the answer plays
};

// The voice call sheet: a header with "结束", the orb, the status line, the last exchange and the
// mute control. It keeps no state of its own: everything it shows comes from the voice call
// controller, and everything it does goes to the owner's actions or to toggleMute().
//
// Showing it begins a call (the owner ignores that while one runs); removing it, however that
// happens, ends the call. After "结束" ending therefore runs twice, the second time to no effect.
class VoiceCallView : public QDialog {
    Q_OBJECT
public:
    VoiceCallView(VoiceCallController *voice, VoiceCallSheetActions actions,
                  QWidget *parent = nullptr, VoiceCallOrb::Clock clock = {});

    static constexpr int minimumWidth = 560;
    static constexpr int minimumHeight = 520;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *makeTranscriptRow(const QString &label, QLabel **body);
    void refreshStatus();
    void refreshTranscripts();
    void refreshMute();
    void refreshHint();

    QPointer<VoiceCallController> m_voice;
    VoiceCallSheetActions m_actions;
    VoiceCallOrb *m_orb;
    QLabel *m_status;
    QWidget *m_userRow;
    QLabel *m_userText;
    QWidget *m_assistantRow;
    QLabel *m_assistantText;
    GlassButton *m_mute;
    QLabel *m_hint;
};

} // namespace nimbra
