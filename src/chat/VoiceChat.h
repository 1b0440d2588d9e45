#pragma once

#include "storage/WorkspaceTypes.h"
#include "voice/VoicePresets.h"

#include <QObject>
#include <QString>

#include <memory>

namespace nimbra {

struct ChatServices;
class Composer;
class ConversationListModel;
class Generation;
class LocalSpeechController;
class VoiceCallController;

// The chat's voice: reading answers aloud with the chosen voice and speed (by hand, as a sample,
// and by itself when a new answer arrives), and the hands-free voice call, which sends each
// utterance as a message and reads the answer aloud before it listens again. It joins the window's
// speech controller and voice call controller, which never call each other.
//
// The voice, the speed and the automatic reading are user defaults: read once when the window is
// made, written together by saveVoiceSettings() when the settings close.
class VoiceChat : public QObject {
    Q_OBJECT
    Q_PROPERTY(LocalVoicePreset selectedVoice READ selectedVoice WRITE setSelectedVoice NOTIFY
                       selectedVoiceChanged)
    Q_PROPERTY(SpeechRatePreset selectedVoiceSpeed READ selectedVoiceSpeed WRITE
                       setSelectedVoiceSpeed NOTIFY selectedVoiceSpeedChanged)
    Q_PROPERTY(bool autoReadResponses READ autoReadResponses WRITE setAutoReadResponses NOTIFY
                       autoReadResponsesChanged)
    Q_PROPERTY(bool isVoiceCallActive READ isVoiceCallActive NOTIFY isVoiceCallActiveChanged)

public:
    static inline const QString selectedVoiceKey = QStringLiteral("NimbraSelectedVoice");
    static inline const QString speechSpeedKey = QStringLiteral("NimbraSpeechSpeed");
    static inline const QString autoReadKey = QStringLiteral("NimbraAutoReadResponses");
    // What "试听当前语音" reads.
    static inline const QString previewText
            = QStringLiteral("你好，我是 Nimbra。这是当前选择的本地语音。");

    // Makes the window's speech controller (which starts its worker at once when the model and a
    // runtime project are there) and voice call controller from the services' voice parts.
    VoiceChat(std::shared_ptr<const ChatServices> services, Composer &composer,
              ConversationListModel &conversations, Generation &generation,
              QObject *parent = nullptr);
    ~VoiceChat() override;

    // Read by the message rows' read-aloud buttons and the settings' voice card; the card's "停止"
    // calls the speech controller's stop() itself.
    LocalSpeechController &speechController() const { return *m_speech; }
    // Observed by the voice call sheet.
    VoiceCallController &voiceCallController() const { return *m_call; }

    LocalVoicePreset selectedVoice() const { return m_selectedVoice; }
    void setSelectedVoice(LocalVoicePreset value);
    SpeechRatePreset selectedVoiceSpeed() const { return m_selectedVoiceSpeed; }
    void setSelectedVoiceSpeed(SpeechRatePreset value);
    bool autoReadResponses() const { return m_autoReadResponses; }
    void setAutoReadResponses(bool value);
    bool isVoiceCallActive() const;

    // Reading aloud: a message being read stops; any other is read with the current voice and
    // speed.
    void toggleSpeech(const WorkspaceMessage &message);
    // Reads a sample sentence with the current voice and speed.
    void previewSelectedVoice();
    // Installs the voice packages and downloads the speech model in the background.
    void downloadVoiceModel();
    // Writes the voice, the speed and the automatic reading to the user defaults.
    void saveVoiceSettings();

    // The voice call. Showing the call sheet begins a call (nothing while one runs); the sheet's
    // "结束" and its removal end it; a tap on the orb while the answer is read cuts the answer off.
    void beginVoiceCall();
    void endVoiceCall();
    void interruptVoiceCallResponse();

signals:
    void selectedVoiceChanged();
    void selectedVoiceSpeedChanged();
    void autoReadResponsesChanged();
    void isVoiceCallActiveChanged();
    // The call ended: the window takes its sheet away.
    void voiceCallEnded();

private:
    void readAloud(const WorkspaceMessage &message);
    void sendUtterance(const QString &text);
    void answerArrived(const WorkspaceMessage &reply, const QUuid &conversationID);
    void answerEndedWithoutReply();
    void showError(const QString &message);

    std::shared_ptr<const ChatServices> m_services;
    Composer &m_composer;
    ConversationListModel &m_conversations;
    Generation &m_generation;
    LocalSpeechController *m_speech = nullptr;
    VoiceCallController *m_call = nullptr;

    LocalVoicePreset m_selectedVoice = LocalVoicePreset::xiaoxiao;
    SpeechRatePreset m_selectedVoiceSpeed = SpeechRatePreset::natural;
    bool m_autoReadResponses = false;
    // Set when the answer to the utterance being sent has ended one way or another.
    bool m_utteranceSettled = false;
};

} // namespace nimbra
