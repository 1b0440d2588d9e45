#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace nimbra {

// Asked while waiting on another thread: true once the wait should be given up (quitting).
using StopRequested = std::function<bool()>;

// The desktop's clipboard as plain text, for a worker that hands text to another application.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's plain text; nothing when it holds none.
    virtual std::optional<QString> plainText(const StopRequested &stop) = 0;
    // Empties the clipboard and, given a text, puts it there as plain text.
    virtual void replace(const std::optional<QString> &text, const StopRequested &stop) = 0;
};

// Qt's clipboard, which lives on the GUI thread: every step is done there, and a worker waits for
// it. The GUI thread must keep running its event loop meanwhile (on X11 it also serves the paste
// of the text it put there); a worker gives up waiting once `stop` says so, so that a GUI thread
// waiting at quit for the worker never waits for itself.
class GuiClipboard : public Clipboard {
public:
    std::optional<QString> plainText(const StopRequested &stop) override;
    void replace(const std::optional<QString> &text, const StopRequested &stop) override;
};

} // namespace nimbra
