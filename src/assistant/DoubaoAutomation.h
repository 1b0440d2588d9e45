#pragma once

#include "assistant/Clipboard.h"
#include "assistant/ComputerPermissionStore.h"
#include "assistant/WindowSystem.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace nimbra {

// Types a message into the Doubao desktop application and reads its answer back off its window.
// The message travels only through the clipboard, never on a command line; every outcome is a
// sentence for the chat, nothing throws.
//
// Everything but the two request readers blocks for seconds: run it on a worker (the GUI thread
// must keep running meanwhile, since it holds the clipboard). One send or hand-off runs at a time:
// the clipboard and the keyboard are the whole desktop's, so a second one waits for the first to
// end instead of saving its message as the user's clipboard.
class DoubaoAutomation {
public:
    // The waits of a hand-off, each a pause of its own length (see `pauseFor`).
    enum class Pause {
        beforeHandOff, // 0.8 s for Doubao to come up after it was opened
        focus, // 1 s for its window to come to the front
        paste, // 0.2 s between the paste and Return
        betweenReadings // 1 s between two readings of its window while an answer is awaited
    };
    using Sleeper = std::function<void(Pause)>;
    static std::chrono::milliseconds pauseFor(Pause pause);
    // Sleeps the calling thread for each pause's length.
    static Sleeper realSleeper();

    // The steps a hand-off reports, in this order.
    enum class Step {
        sent, // the send's outcome; the hand-off may end here
        waiting, // the answer is awaited
        answered // Doubao's answer, or that none came
    };
    using Report = std::function<void(Step, const QString &text)>;

    static constexpr qsizetype maximumAnswerLines = 8;
    static constexpr int readingPasses = 12;
    static QString sentPrefix() { return QStringLiteral("已在豆包中发送"); }
    static QString waitingNotice() { return QStringLiteral("正在等待豆包回答…"); }

    // `readWindow` gives the recognised text of Doubao's window, or nothing.
    DoubaoAutomation(ComputerPermissionStore permissions, std::shared_ptr<Clipboard> clipboard,
                     std::shared_ptr<const WindowSystem> windows,
                     std::shared_ptr<const InputSynthesizer> input,
                     std::function<std::optional<QString>()> readWindow,
                     Sleeper sleep = realSleeper());

    // The message the request asks to type into Doubao: what follows the first marker found (in
    // the markers' order), up to the first stop phrase, trimmed; nothing when none is named.
    static std::optional<QString> requestedDoubaoMessage(const QString &request);
    // Whether the request, naming Doubao, also asks for its answer.
    static bool wantsDoubaoReply(const QString &request);

    // The recognised text of Doubao's window; nothing on any failure.
    std::optional<QString> captureVisibleDoubaoText() const;

    // Activates Doubao's window, pastes the message and presses Return. Right before each key it
    // checks that Doubao's window still has the keyboard, that the message is still on the
    // clipboard and that no stop was asked for; otherwise no key goes. The clipboard's plain text
    // is put back on every way out once it was replaced. Success begins with sentPrefix().
    QString sendMessageToDoubao(const QString &message, const StopRequested &stop = {}) const;

    // Reads Doubao's window once a second, up to 11 times, for lines that are neither in
    // `previousText` nor the echo of `sentMessage`: "豆包回答：" and the last 8 of them, or the
    // text that none came.
    QString waitForDoubaoReply(const std::optional<QString> &previousText,
                               const QString &sentMessage, const StopRequested &stop = {}) const;

    // The whole hand-off after Doubao was opened for `request`: a pause, the window's text as a
    // baseline, the send, and when the request asks for it and the send succeeded, the answer.
    // Reports each step on the calling thread, in order; nothing when it was stopped while it
    // waited for an earlier one to end.
    void handOff(const QString &message, const QString &request, const Report &report,
                 const StopRequested &stop = {}) const;

private:
    // Held for a whole send or hand-off.
    class Turn;
    struct TurnState {
        std::mutex mutex;
        std::condition_variable released;
        bool taken = false;
    };

    QString send(const QString &message, const StopRequested &stop) const;

    ComputerPermissionStore m_permissions;
    std::shared_ptr<Clipboard> m_clipboard;
    std::shared_ptr<const WindowSystem> m_windows;
    std::shared_ptr<const InputSynthesizer> m_input;
    std::function<std::optional<QString>()> m_readWindow;
    Sleeper m_sleep;
    std::shared_ptr<TurnState> m_turn = std::make_shared<TurnState>();
};

} // namespace nimbra
