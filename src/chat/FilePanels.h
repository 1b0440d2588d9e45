#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace nimbra {

// The file dialogs the chat parts ask for. Every request returns at once; the answer comes later
// on the main thread, once, through `done`. The window gives window-modal dialogs; tests answer
// when they choose. Whoever asks guards its own lifetime: the answer may come after it is gone.
class FilePanels {
public:
    struct Request {
        QString prompt; // the accept button's text
        QString message; // a line above the list, where the dialog shows one
        QStringList nameFilters; // e.g. "图片 (*.png *.jpg)"
        bool multiple = false;
        QString proposedName; // save dialogs
    };
    using FilesChosen = std::function<void(const QStringList &paths)>; // empty: cancelled
    using PathChosen = std::function<void(const std::optional<QString> &path)>; // none: cancelled

    virtual ~FilePanels() = default;
    virtual void openFiles(const Request &request, FilesChosen done) = 0;
    virtual void openFolder(const Request &request, PathChosen done) = 0;
    virtual void saveFile(const Request &request, PathChosen done) = 0;
};

} // namespace nimbra
