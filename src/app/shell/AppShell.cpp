#include "app/shell/AppShell.h"

#include "app/shell/Composition.h"
#include "design/DesktopSettingsPortal.h"
#include "app/pet/DesktopPetController.h"
#include "app/shell/NimbraCommands.h"
#include "app/shell/RootWindow.h"
#include "app/shell/SignalBridge.h"
#include "app/shell/SingleInstance.h"
#include "attachments/PhotoSessionStore.h"
#include "platform/JobPool.h"
#include "platform/Log.h"
#include "platform/Subprocess.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/ModelRunner.h"
#include "storage/WorkspaceSaveCoordinator.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace nimbra {

namespace {

bool isNimbraLink(const QString &text)
{
    const QUrl url(text);
    return url.isValid() && url.scheme().toLower() == u"nimbra";
}

void bringForward(QWidget *window)
{
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

void AppShell::preparePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")
        && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME"))
        qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
}

bool AppShell::loadQtTranslations()
{
    static QPointer<QTranslator> loaded; // one per application, however many shells it makes
    if (loaded)
        return true;
    QLocale locale = QLocale::system();
    if (locale.language() != QLocale::Chinese)
        locale = QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    loaded = translator;
    return true;
}

AppShell::AppShell() : AppShell(Options{})
{ }

AppShell::AppShell(Options options, QObject *parent)
    : QObject(parent), m_root(std::make_unique<Composition>()), m_options(std::move(options))
{
    QCoreApplication::setApplicationName(QStringLiteral("Nimbra"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Nimbra"));
    QGuiApplication::setDesktopFileName(QStringLiteral("nimbra"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    loadQtTranslations();
    if (!m_options.saves)
        m_options.saves = &m_root->saves();
    if (!m_options.photos)
        m_options.photos = &m_root->photos();
    if (!m_options.runner)
        m_options.runner = &m_root->runner();
    if (!m_options.images)
        m_options.images = &m_root->images();
    if (!m_options.makeWindow)
        m_options.makeWindow = [this](JobPool &) {
            return new RootWindow(m_root->chatServices(), [this](QWidget *window) {
                return m_root->makeUpdateService(window);
            });
        };
    m_instance = new SingleInstance(m_options.instancePath.isEmpty() ? SingleInstance::defaultPath()
                                                                     : m_options.instancePath,
                                    this);
    connect(m_instance, &SingleInstance::messageReceived, this, &AppShell::handleMessage);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppShell::runQuitSequence);
    connect(&NimbraCommands::shared(), &NimbraCommands::quitRequested, this, &AppShell::quit);
}

AppShell::~AppShell()
{
    if (m_window)
        delete m_window.data();
}

JobPool &AppShell::jobs()
{
    return m_root->jobs();
}

QString AppShell::messageFor(const QStringList &arguments)
{
    // The desktop entry passes a link as the one argument after the program.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (isNimbraLink(arguments.at(i)))
            return arguments.at(i);
    }
    return SingleInstance::activateMessage();
}

bool AppShell::claimInstance(const QStringList &arguments)
{
    m_launchMessage = messageFor(arguments);
    return m_instance->claim(m_launchMessage) != SingleInstance::Outcome::forwarded;
}

void AppShell::launch()
{
    m_signals = new SignalBridge(this);
    connect(m_signals, &SignalBridge::quitRequested, this, &AppShell::quit);

    // Nothing of the launch can fail visibly: the errors are the user's to meet later, as a
    // capability that is not ready.
    (void)m_options.photos->prepareSession();
    m_root->prepareLaunch();
    DesktopSettingsPortal::shared().start();

    // The window comes before the pet's panel, so that the panel does not hold up its first frame;
    // the pet's user defaults come before the window, whose sidebar reads them when it is built.
    // The runtime project is in place before the window's controller probes it.
    DesktopPetController::shared();
    handleMessage(m_launchMessage.isEmpty() ? SingleInstance::activateMessage() : m_launchMessage);
    QTimer::singleShot(0, this, [this] {
        DesktopPetController &pet = DesktopPetController::shared();
        // The pet's click brings the window forward, and with the window closed opens a new one:
        // without a Dock to click, the pet is how the user gets a window back.
        pet.setWindowActivator([shell = QPointer<AppShell>(this)] {
            if (shell)
                shell->showWindow();
        });
        pet.start();
    });
}

void AppShell::run()
{
    const int status = QCoreApplication::exec();
    // The quit sequence ran on aboutToQuit. Leave without destructors: the window's would stop
    // the account service, and static ones would wait for or pull the ground from under answer
    // threads still running. User defaults are written at every change.
    delete m_instance; // removes the socket
    m_instance = nullptr;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void AppShell::handleMessage(const QString &message)
{
    if (message == SingleInstance::activateMessage()) {
        showWindow();
        return;
    }
    if (!isNimbraLink(message))
        return;
    // A link with the window closed opens a new window first.
    showWindow()->handleDeepLink(QUrl(message));
}

RootWindow *AppShell::showWindow()
{
    if (!m_window) {
        m_window = m_options.makeWindow(jobs());
        m_window->show();
    }
    bringForward(m_window);
    return m_window;
}

void AppShell::runQuitSequence()
{
    if (m_quitSequenceDone)
        return;
    m_quitSequenceDone = true;
    // The settings save what they hold when they close; quitting closes them first.
    if (m_window) {
        m_window->windowState()->setIsShowingSettings(false);
        m_window->storeGeometry();
    }
    // The runner and the image service stop starting children, the jobs are told to stop; then
    // every child of ours goes, and the jobs waiting on them end.
    m_options.runner->cancel();
    m_options.images->cancel();
    jobs().stopAll();
    if (!Subprocess::stopAll(m_options.childGrace))
        qCWarning(lcPlatform) << "some child processes had not ended when quitting";
    if (!jobs().waitForAll(m_options.jobGrace))
        qCWarning(lcPlatform) << "some jobs had not ended when quitting";
    m_options.saves->waitForPendingWrites();
    m_options.photos->removeCurrentSession();
}

void AppShell::quit()
{
    QCoreApplication::exit(0);
}

} // namespace nimbra
