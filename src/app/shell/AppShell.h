#pragma once

#include "app/shell/RootWindow.h"
#include "platform/JobPool.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace nimbra {

class Composition;
class ImageGenerationService;
class JobPool;
class ModelRunner;
class PhotoSessionStore;
class SignalBridge;
class SingleInstance;
class WorkspaceSaveCoordinator;

// The application's start and end around its one window.
//
// Start: one instance per user (a later launch forwards "activate" or its nimbra: link here and
// exits); then the launch sequence (this run's photo folder, the managed runtime project, the
// desktop pet, each error discarded) and the window. Closing the window does not quit: a later
// launch, or a click on the pet, brings a new one.
//
// The shell owns the composition root, which makes the application's services once and holds its
// jobs: every window's blocking work runs there.
//
// End, on "退出", SIGTERM, SIGINT or SIGHUP: the quit sequence stops the answer and the
// picture being made, every job, and every child process of ours (answers, pictures, installs,
// downloads, probes, with whatever they started) within a short grace, so that none outlives us;
// it waits a bounded time for the jobs to end, then for the workspace saves already queued, and
// removes this run's photo folder. Services that
// run in a session of their own (the account service) are left running. The process then ends
// without tearing the window down, because releasing the window's controllers would stop the
// account service it started.
class AppShell : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The single-instance socket; empty: SingleInstance::defaultPath().
        QString instancePath;
        // The quit sequence's collaborators; none: the composition root's.
        WorkspaceSaveCoordinator *saves = nullptr;
        PhotoSessionStore *photos = nullptr;
        ModelRunner *runner = nullptr;
        ImageGenerationService *images = nullptr;
        // How long the children have to end after SIGTERM before they are killed.
        std::chrono::milliseconds childGrace{2000};
        // How long quitting waits for the jobs to end once they are told to stop.
        std::chrono::milliseconds jobGrace{3000};
        // Makes the window with the application's jobs; none: a RootWindow with the composition
        // root's services.
        std::function<RootWindow *(JobPool &jobs)> makeWindow;
    };

    // Before QApplication exists: where both an X11 and a Wayland display are given, the X11
    // one is used (the pet needs to place itself on screen and stay above other windows). Where
    // the user names no Qt platform theme, the portal's is asked for: it keeps the desktop's own
    // theme and adds the desktop's file chooser through xdg-desktop-portal where one runs.
    static void preparePlatform();

    // Qt's own texts (file dialogs, standard buttons) in the interface's language: Chinese, in
    // the script of the user's locale where that is Chinese, else Simplified. True once loaded.
    static bool loadQtTranslations();

    AppShell();
    explicit AppShell(Options options, QObject *parent = nullptr);
    ~AppShell() override;

    // Claims the single instance with the command line's nimbra: link (else "activate"). False
    // when a running instance took it: this process should then exit with status 0.
    bool claimInstance(const QStringList &arguments);
    // The launch sequence, then the window (with the command line's link handled).
    void launch();
    // Runs the event loop; on quit, ends the process without returning (see above).
    [[noreturn]] void run();

    // What a launch or a later launch asked for: "activate" or a link.
    void handleMessage(const QString &message);
    // Brings the window forward, making a new one when it was closed.
    RootWindow *showWindow();
    RootWindow *window() const { return m_window; }
    JobPool &jobs();

    // The quit sequence (also run on QCoreApplication::aboutToQuit).
    void runQuitSequence();
    // Ends the event loop without asking windows to close: a close would release the window's
    // controllers, and the first-run sheet refuses to close.
    static void quit();

    // The message a command line stands for: its first nimbra: link, else "activate".
    static QString messageFor(const QStringList &arguments);

private:
    // Before the options: what they point to outlives the shell's use of it.
    std::unique_ptr<Composition> m_root;
    Options m_options;
    SingleInstance *m_instance = nullptr;
    SignalBridge *m_signals = nullptr;
    QPointer<RootWindow> m_window;
    QString m_launchMessage;
    bool m_quitSequenceDone = false;
};

} // namespace nimbra
