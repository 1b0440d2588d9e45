/*
 * Connects speech to the chat: it reads replies aloud, keeps the voice settings and runs the voice
 * call. In a call an utterance goes through the composer's draft into Generation::send(), the
 * completed answer is spoken, and the end of playback hands the turn back to the call. Each path
 * that yields nothing to speak must also hand the turn back, or the call waits forever.
 * m_utteranceSettled tells sendUtterance() that an answer already ended while send() was still
 * running.
 */
#include "chat/VoiceChat.h"

#include "chat/ChatController.h"
#include "chat/Composer.h"
#include "chat/ConversationListModel.h"
#include "chat/Generation.h"
#include "platform/Notify.h"
#include "platform/RawEnum.h"
#include "platform/UserDefaults.h"
#include "voice/LocalSpeechController.h"
#include "voice/VoiceCallController.h"

#include <QPointer>

namespace nimbra {

namespace {

const QString speechProjectMissing = QStringLiteral("应用缺少项目路径，无法运行本地语音。");
const QString downloadProjectMissing = QStringLiteral("应用缺少项目路径，无法下载本地语音。");
const QString callModelMissing = QStringLiteral("请先在设置 → 回答中下载语音模型。");

// The speech services as given, completed with what the chat already has.
LocalSpeechServices speechServices(const ChatServices &services)
{
    // Works on a copy: only what is unset is filled in, and a project root or job pool given for
    // speech is kept.
    LocalSpeechServices speech = services.speech;
    if (!speech.projectRoot)
        speech.projectRoot = services.projectRoot;
    if (!speech.jobs)
        speech.jobs = services.jobs;
    return speech;
}

} // namespace

// Composer, conversations and generation are held by reference and must outlive this object. The
// two controllers are its children.
VoiceChat::VoiceChat(std::shared_ptr<const ChatServices> services, Composer &composer,
                     ConversationListModel &conversations, Generation &generation, QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_composer(composer),
      m_conversations(conversations),
      m_generation(generation)
{
    // Read once, as the window is made: nobody observes these yet.
    if (UserDefaults *defaults = m_services->defaults) {
        const QVariant voice = defaults->value(selectedVoiceKey);
        // A value of another type, or a name that matches no preset, leaves the member's default
        // in place.
        if (voice.typeId() == QMetaType::QString) {
            if (const auto preset = fromRaw<LocalVoicePreset>(voice.toString()))
                m_selectedVoice = *preset;
        }
        const QVariant speed = defaults->value(speechSpeedKey);
        if (speed.typeId() == QMetaType::QString) {
            if (const auto preset = fromRaw<SpeechRatePreset>(speed.toString()))
                m_selectedVoiceSpeed = *preset;
        }
        m_autoReadResponses = defaults->boolean(autoReadKey);
    }

    m_speech = new LocalSpeechController(speechServices(*m_services), this);
    m_call = new VoiceCallController(m_services->voiceCall, this);
    connect(m_call, &VoiceCallController::isActiveChanged, this,
            &VoiceChat::isVoiceCallActiveChanged);
    // Both outcomes of an answer are needed: with the first alone, a failed answer would leave the
    // call waiting.
    connect(&m_generation, &Generation::answerCompleted, this, &VoiceChat::answerArrived);
    connect(&m_generation, &Generation::answerEndedWithoutReply, this,
            &VoiceChat::answerEndedWithoutReply);
}

// As children, the controllers are deleted in the QObject destructor, when this class's own
// members are already gone.
VoiceChat::~VoiceChat()
{
    // The speech controller may outlive the call controller by a moment: nothing of this object
    // may be called back meanwhile.
    m_speech->setOnPlaybackFinished({});
    m_call->setOnUtterance({});
    m_call->setOnInterruption({});
}

void VoiceChat::setSelectedVoice(LocalVoicePreset value)
{
    assignAndNotify(this, m_selectedVoice, value, &VoiceChat::selectedVoiceChanged);
}

void VoiceChat::setSelectedVoiceSpeed(SpeechRatePreset value)
{
    assignAndNotify(this, m_selectedVoiceSpeed, value, &VoiceChat::selectedVoiceSpeedChanged);
}

void VoiceChat::setAutoReadResponses(bool value)
{
    assignAndNotify(this, m_autoReadResponses, value, &VoiceChat::autoReadResponsesChanged);
}

bool VoiceChat::isVoiceCallActive() const
{
    return m_call->isActive();
}

// The setters change the running state only; a choice lasts beyond it once this has been called.
// The raw values written here are what the constructor reads back.
void VoiceChat::saveVoiceSettings()
{
    UserDefaults *defaults = m_services->defaults;
    if (!defaults)
        return;
    defaults->setValue(selectedVoiceKey, toRaw(m_selectedVoice));
    defaults->setValue(speechSpeedKey, toRaw(m_selectedVoiceSpeed));
    defaults->setValue(autoReadKey, m_autoReadResponses);
}

// Speech has no error text of its own: the message takes the place of the answer's, and the next
// message sent clears it.
void VoiceChat::showError(const QString &message)
{
    m_generation.setErrorMessage(message);
}

// Reading aloud

void VoiceChat::toggleSpeech(const WorkspaceMessage &message)
{
    // Asking for the message being read stops it; asking for another one starts that one.
    if (m_speech->activeMessageID() == message.id) {
        m_speech->stop();
        return;
    }
    readAloud(message);
}

void VoiceChat::readAloud(const WorkspaceMessage &message)
{
    const std::optional<QString> root = m_services->projectRoot();
    if (!root) {
        showError(speechProjectMissing);
        return;
    }
    // Voice and speed are passed as they are now, so a later change applies from the next reading.
    m_speech->speak(message.id, message.text, m_selectedVoice, m_selectedVoiceSpeed, *root);
}

void VoiceChat::previewSelectedVoice()
{
    // The fresh id matches no message being read, so toggleSpeech() starts a reading here rather
    // than stopping one.
    toggleSpeech(WorkspaceMessage{.id = codec::newUuid(),
                                  .role = WorkspaceMessage::Role::assistant,
                                  .text = previewText,
                                  .createdAt = codec::now()});
}

void VoiceChat::downloadVoiceModel()
{
    const std::optional<QString> root = m_services->projectRoot();
    if (!root) {
        showError(downloadProjectMissing);
        return;
    }
    m_speech->downloadModel(*root);
}

// The voice call

void VoiceChat::beginVoiceCall()
{
    if (m_call->isActive())
        return;
    // The model may have been downloaded since the last look, so the state is refreshed before it
    // is asked for.
    m_speech->refreshModelState();
    if (!m_speech->isModelDownloaded()) {
        m_call->showUnavailable(callModelMissing);
        return;
    }
    // The callbacks hold a guarded pointer, which turns null when this object is deleted; they
    // then do nothing.
    const QPointer<VoiceChat> guard(this);
    m_call->setOnUtterance([guard](const QString &text) {
        if (guard)
            guard->sendUtterance(text);
    });
    m_call->setOnInterruption([guard] {
        if (guard)
            guard->m_speech->stop();
    });
    // Closes the loop of the call: when a reply has been spoken, the call listens again.
    m_speech->setOnPlaybackFinished([guard] {
        if (guard)
            guard->m_call->resumeAfterResponse();
    });
    // Started last, so that the first utterance already finds its callback.
    m_call->start();
}

// The callbacks go before the speech is stopped: a playback end reported by that stop must not
// resume the call just ended.
void VoiceChat::endVoiceCall()
{
    m_call->end();
    m_call->setOnUtterance({});
    m_call->setOnInterruption({});
    m_speech->setOnPlaybackFinished({});
    m_speech->stop();
    emit voiceCallEnded();
}

void VoiceChat::interruptVoiceCallResponse()
{
    // Outside the speaking phase there is no reply to cut off.
    if (m_call->phase() != VoiceCallPhase::speaking())
        return;
    m_speech->stop();
    m_call->interruptAndListen();
}

void VoiceChat::sendUtterance(const QString &text)
{
    // Taken before send(): if an answer was already running, isGenerating() is true afterwards as
    // well and says nothing about this utterance.
    const bool wasGenerating = m_generation.isGenerating();
    // Reset before send(), because the answer's signals may arrive while send() is still running.
    m_utteranceSettled = false;
    // Replaces the draft, so a spoken message takes the composer's mode and pending attachments
    // like a typed one.
    m_composer.setDraft(text);
    m_generation.send();
    // Refused (an answer runs, nothing to send), taken by another part of the program, or ended
    // already: the call would otherwise wait for an answer that never comes.
    const bool answering = !wasGenerating && m_generation.isGenerating();
    // An utterance spoken while an answer runs gives answering = false and nothing settled, so the
    // call resumes. If an answer handler ran during send(), it has already passed the turn on, and
    // resuming again would cut across it.
    if (!answering && !m_utteranceSettled)
        m_call->resumeAfterResponse();
}

// During a call the reply is spoken whichever conversation it belongs to. Outside one, it is read
// only with automatic reading on and its conversation selected.
void VoiceChat::answerArrived(const WorkspaceMessage &reply, const QUuid &conversationID)
{
    m_utteranceSettled = true;
    if (m_call->isActive()) {
        // A picture is not read aloud.
        if (reply.attachmentIsImage.value_or(false)) {
            m_call->resumeAfterResponse();
            return;
        }
        const std::optional<QString> root = m_services->projectRoot();
        if (!root) {
            // Nothing can be spoken without a project, so no playback end would come; the turn is
            // handed back here instead.
            showError(speechProjectMissing);
            m_call->resumeAfterResponse();
            return;
        }
        m_call->setAssistantTranscript(reply.text);
        // Marked before playback starts, so that interruptVoiceCallResponse() finds the speaking
        // phase from the first word on.
        m_call->markSpeaking();
        m_speech->speak(reply.id, reply.text, m_selectedVoice, m_selectedVoiceSpeed, *root);
        return;
    }
    if (m_autoReadResponses && conversationID == m_conversations.selectedConversationID())
        readAloud(reply);
}

// Also runs for typed messages; with no call active only the flag changes.
void VoiceChat::answerEndedWithoutReply()
{
    m_utteranceSettled = true;
    if (m_call->isActive())
        m_call->resumeAfterResponse();
}

} // namespace nimbra
