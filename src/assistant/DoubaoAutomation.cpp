/*
 * Finds the message for Doubao in a chat request, types it into Doubao's window through the
 * clipboard and picks the answer out of later readings of that window. A hand-off takes the turn,
 * reads the window as a baseline, sends, reports the outcome and, if an answer was asked for,
 * compares new readings with the baseline. The send saves the clipboard, lets typeIntoDoubao press
 * the keys, puts the clipboard back and turns the Typing result into a sentence. Clipboard and
 * keyboard are shared by the whole desktop, so both public entry points that type hold a Turn
 * until they return.
 */
#include "assistant/DoubaoAutomation.h"

#include "assistant/WindowText.h"
#include "platform/Text.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <thread>

namespace nimbra {

namespace {

// Tried in this order; the order decides, not where they stand in the request.
const QStringList messageMarkers
        = {QStringLiteral("并跟他说"), QStringLiteral("跟他说"), QStringLiteral("告诉他"),
           QStringLiteral("发送"), QStringLiteral("输入")};
// The forms with a leading comma start one character earlier than the bare ones, so the earliest
// match also cuts the comma off the message.
const QStringList stopPhrases
        = {QStringLiteral("，然后"), QStringLiteral("然后"),     QStringLiteral("，再告诉"),
           QStringLiteral("再告诉"), QStringLiteral("，并告诉"), QStringLiteral("并告诉")};
const QStringList replyPhrases = {QStringLiteral("告诉我他回答"), QStringLiteral("告诉我回复"),
                                  QStringLiteral("读取回答"),     QStringLiteral("读取回复"),
                                  QStringLiteral("看看他回答"),   QStringLiteral("回答的内容"),
                                  QStringLiteral("回复的内容"),   QStringLiteral("回复内容")};

const QString doubaoName = QStringLiteral("豆包");

const QString accessibilityText
        = QStringLiteral("豆包已打开，但当前桌面会话不允许 Nimbra 模拟键盘输入（需要 X11 及其 "
                         "XTEST 扩展）。请在 X11 会话中重新打开 Nimbra 再试。");
const QString notStartedText = QStringLiteral("豆包已打开，但自动输入没有启动。");
const QString failedPrefix = QStringLiteral("豆包已打开，但自动输入失败：");
const QString stoppedText = QStringLiteral("豆包已打开，但自动输入已停止。");
const QString answerHeading = QStringLiteral("豆包回答：");
const QString noAnswerText = QStringLiteral("消息已经发送，但暂时没有从豆包窗口识别到新回答。");

constexpr qsizetype maximumDetailCharacters = 180;

// Blank for the answer: nothing but space separators and tabs (a line feed never occurs here).
bool isBlankLine(const QString &line)
{
    return std::all_of(line.cbegin(), line.cend(), [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    });
}

// The default value means sent, so an empty return is success. The detail is filled for failed
// alone; the other outcomes have fixed sentences.
struct Typing {
    enum class Outcome { sent, notStarted, failed, stopped };
    Outcome outcome = Outcome::sent;
    QString detail;
};

Typing failed(const QString &detail)
{
    return {Typing::Outcome::failed, detail};
}

const QString leftText = QStringLiteral("豆包窗口不在最前面，已停止输入");
const QString notDeliveredText = QStringLiteral("按键没有送达豆包窗口");
const QString clipboardChangedText = QStringLiteral("剪贴板内容已被改动，已停止输入");

// Brings Doubao's window up and types the clipboard's text into it. Between the window coming to
// the front and each key the user may have moved on to another window, where a Return could do
// harm (run a command in a terminal), or copied something else, which a paste would then send:
// each key goes only while Doubao's window has the keyboard and the message is on the clipboard,
// and none goes once a stop was asked for (quitting, when the clipboard is no longer served).
Typing typeIntoDoubao(const QString &message, Clipboard &clipboard, const WindowSystem &windows,
                      const InputSynthesizer &input, const DoubaoAutomation::Sleeper &sleep,
                      const StopRequested &stop)
{
    using Key = InputSynthesizer::Key;
    if (!input.isReachable())
        return {Typing::Outcome::notStarted, {}};
    // A failed listing and a listing without Doubao end in the same failure. The window number is
    // required too, since each key is checked against it.
    const auto entries = windows.windows();
    const auto doubao = entries ? windowtext::chooseWindow(*entries, windowtext::doubaoOwnerNames())
                                : std::nullopt;
    if (!doubao || !doubao->windowNumber)
        return failed(QStringLiteral("没有找到可见的豆包窗口"));
    const quint32 window = *doubao->windowNumber;
    // Returns nothing when the key went out, otherwise the result that ends the typing.
    const auto press = [&](Key key) -> std::optional<Typing> {
        if (stop && stop())
            return Typing{Typing::Outcome::stopped, {}};
        if (input.activeWindow() != window)
            return failed(leftText);
        // Reading the clipboard can itself be cut short by a stop, so a mismatch is reported as a
        // changed clipboard only when no stop was asked for.
        if (clipboard.plainText(stop) != message)
            return stop && stop() ? Typing{Typing::Outcome::stopped, {}}
                                  : failed(clipboardChangedText);
        if (!input.press(key))
            return failed(notDeliveredText);
        return std::nullopt;
    };
    // Checked before activating, so that a stopped send does not pull Doubao's window in front of
    // the user's work.
    if (stop && stop())
        return {Typing::Outcome::stopped, {}};
    if (!input.activate(window))
        return failed(leftText);
    sleep(DoubaoAutomation::Pause::focus);
    if (auto refused = press(Key::paste))
        return *refused;
    // The paste key only asks Doubao to fetch the clipboard. Return pressed at once could arrive
    // before the text is in the input field.
    sleep(DoubaoAutomation::Pause::paste);
    if (auto refused = press(Key::enter))
        return *refused;
    return {};
}

} // namespace

// The turn of one send or hand-off; given up when a stop is asked for while an earlier one runs.
class DoubaoAutomation::Turn {
public:
    // Waits until the turn is free, or gives up with m_held still false. A free turn is taken
    // without looking at the stop, which the typing checks later.
    Turn(TurnState &state, const StopRequested &stop) : m_state(state)
    {
        std::unique_lock lock(state.mutex);
        while (state.taken) {
            if (stop && stop())
                return;
            // A stop request does not signal this condition variable, so the wait wakes every 50
            // ms to look for one.
            state.released.wait_for(lock, std::chrono::milliseconds(50));
        }
        state.taken = true;
        m_held = true;
    }
    ~Turn()
    {
        // A turn that was given up must not clear the flag, which still belongs to the running
        // one.
        if (!m_held)
            return;
        {
            // The lock ends with this block, before the notification, so that a woken waiter does
            // not run straight into a held mutex.
            const std::lock_guard lock(m_state.mutex);
            m_state.taken = false;
        }
        m_state.released.notify_all();
    }
    // A copy would release the same turn a second time, while another send may already hold it.
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    bool isHeld() const { return m_held; }

private:
    TurnState &m_state;
    bool m_held = false;
};

std::chrono::milliseconds DoubaoAutomation::pauseFor(Pause pause)
{
    switch (pause) {
    case Pause::beforeHandOff: return std::chrono::milliseconds(800);
    case Pause::focus: return std::chrono::milliseconds(1000);
    case Pause::paste: return std::chrono::milliseconds(200);
    case Pause::betweenReadings: return std::chrono::milliseconds(1000);
    }
    return {};
}

DoubaoAutomation::Sleeper DoubaoAutomation::realSleeper()
{
    return [](Pause pause) { std::this_thread::sleep_for(pauseFor(pause)); };
}

DoubaoAutomation::DoubaoAutomation(ComputerPermissionStore permissions,
                                   std::shared_ptr<Clipboard> clipboard,
                                   std::shared_ptr<const WindowSystem> windows,
                                   std::shared_ptr<const InputSynthesizer> input,
                                   std::function<std::optional<QString>()> readWindow,
                                   Sleeper sleep)
    : m_permissions(std::move(permissions)),
      m_clipboard(std::move(clipboard)),
      m_windows(std::move(windows)),
      m_input(std::move(input)),
      m_readWindow(std::move(readWindow)),
      m_sleep(std::move(sleep))
{ }

// For "打开豆包，跟他说你好，然后告诉我回复" the marker "跟他说" leaves "你好，然后告诉我回复". "，然后" is found at index 2 and
// "然后" at 3; the smaller one cuts, which gives "你好".
std::optional<QString> DoubaoAutomation::requestedDoubaoMessage(const QString &request)
{
    if (!request.toLower().contains(doubaoName))
        return std::nullopt;
    const auto marker = std::find_if(messageMarkers.cbegin(), messageMarkers.cend(),
                                     [&](const QString &m) { return request.contains(m); });
    if (marker == messageMarkers.cend())
        return std::nullopt;
    QString message = text::trimmed(request.mid(request.indexOf(*marker) + marker->size()));
    qsizetype cut = -1;
    for (const QString &phrase : stopPhrases) {
        const qsizetype index = message.indexOf(phrase);
        if (index >= 0 && (cut < 0 || index < cut))
            cut = index;
    }
    if (cut >= 0)
        message = text::trimmed(message.left(cut));
    // Reached with an empty text when nothing follows the marker or a stop phrase follows it
    // directly.
    if (message.isEmpty())
        return std::nullopt;
    return message;
}

bool DoubaoAutomation::wantsDoubaoReply(const QString &request)
{
    return request.toLower().contains(doubaoName)
            && std::any_of(replyPhrases.cbegin(), replyPhrases.cend(),
                           [&](const QString &phrase) { return request.contains(phrase); });
}

std::optional<QString> DoubaoAutomation::captureVisibleDoubaoText() const
{
    return m_readWindow();
}

QString DoubaoAutomation::sendMessageToDoubao(const QString &message,
                                              const StopRequested &stop) const
{
    const Turn turn(*m_turn, stop);
    if (!turn.isHeld())
        return stoppedText;
    return send(message, stop);
}

// The caller must hold the turn: this method does not take it, so that both a single send and a
// hand-off can use it.
QString DoubaoAutomation::send(const QString &message, const StopRequested &stop) const
{
    // Refused before the clipboard is touched, so there is nothing to put back on this way out.
    if (!m_permissions.requestAccessibilityIfNeeded()) {
        m_permissions.openAccessibilitySettings();
        return accessibilityText;
    }
    const std::optional<QString> saved = m_clipboard->plainText(stop);
    m_clipboard->replace(message, stop);
    const Typing typing
            = typeIntoDoubao(message, *m_clipboard, *m_windows, *m_input, m_sleep, stop);
    // Only now: the paste has read the message by the time Return was pressed.
    m_clipboard->replace(saved, stop);

    switch (typing.outcome) {
    // handOff recognises success by this prefix, so no other outcome's sentence may begin with it.
    case Typing::Outcome::sent: return sentPrefix() + QStringLiteral("：") + message;
    case Typing::Outcome::notStarted: return notStartedText;
    case Typing::Outcome::stopped: return stoppedText;
    case Typing::Outcome::failed: break;
    }
    // Only failed gets here; a stop or an unreachable keyboard returns above without opening the
    // settings.
    m_permissions.openAccessibilitySettings();
    const QString detail = text::trimmed(typing.detail);
    return failedPrefix
            + (detail.isEmpty() ? QStringLiteral("系统没有提供错误详情")
                                : text::graphemePrefix(detail, maximumDetailCharacters));
}

QString DoubaoAutomation::waitForDoubaoReply(const std::optional<QString> &previousText,
                                             const QString &sentMessage,
                                             const StopRequested &stop) const
{
    // Lines are compared whole and regardless of position: one that reads exactly like an earlier
    // line counts as old. Without a previous text, every line but the echo and blanks counts as
    // new.
    QSet<QString> baseline;
    if (previousText) {
        for (const QString &line : previousText->split(u'\n', Qt::SkipEmptyParts))
            baseline.insert(line);
    }
    for (int pass = 0; pass < readingPasses; ++pass) {
        m_sleep(Pause::betweenReadings);
        if (stop && stop())
            break;
        // The first pass only waits, so the first reading comes after two pauses, about 2 s, and
        // 12 passes make 11 readings.
        if (pass == 0)
            continue;
        // A failed reading uses up its pass; the wait goes on with the next one.
        const std::optional<QString> text = m_readWindow();
        if (!text)
            continue;
        QStringList fresh;
        for (const QString &line : text->split(u'\n', Qt::SkipEmptyParts)) {
            if (!baseline.contains(line) && !line.contains(sentMessage) && !isBlankLine(line))
                fresh.append(line);
        }
        // The first reading with a new line ends the wait. Of 11 new lines, mid(3) keeps the last
        // 8; with 5, the start is held at 0 and all are kept.
        if (!fresh.isEmpty()) {
            return answerHeading + u'\n'
                    + fresh.mid(std::max<qsizetype>(0, fresh.size() - maximumAnswerLines))
                              .join(u'\n');
        }
    }
    return noAnswerText;
}

void DoubaoAutomation::handOff(const QString &message, const QString &request, const Report &report,
                               const StopRequested &stop) const
{
    // Held through the wait for the answer as well, so no other send changes the window between
    // the baseline and the last reading.
    const Turn turn(*m_turn, stop);
    if (!turn.isHeld())
        return;
    m_sleep(Pause::beforeHandOff);
    // Must be read before the send; an answer already visible in the baseline would be filtered
    // out as old.
    const std::optional<QString> baseline = captureVisibleDoubaoText();
    // Calls send directly: sendMessageToDoubao would wait for the turn that this hand-off holds
    // itself.
    const QString sent = send(message, stop);
    report(Step::sent, sent);
    if (!wantsDoubaoReply(request) || !sent.startsWith(sentPrefix()))
        return;
    report(Step::waiting, waitingNotice());
    report(Step::answered, waitForDoubaoReply(baseline, message, stop));
}

} // namespace nimbra
