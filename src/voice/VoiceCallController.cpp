/*
 * Runs the listening loop of a call around one recognition session at a time. start() passes two
 * permission checks and reaches beginListening, which connects the microphone tap to a recognition
 * task. Results come back to handleRecognition, which updates the transcript and arms a silence
 * timer; commitTranscript then stops the microphone and hands the text to the owner. The owner
 * reports the answer through markSpeaking and resumeAfterResponse, and the latter listens again.
 * Late events are outdated rather than cancelled: results carry a session ID and timers a
 * generation number, and both are compared on arrival.
 */
#include "voice/VoiceCallController.h"

#include "platform/JobPool.h"
#include "platform/Notify.h"
#include "platform/Text.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QPointer>
#include <QSet>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcVoiceCall, "com.orsk.nimbra.VoiceCall")

namespace nimbra {

namespace {

const QString recognitionUnavailableText = QStringLiteral("当前语音识别暂时不可用。");
const QString noChineseModelText = QStringLiteral("这台电脑上没有安装中文语音识别模型。");
const QString noMicrophoneText = QStringLiteral("没有检测到可用的麦克风输入。");
const QString microphoneFailedText = QStringLiteral("麦克风启动失败，请检查系统权限。");

// Scales an RMS amplitude to the 0 to 1 meter: 1/18, about 0.056, already shows as full level.
constexpr double levelGain = 18;
// Share of the previous level kept per buffer; the other 0.28 comes from the new one, so the meter
// glides instead of flickering.
constexpr double levelKeep = 0.72;
// Share of the distinct heard characters that must also occur in the answer: 2 of 3 (0.667)
// passes, 3 of 5 (0.6) does not.
constexpr double echoOverlapShare = 0.65;
constexpr qsizetype echoMinimumCharacters = 2;

// Splits text into user-perceived characters, so that a base letter with its combining mark counts
// once in the echo comparison. Empty text gives an empty list, because the finder reports -1 at
// once.
QStringList graphemes(const QString &text)
{
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end > start)
            result.append(text.sliced(start, end - start));
        start = end;
    }
    return result;
}

} // namespace

// The application object is the timer's context, so the work runs on its thread. The timer is not
// tied to the controller's lifetime, which is why the callers guard their work with a QPointer.
void MainLoopScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> work)
{
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
}

// Fills in defaults for permissions, scheduler and languages, so later code calls these without a
// check. The recogniser and the audio input may stay null; beginListening turns their absence into
// an `unavailable` phase.
VoiceCallController::VoiceCallController(VoiceCallServices services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
    if (!m_services.permissions)
        m_services.permissions = std::make_shared<GrantedVoicePermissions>();
    if (!m_services.scheduler)
        m_services.scheduler = std::make_shared<MainLoopScheduler>();
    if (!m_services.preferredLanguages)
        m_services.preferredLanguages = [] { return QLocale::system().uiLanguages(); };
}

VoiceCallController::~VoiceCallController()
{
    // Shuts down without stopRecognition, whose setInputLevel could emit a signal during
    // destruction. The audio input is shared and may outlive this object, so the tap, which
    // captures `this` and the raw task pointer, has to go before the members do.
    m_activeRecognitionSessionID.reset();
    if (m_services.audioInput) {
        m_services.audioInput->stop();
        m_services.audioInput->removeTap();
    }
    if (m_task)
        m_task->cancel();
}

QString VoiceCallController::statusText() const
{
    switch (m_phase.kind) {
    case VoiceCallPhase::Kind::idle: return QStringLiteral("轻点开始，与 Nimbra 实时对话");
    case VoiceCallPhase::Kind::listening:
        return m_transcript.isEmpty() ? QStringLiteral("请说话") : m_transcript;
    case VoiceCallPhase::Kind::thinking: return QStringLiteral("正在思考");
    case VoiceCallPhase::Kind::speaking: return QStringLiteral("正在回答 · 你可以直接打断");
    case VoiceCallPhase::Kind::unavailable: return m_phase.message;
    }
    return {};
}

// Lifecycle

void VoiceCallController::start()
{
    // The active flag must be set before the permission checks, since beginListening refuses to
    // run without it. The phase shows `listening` straight away, even while a permission prompt is
    // still open.
    setShouldRemainActive(true);
    setIsMuted(false);
    setPhase(VoiceCallPhase::listening());
    qCInfo(lcVoiceCall, "Voice call starting");
    requestPermissionsAndListen();
}

// Speech permission comes first and leads on to the microphone check, so the user is never asked
// for both at once. A status already decided is acted on immediately; an undecided one continues
// in the callback.
void VoiceCallController::requestPermissionsAndListen()
{
    qCInfo(lcVoiceCall, "Requesting speech and microphone access");
    const SpeechAuthorization status = m_services.permissions->speechStatus();
    qCInfo(lcVoiceCall, "Speech permission status: %ld", long(status));
    switch (status) {
    case SpeechAuthorization::authorized: requestMicrophoneAndListen(); return;
    case SpeechAuthorization::notDetermined: {
        // Created here, on the main thread, because the answer may arrive on another one; post
        // brings it back before any member is touched.
        const Relay relay(this);
        m_services.permissions->requestSpeech([this, relay](SpeechAuthorization answer) {
            relay.post([this, answer] {
                if (answer == SpeechAuthorization::authorized) {
                    requestMicrophoneAndListen();
                    return;
                }
                qCCritical(lcVoiceCall, "Speech permission unavailable: %ld", long(answer));
                setPhase(VoiceCallPhase::unavailable(
                        QStringLiteral("请在系统设置中允许语音识别。")));
            });
        });
        return;
    }
    case SpeechAuthorization::denied:
    case SpeechAuthorization::restricted:
        setPhase(VoiceCallPhase::unavailable(
                QStringLiteral("请在系统设置中允许 Nimbra 使用语音识别。")));
        return;
    }
}

// Second gate, reached once speech is authorised. If the call ends while the prompt is open, a
// later grant has no effect, because beginListening checks the active flag again.
void VoiceCallController::requestMicrophoneAndListen()
{
    const MicrophoneAuthorization status = m_services.permissions->microphoneStatus();
    qCInfo(lcVoiceCall, "Microphone permission status: %ld", long(status));
    switch (status) {
    case MicrophoneAuthorization::authorized: beginListening(); return;
    case MicrophoneAuthorization::notDetermined: {
        const Relay relay(this);
        m_services.permissions->requestMicrophone([this, relay](bool granted) {
            relay.post([this, granted] {
                if (granted) {
                    beginListening();
                    return;
                }
                qCCritical(lcVoiceCall, "Microphone permission denied");
                setPhase(VoiceCallPhase::unavailable(
                        QStringLiteral("请在系统设置中允许麦克风访问。")));
            });
        });
        return;
    }
    case MicrophoneAuthorization::restricted:
    case MicrophoneAuthorization::denied:
        setPhase(VoiceCallPhase::unavailable(
                QStringLiteral("请在系统设置中允许 Nimbra 使用麦克风。")));
        return;
    }
}

void VoiceCallController::end()
{
    // Cleared first, so that anything reacting to the signals below already sees an inactive call
    // and beginListening refuses to reopen the microphone.
    setShouldRemainActive(false);
    stopRecognition();
    setPhase(VoiceCallPhase::idle());
    setTranscript(QString());
    if (!m_assistantTranscript.isEmpty()) {
        m_assistantTranscript.clear();
        emit assistantTranscriptChanged();
    }
    setIsMuted(false);
    m_isAssistantAudioActive = false;
    setInputLevel(0);
    // Outdates a restart still waiting in the scheduler; stopRecognition moves on the silence
    // generation only.
    ++m_restartGeneration;
    qCInfo(lcVoiceCall, "Voice call ended");
}

// Tears down the current session and may be called when none exists. It leaves phase and
// transcript to the caller and does not touch the restart generation, so a caller that wants no
// restart must see to that itself.
void VoiceCallController::stopRecognition()
{
    // Results still on their way find another session and are dropped.
    m_activeRecognitionSessionID.reset();
    // A silence commit armed by this session must not fire after it.
    ++m_silenceGeneration;
    if (AudioInput *input = m_services.audioInput.get()) {
        if (input->isRunning())
            input->stop();
        // The tap holds a raw pointer to the task, so it is removed before the task is destroyed
        // below.
        input->removeTap();
    }
    // Moved out first, so m_task is already null if endAudio or cancel leads back here. A final
    // result prompted by endAudio is dropped, since the session ID is already cleared.
    if (std::unique_ptr<SpeechRecognitionTask> task = std::move(m_task)) {
        task->endAudio();
        task->cancel();
    }
    setInputLevel(0);
}

void VoiceCallController::markThinking()
{
    setPhase(VoiceCallPhase::thinking());
    stopRecognition();
}

// The phase changes before the transcript is cleared, so the status goes straight to the speaking
// text without a passing "请说话".
void VoiceCallController::markSpeaking()
{
    m_isAssistantAudioActive = true;
    setPhase(VoiceCallPhase::speaking());
    setTranscript(QString());
    stopRecognition();
}

// The tap route for interrupting an answer; outside `speaking` it does nothing. Unlike an
// interruption by voice, it does not call m_onInterruption, so the caller has to stop the audio
// itself.
void VoiceCallController::interruptAndListen()
{
    if (!m_shouldRemainActive || m_phase != VoiceCallPhase::speaking())
        return;
    m_isAssistantAudioActive = false;
    setTranscript(QString());
    setPhase(VoiceCallPhase::listening());
    beginListening();
}

void VoiceCallController::setAssistantTranscript(const QString &text)
{
    assignAndNotify(this, m_assistantTranscript, text,
                    &VoiceCallController::assistantTranscriptChanged);
}

void VoiceCallController::resumeAfterResponse()
{
    if (!m_shouldRemainActive)
        return;
    m_isAssistantAudioActive = false;
    // Cleared before the phase becomes `listening`, as that phase shows the transcript as its
    // status and would otherwise flash the previous utterance.
    setTranscript(QString());
    setPhase(VoiceCallPhase::listening());
    beginListening();
}

// Leaves the call active, so a later resumeAfterResponse can still return to listening.
void VoiceCallController::showUnavailable(const QString &message)
{
    stopRecognition();
    setPhase(VoiceCallPhase::unavailable(message));
}

// Muting stops the session but keeps the call active; a restart still pending then finds m_isMuted
// set and does nothing. Unmuting outside a call only flips the flag.
void VoiceCallController::toggleMute()
{
    setIsMuted(!m_isMuted);
    if (m_isMuted) {
        stopRecognition();
        setPhase(VoiceCallPhase::idle());
        setTranscript(QString());
        return;
    }
    if (m_shouldRemainActive)
        beginListening();
}

// Listening

QString VoiceCallController::recognitionLocale(const QStringList &preferredLanguages)
{
    // Only the first preference counts. Regional variants fold into one locale per language:
    // "zh-Hant-TW" gives "zh-CN" and "en-GB" gives "en-US", while "fr-FR" passes through
    // unchanged.
    if (preferredLanguages.isEmpty())
        return QStringLiteral("zh-CN");
    const QString first = preferredLanguages.first();
    const QString lower = first.toLower();
    if (lower.startsWith(u"zh"))
        return QStringLiteral("zh-CN");
    if (lower.startsWith(u"en"))
        return QStringLiteral("en-US");
    if (lower.startsWith(u"ja"))
        return QStringLiteral("ja-JP");
    if (lower.startsWith(u"ko"))
        return QStringLiteral("ko-KR");
    return first;
}

// Opens a new session and microphone feed, or sets an `unavailable` phase that says why it could
// not. `preserving` is the phase to show once audio runs; without it the phase becomes
// `listening`.
void VoiceCallController::beginListening(std::optional<VoiceCallPhase> preserving)
{
    AudioInput *input = m_services.audioInput.get();
    // A running input means a session is already being fed, so callers that want a fresh one must
    // call stopRecognition first, as scheduleRestart does.
    if (!m_shouldRemainActive || m_isMuted || (input && input->isRunning()))
        return;
    // This start replaces any restart still waiting, which would otherwise open a second session
    // later.
    ++m_restartGeneration;
    stopRecognition();
    const QString locale = recognitionLocale(m_services.preferredLanguages());
    SpeechRecognizer *recognizer = m_services.recognizer.get();
    if (!recognizer || !recognizer->isAvailable(locale)) {
        const bool noChineseModel
                = locale == u"zh-CN" && recognizer && recognizer->lacksModel(locale);
        setPhase(VoiceCallPhase::unavailable(noChineseModel ? noChineseModelText
                                                            : recognitionUnavailableText));
        return;
    }
    const QUuid session = QUuid::createUuid();
    // Set before the recogniser starts, so that a result delivered during start is not rejected as
    // expired.
    m_activeRecognitionSessionID = session;
    const AudioInput::Format format = input ? input->inputFormat() : AudioInput::Format{};
    // A missing input leaves the default format with rate 0 and ends here too, so `input` is known
    // to be non-null below. The negated comparison also rejects a not-a-number rate.
    if (!(format.sampleRate > 0) || format.channelCount < 1) {
        setPhase(VoiceCallPhase::unavailable(noMicrophoneText));
        return;
    }
    // The handler belongs to the recogniser's side and may be called after this object is gone.
    const QPointer<VoiceCallController> guard(this);
    m_task = recognizer->start(locale, format.sampleRate,
                               [guard, session](std::optional<SpeechRecognizer::Result> result,
                                                std::optional<QString> error) {
                                   if (guard)
                                       guard->handleRecognition(session, result, error);
                               });
    if (!m_task) {
        setPhase(VoiceCallPhase::unavailable(recognitionUnavailableText));
        return;
    }
    input->removeTap();
    SpeechRecognitionTask *task = m_task.get();
    // The raw task pointer stays valid because stopRecognition and the destructor remove the tap
    // before the task goes. Installing it before start lets the first buffer reach the recogniser.
    input->installTap([this, task](const float *samples, qsizetype frames) {
        task->append(samples, frames);
        meter(samples, frames);
    });
    if (auto started = input->start(); !started) {
        qCCritical(lcVoiceCall, "Audio engine failed: %s", qUtf8Printable(started.error()));
        stopRecognition();
        setPhase(VoiceCallPhase::unavailable(microphoneFailedText));
        return;
    }
    setPhase(preserving.value_or(VoiceCallPhase::listening()));
    qCInfo(lcVoiceCall, "Speech recognition is listening");
}

// Turns one buffer into a smoothed level. A steady RMS of 0.02 scales to 0.36; starting from 0,
// the level becomes 0.36 * 0.28 = 0.101 and after the next buffer 0.101 * 0.72 + 0.101 = 0.173.
void VoiceCallController::meter(const float *samples, qsizetype frames)
{
    if (!samples || frames <= 0)
        return;
    float sum = 0;
    for (qsizetype i = 0; i < frames; ++i)
        sum += samples[i] * samples[i];
    const float rms = std::sqrt(sum / float(frames));
    double level = double(rms) * levelGain;
    // Not-a-number (a broken buffer) counts as silence.
    level = std::isnan(level) ? 0 : std::clamp(level, 0.0, 1.0);
    // Each level builds on the last, so a single not-a-number value let through here would stay in
    // the meter for good.
    setInputLevel(m_inputLevel * levelKeep + level * (1 - levelKeep));
}

// Handles a session's results and errors: echo is discarded, real speech interrupts the answer and
// arms the commit, a final result commits at once, and an error leads to a restart.
void VoiceCallController::handleRecognition(const QUuid &session,
                                            const std::optional<SpeechRecognizer::Result> &result,
                                            const std::optional<QString> &error)
{
    // An empty ID differs from every session, so after stopRecognition nothing gets past this
    // line.
    if (m_activeRecognitionSessionID != session) {
        qCDebug(lcVoiceCall, "Ignoring a result from an expired recognition session");
        return;
    }
    if (result) {
        const QString &text = result->text;
        if (m_isAssistantAudioActive && isLikelyPlaybackEcho(text, m_assistantTranscript)) {
            setTranscript(QString());
            // A final result ends the session, so listening has to be reopened while the answer
            // goes on; the phase stays `speaking` because the user has said nothing.
            if (result->isFinal)
                scheduleRestart(echoRestartDelay, VoiceCallPhase::speaking());
            return;
        }
        setTranscript(text);
        // Text that is not echo, heard during the answer, is the user speaking. The flag is
        // cleared first, so later results of this session skip the echo test and the owner is told
        // once.
        if (!text.isEmpty() && m_isAssistantAudioActive) {
            m_isAssistantAudioActive = false;
            setPhase(VoiceCallPhase::listening());
            if (m_onInterruption)
                m_onInterruption();
        }
        if (!text.isEmpty())
            scheduleSilenceCommit();
        // Needs no wait for silence. The commit stops recognition, which also outdates the timer
        // armed just above.
        if (result->isFinal)
            commitTranscript();
        return;
    }
    if (!error || !m_shouldRemainActive || m_isMuted)
        return;
    // The session has ended: restart it in whatever phase the call shows, so that a call never
    // shows it listens while nothing is recognised.
    qCCritical(lcVoiceCall, "Recognition task stopped; restarting");
    scheduleRestart(errorRestartDelay,
                    m_phase == VoiceCallPhase::listening()
                            ? std::nullopt
                            : std::optional<VoiceCallPhase>(m_phase));
}

// Compares normalised texts, first as a whole and then by distinct characters. For the answer
// "今天天气很好", a misheard "今天天汽" is no substring, but 2 of its 3 distinct characters occur there,
// 0.667, so it counts as echo; "停一下" shares none and counts as the user.
bool VoiceCallController::isLikelyPlaybackEcho(const QString &heard, const QString &answer)
{
    const QString heardText = normalizedSpeech(heard);
    const QString answerText = normalizedSpeech(answer);
    const QStringList heardCharacters = graphemes(heardText);
    const QStringList answerCharacters = graphemes(answerText);
    // Also keeps an empty heard text away from contains below, which would accept it as part of
    // any answer.
    if (heardCharacters.size() < echoMinimumCharacters
        || answerCharacters.size() < echoMinimumCharacters)
        return false;
    if (answerText.contains(heardText))
        return true;
    const QSet<QString> heardSet(heardCharacters.begin(), heardCharacters.end());
    const QSet<QString> answerSet(answerCharacters.begin(), answerCharacters.end());
    if (heardSet.isEmpty())
        return false;
    const qsizetype shared = std::count_if(heardSet.begin(), heardSet.end(),
                                           [&](const QString &c) { return answerSet.contains(c); });
    // Measured against what was heard, not against the answer, so a short fragment of a long
    // answer can still reach the threshold.
    return double(shared) / double(heardSet.size()) >= echoOverlapShare;
}

// Drops spaces and punctuation, which a recogniser may place differently from the written answer:
// "Hello, World!" becomes "helloworld". Working on UCS-4 keeps characters outside the basic plane
// whole instead of testing half a surrogate pair.
QString VoiceCallController::normalizedSpeech(const QString &text)
{
    QString result;
    const QString lower = text.toLower();
    for (const char32_t scalar : lower.toUcs4()) {
        if (text::isLetterMarkOrNumber(scalar))
            result += QString::fromUcs4(&scalar, 1);
    }
    return result;
}

// Every call outdates the timer before it, so the delay counts from the latest text: results at 0,
// 300 and 500 ms lead to one commit at 1100 ms, and the timers due at 600 and 900 ms do nothing.
void VoiceCallController::scheduleSilenceCommit()
{
    const quint64 generation = ++m_silenceGeneration;
    const QPointer<VoiceCallController> guard(this);
    m_services.scheduler->schedule(silenceCommitDelay, [guard, generation] {
        if (guard && guard->m_silenceGeneration == generation)
            guard->commitTranscript();
    });
}

void VoiceCallController::commitTranscript()
{
    // Once a commit has moved the phase to `thinking`, a second trigger for the same text stops
    // here; so does one arriving after mute or end has set `idle`.
    if (m_phase != VoiceCallPhase::listening() && m_phase != VoiceCallPhase::speaking())
        return;
    const QString text = text::trimmed(m_transcript);
    if (text.isEmpty())
        return;
    setLastUtterance(text);
    qCInfo(lcVoiceCall, "Speech utterance committed");
    // The phase is `thinking` and the microphone is off before the owner hears of the utterance,
    // so the callback may call markSpeaking or end right away.
    markThinking();
    if (m_onUtterance)
        m_onUtterance(text);
}

void VoiceCallController::scheduleRestart(std::chrono::milliseconds delay,
                                          std::optional<VoiceCallPhase> preserving)
{
    // Besides ending the old session, this stops the input, without which beginListening would
    // return early.
    stopRecognition();
    const quint64 generation = ++m_restartGeneration;
    const QPointer<VoiceCallController> guard(this);
    m_services.scheduler->schedule(delay, [guard, generation, preserving] {
        if (!guard || guard->m_restartGeneration != generation)
            return;
        // Checked when the timer fires, not when it is set: muting does not move the restart
        // generation, so a restart can still be current on a muted call.
        if (guard->m_shouldRemainActive && !guard->m_isMuted)
            guard->beginListening(preserving);
    });
}

// Published state

void VoiceCallController::setPhase(const VoiceCallPhase &phase)
{
    if (!assignAndNotify(this, m_phase, phase, &VoiceCallController::phaseChanged))
        return;
    // The status text derives from the phase, including the message of an `unavailable` one, so
    // both signals go together.
    emit statusTextChanged();
}

void VoiceCallController::setTranscript(const QString &text)
{
    if (!assignAndNotify(this, m_transcript, text, &VoiceCallController::transcriptChanged))
        return;
    // Only the `listening` status shows the transcript; in other phases the text on screen has not
    // changed.
    if (m_phase == VoiceCallPhase::listening())
        emit statusTextChanged();
}

void VoiceCallController::setLastUtterance(const QString &text)
{
    assignAndNotify(this, m_lastUtterance, text, &VoiceCallController::lastUtteranceChanged);
}

void VoiceCallController::setIsMuted(bool muted)
{
    assignAndNotify(this, m_isMuted, muted, &VoiceCallController::isMutedChanged);
}

void VoiceCallController::setInputLevel(double level)
{
    assignAndNotify(this, m_inputLevel, level, &VoiceCallController::inputLevelChanged);
}

void VoiceCallController::setShouldRemainActive(bool active)
{
    assignAndNotify(this, m_shouldRemainActive, active, &VoiceCallController::isActiveChanged);
}

} // namespace nimbra
