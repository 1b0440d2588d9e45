/*
 * Builds and runs the application's main window: a stack that swaps a sign-in page for a sidebar
 * and chat split, plus the sheets shown over it. Presentation state lives in one WindowState
 * object. Menu commands, links and child views change its flags, and its change signals lead back
 * to the refresh functions here or to the sheet host, which show the result. The constructor's
 * order matters: the services are settled and copied from before the controller takes them, the
 * layout precedes the sidebar, and current values are applied once the signals are connected.
 * Account services, update polling and sheets wait for the first showing.
 */
#include "app/shell/RootWindow.h"

#include "account/AccountSyncController.h"
#include "design/DisplayTexts.h"
#include "design/Theme.h"
#include "app/pet/DesktopPetController.h"
#include "app/setup/FirstRunSetupView.h"
#include "app/shell/FileDialogPanels.h"
#include "app/shell/RemoteComputerTaskSheet.h"
#include "app/shell/SettingsSources.h"
#include "app/shell/SheetHost.h"
#include "voice/ui/VoiceCallView.h"
#include "app/signin/RequiredOnboardingView.h"
#include "account/ui/AccountSyncSettingsPage.h"
#include "attachments/ui/CameraCaptureSheet.h"
#include "attachments/QtCameraBackend.h"
#include "sidebar/ui/ConversationSidebar.h"
#include "updates/AppUpdateService.h"
#include "chat/ComputerAssistant.h"
#include "chat/VoiceChat.h"
#include "design/AccessibilitySettings.h"
#include "platform/ClipboardText.h"
#include "platform/UserDefaults.h"
#include "settings/ui/SettingsView.h"
#include "storage/WorkspaceSaveCoordinator.h"
#include "workspace/ComposerPanel.h"
#include "workspace/MessageTimeline.h"
#include "workspace/WorkspacePane.h"

#include <QFileInfo>
#include <QPainter>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <ctime>

namespace nimbra {

namespace {

// Besides the first window size, this sets the starting column widths in buildLayout() and the
// least total width that refreshColumns() shares out, so changing it affects all three.
constexpr QSize defaultSize{1100, 720};
constexpr QSize minimumWindowSize{820, 620};
constexpr int defaultSidebarWidth = ConversationSidebar::columnIdealWidth;

const QString thinkingStatus = QStringLiteral("正在思考与回答…");
const QString imageModelStatus = QStringLiteral("正在准备生图能力…");
const QString idleStatus = QStringLiteral("正在待命");

// The services with the saves still queued written: the controller made with them loads the
// workspace at once.
ChatServices settled(ChatServices services)
{
    // Blocks until the queue is empty. The constructor therefore calls this before it makes the
    // controller; afterwards would be too late, as the older state would already be loaded.
    services.saves->waitForPendingWrites();
    return services;
}

// For bench/startup: one line on standard error once the window's first frame is on the screen.
void reportFirstPaint()
{
    // The monotonic clock is not moved by changes to the wall clock, and on one machine its
    // readings can be compared between processes, so a launcher can subtract its own start reading
    // from this one.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened before the multiplication so that the nanosecond total fits: 12 s and
    // 345 ns print as 12000000345.
    std::fprintf(stderr, "nimbra-first-paint-monotonic-ns %lld\n",
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

// The divider between the columns: a hairline, with the handle's whole width to grab.
class SplitHandle : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The line is one pixel wide at the middle: in a handle 5 pixels wide it is drawn at x =
        // 2, with 2 pixels on either side that are not painted but can still be grabbed. The
        // full-height line suits only columns placed side by side.
        painter.fillRect(QRect(width() / 2, 0, 1, height()), Theme::shared().colors().separator);
    }
};

class SplitView : public QSplitter {
public:
    using QSplitter::QSplitter;

protected:
    // QSplitter calls this itself for the widgets it takes in, so overriding it is the way to have
    // the handle painted differently. The splitter is the handle's parent and deletes it.
    QSplitterHandle *createHandle() override { return new SplitHandle(orientation(), this); }
};

} // namespace

// Passes an empty maker on, which leaves m_updates null for the window's whole life.
RootWindow::RootWindow(ChatServices services, QWidget *parent)
    : RootWindow(std::move(services), MakeUpdateService(), parent)
{ }

RootWindow::RootWindow(ChatServices services, MakeUpdateService makeUpdates, QWidget *parent)
    : QMainWindow(parent)
{
    // The window must be made with new: closing it deletes it, and its child objects with it.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("rootWindow"));
    setWindowTitle(QStringLiteral("Nimbra"));
    resize(defaultSize);
    setMinimumSize(minimumWindowSize);
    // Only the value 1 turns the report on; an unset or non-numeric variable reads as 0.
    m_reportFirstPaint = qEnvironmentVariableIntValue("NIMBRA_REPORT_FIRST_PAINT") == 1;

    m_state = new WindowState(this);
    m_state->setObjectName(QStringLiteral("windowState"));
    m_sheets = new SheetHost(this);
    if (!services.panels)
        services.panels = std::make_shared<FileDialogPanels>(this, m_sheets, services.defaults);
    // Needed before the services reach the controller further down, since its constructor is what
    // reads the workspace.
    services = settled(std::move(services));
    m_defaults = services.defaults;
    // The size and place the last window had; 1100 x 720 where the window manager likes the first
    // time.
    if (m_defaults)
        restoreGeometry(m_defaults->value(geometryKey).toByteArray());
    // Each start() begins the 400 ms again, so a drag leads to one write instead of one for every
    // event: moves at 0, 100 and 200 ms are saved once, at about 600 ms.
    m_geometrySave = new QTimer(this);
    m_geometrySave->setSingleShot(true);
    m_geometrySave->setInterval(400);
    connect(m_geometrySave, &QTimer::timeout, this, &RootWindow::storeGeometry);
    // The pointers, the data folder and the file dialogs needed later are taken out here because
    // `services` is moved into the controller below and must not be read after that.
    JobPool *jobs = services.jobs;
    PhotoSessionStore *photos = services.photos;
    if (services.store)
        m_dataFolder = QFileInfo(services.store->statePath()).absolutePath();
    // A share in the dialogs, whether they were given or made above, so they last at least until
    // the window's members are destroyed.
    m_panels = services.panels;
    m_controller = new ChatController(std::move(services), this);
    m_controller->setObjectName(QStringLiteral("chatController"));
    if (makeUpdates)
        m_updates = makeUpdates(this);
    // Set before attachSheets(), which reads it once for the camera's entry; a maker assigned
    // later would not be used there. It gives no sheet when there is no job pool or no photo
    // store, as the capture sheet needs both.
    m_makeCamera = [this, jobs, photos](QWidget *window) -> QDialog * {
        if (!jobs || !photos)
            return nullptr;
        Composer *composer = &m_controller->composer();
        return CameraCaptureSheet::make(
                window, std::make_unique<QtCameraBackend>(), *jobs, *photos,
                [composer](const QString &path) { composer->attachCapturedPhoto(path); });
    };

    NimbraCommands::shared().populate(menuBar());
    // buildSidebar() fills the column that buildLayout() makes, so these two cannot change places.
    // Both use the controller made above.
    buildLayout();
    buildSidebar();
    attachSheets();

    AccountSyncController *account = m_controller->accountController();
    // The gate and the first-run sheet follow the sign-in state at once, not at the next change
    // of the chat controller.
    connect(account, &AccountSyncController::sessionChanged, this, [this] {
        // The page underneath is switched first, so that it already matches the sign-in state when
        // the sheets are looked at again.
        refreshGate();
        m_sheets->refresh();
    });
    connect(account, &AccountSyncController::pendingComputerTaskChanged, m_sheets,
            &SheetHost::refresh);
    // The three signals have the same signature, which lets one loop connect them. The chosen
    // settings section is not among them: an open settings view follows it through its own
    // connection.
    for (auto changed :
         {&WindowState::isShowingCameraChanged, &WindowState::isShowingVoiceCallChanged,
          &WindowState::isShowingSettingsChanged})
        connect(m_state, changed, m_sheets, &SheetHost::refresh);
    // Geometry saves go to the same defaults, so the key is tested to keep them from refreshing
    // the sheets. Finishing the first-run setup is noticed through this connection.
    connect(m_defaults, &UserDefaults::changed, this, [this](const QString &key) {
        if (key == firstRunSetupKey)
            m_sheets->refresh();
    });
    connect(&m_controller->workspaceSettings(), &WorkspaceSettings::preferencesChanged, this,
            &RootWindow::refreshPreferences);
    connect(m_state, &WindowState::columnVisibilityChanged, this, &RootWindow::refreshColumns);
    connect(m_state, &WindowState::shouldFocusSearchChanged, this, &RootWindow::refreshSearchFocus);
    // A call that ends by itself lowers the flag as well, so that its sheet is not wanted any
    // longer.
    connect(&m_controller->voice(), &VoiceChat::voiceCallEnded, m_state,
            [state = m_state] { state->setIsShowingVoiceCall(false); });
    connect(&m_controller->generation(), &Generation::isGeneratingChanged, this,
            &RootWindow::refreshPetForGenerating);
    connect(&m_controller->capabilities(), &LocalCapabilities::isInstallingImageModelChanged, this,
            &RootWindow::refreshPetForImageModel);
    // The WeChat text handed to a new conversation closes the settings it was sent from.
    connect(&m_controller->computerAssistant(), &ComputerAssistant::weChatTextMovedToChat, m_state,
            [state = m_state] { state->setIsShowingSettings(false); });

    // The connections above report later changes only, so the current state is applied once by
    // hand. The gate goes first because the search focus depends on which page is shown.
    refreshGate();
    refreshPreferences();
    refreshColumns();
    refreshSearchFocus();
    // Both start with the current values: the pet reads "正在待命" when nothing runs.
    refreshPetForGenerating();
    // Comes second so that, with an answer and an installation both running at the start, the
    // installation text is the one left showing. With only an answer running it changes nothing.
    refreshPetForImageModel();

    // Done last, so that a menu command reaches a window whose controller, layout and sheets all
    // exist.
    NimbraCommands::shared().setProvider(this);
}

RootWindow::~RootWindow()
{
    // The command object is shared and outlives the window, so it must let go of this pointer
    // before the window is gone.
    NimbraCommands::shared().unregister(this);
}

void RootWindow::buildLayout()
{
    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("gate"));

    // The working layout: the conversation sidebar beside the chat pane. Both columns stay empty
    // until those views exist; the split already follows columnVisibility.
    m_split = new SplitView(Qt::Horizontal, m_stack);
    m_split->setObjectName(QStringLiteral("splitView"));
    // Lets the sidebar be dragged down to no width in spite of its minimum; the detail column is
    // exempted further down.
    m_split->setChildrenCollapsible(true);
    m_sidebar = new QWidget(m_split);
    m_sidebar->setObjectName(QStringLiteral("sidebarColumn"));
    m_detail = new QWidget(m_split);
    m_detail->setObjectName(QStringLiteral("detailColumn"));
    // The sidebar must be index 0 and the detail column index 1: the stretch factors, the
    // collapsing rule and each reading of sizes() here count on it.
    m_split->addWidget(m_sidebar);
    m_split->addWidget(m_detail);

    // The chat pane fills the detail column.
    auto *detailLayout = new QVBoxLayout(m_detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    WindowState *state = m_state;
    AccessibilitySettings &accessibility = AccessibilitySettings::shared();
    VoiceChat *voice = &m_controller->voice();
    auto *timeline
            = new MessageTimeline(*m_controller,
                                  TimelineSpeech{.controller = &voice->speechController(),
                                                 .toggle =
                                                         [voice](const WorkspaceMessage &message) {
                                                             voice->toggleSpeech(message);
                                                         }},
                                  accessibility, m_detail);
    auto *composer = new ComposerPanel(
            *m_controller, accessibility, [state] { state->setIsShowingVoiceCall(true); },
            m_detail);
    connect(composer, &ComposerPanel::cameraRequested, state,
            [state] { state->setIsShowingCamera(true); });
    connect(composer, &ComposerPanel::settingsRequested, state,
            [state](SettingsSection section) { state->openSettings(section); });
    m_pane = new WorkspacePane(
            *m_controller, [state](SettingsSection section) { state->openSettings(section); },
            timeline, composer, m_detail);
    detailLayout->addWidget(m_pane);
    // Balanced: the detail column takes what the window gains or loses.
    m_split->setCollapsible(1, false);
    // When the window grows from 1100 to 1300 pixels, the sidebar keeps its width and the detail
    // column gains the 200.
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({defaultSidebarWidth, defaultSize.width() - defaultSidebarWidth});
    // QSplitter sends this when a handle is moved, not for setSizes(), so the widths set in
    // refreshColumns() do not come back as if the user had dragged them.
    connect(m_split, &QSplitter::splitterMoved, this, &RootWindow::columnsMovedByUser);

    // The first page added to a stacked widget becomes the current one, so the working layout
    // counts as shown until the constructor calls refreshGate().
    m_stack->addWidget(m_split);
    setCentralWidget(m_stack);
}

void RootWindow::buildSidebar()
{
    WindowState *state = m_state;
    m_sidebarView = new ConversationSidebar(
            *m_controller, m_updates, *m_defaults,
            {.openSettings = [state](SettingsSection section) { state->openSettings(section); },
             .openVoiceCall = [state] { state->setIsShowingVoiceCall(true); },
             .copyText = &putTextOnClipboard,
             .mascotPath = &DesktopPetController::bundledMascotPath,
             .clock = {}},
            m_sidebar);
    auto *layout = new QVBoxLayout(m_sidebar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_sidebarView);
    // These limits hold while the column is open; collapsing it to zero is still possible.
    m_sidebar->setMinimumWidth(m_sidebarView->minimumWidth());
    m_sidebar->setMaximumWidth(ConversationSidebar::columnMaximumWidth);
    // The account popover's flag is the window's, bound both ways.
    connect(m_state, &WindowState::isShowingAccountMenuChanged, m_sidebarView,
            [this] { m_sidebarView->setIsShowingAccountMenu(m_state->isShowingAccountMenu()); });
    // Together with the connection above this forms a circle, which comes to rest only because a
    // setter given the value it already has should announce nothing. Keep that in mind when
    // changing either setter.
    connect(m_sidebarView, &ConversationSidebar::isShowingAccountMenuChanged, m_state,
            [this] { m_state->setIsShowingAccountMenu(m_sidebarView->isShowingAccountMenu()); });
}

void RootWindow::refreshSearchFocus()
{
    // One request, one focus move: the flag is lowered once it is answered. Behind the sign-in
    // screen the field is hidden and would take the keys unseen: the request waits for it.
    if (!m_state->shouldFocusSearch() || !isShowingWorkspace())
        return;
    m_sidebarView->focusSearch();
    // Lowering the flag sends the same signal that led here; that nested call stops at the first
    // test above. Left raised, the flag would pull the focus back at the next refresh of the gate.
    m_state->setShouldFocusSearch(false);
}

void RootWindow::attachSheets()
{
    // In the first four entries, isWanted reads a flag or a record and dismissed clears that same
    // one. An entry that did not clear it would still be wanted after the user closed its sheet.
    ChatController *controller = m_controller;
    WindowState *state = m_state;
    AccountSyncController *account = controller->accountController();
    // In attach order: camera, voice call, phone task, settings, first-run setup.
    m_sheets->attach({
            .name = QStringLiteral("camera"),
            .isWanted = [state] { return state->isShowingCamera(); },
            .key = {},
            // A sheet with its own camera for each showing; the photo goes to the composer.
            .make = m_makeCamera,
            .dismissed = [state] { state->setIsShowingCamera(false); },
            .afterClose = {},
    });
    m_sheets->attach({
            .name = QStringLiteral("voiceCall"),
            .isWanted = [state] { return state->isShowingVoiceCall(); },
            .key = {},
            .make = [controller](QWidget *window) -> QDialog * {
                // Looked up at each showing. The sheet observes the call controller directly, but
                // begins, ends and interrupts a call through VoiceChat.
                VoiceChat *voice = &controller->voice();
                return new VoiceCallView(&voice->voiceCallController(),
                                         {.beginVoiceCall = [voice] { voice->beginVoiceCall(); },
                                          .endVoiceCall = [voice] { voice->endVoiceCall(); },
                                          .interruptVoiceCallResponse
                                          = [voice] { voice->interruptVoiceCallResponse(); }},
                                         window);
            },
            .dismissed = [state] { state->setIsShowingVoiceCall(false); },
            .afterClose = {},
    });
    // The key tells one request from the next. The sheet keeps its own copy of the task, while its
    // buttons act on whichever request is pending when clicked, so a sheet left up for request A
    // once B has arrived would show A and approve B.
    m_sheets->attach({
            .name = QStringLiteral("phoneTask"),
            .isWanted = [account] { return account->pendingComputerTask().has_value(); },
            .key =
                    [account] {
                        const auto &task = account->pendingComputerTask();
                        return task ? task->id.toString() : QString();
                    },
            .make = [account](QWidget *window) -> QDialog * {
                // The pending task is dereferenced without a test, so this may run only while
                // isWanted holds.
                return new RemoteComputerTaskSheet(
                        *account->pendingComputerTask(),
                        [account] { account->approvePendingComputerTask(); },
                        [account] { account->rejectPendingComputerTask(); }, window);
            },
            // Closed without an answer: the request is dropped, neither approved nor rejected.
            .dismissed = [account] { account->setPendingComputerTask(std::nullopt); },
            .afterClose = {},
    });
    m_sheets->attach({
            .name = QStringLiteral("settings"),
            .isWanted = [state] { return state->isShowingSettings(); },
            .key = {},
            .make = [this](QWidget *window) -> QDialog * { return makeSettingsView(window); },
            .dismissed = [state] { state->setIsShowingSettings(false); },
            // The view saves the memory and voice settings itself, once, however it closes.
            .afterClose = {},
    });
    UserDefaults *defaults = m_defaults;
    m_sheets->attach({
            .name = QStringLiteral("firstRunSetup"),
            .isWanted = [this] { return needsFirstRunSetup(); },
            .key = {},
            .make = [controller, defaults](QWidget *window) -> QDialog * {
                // The closing action only records that the setup is done. The defaults then report
                // the changed key, the constructor's connection refreshes the sheets, and
                // needsFirstRunSetup() has turned false.
                return new FirstRunSetupView(
                        &controller->capabilities(), &controller->cloudSettings(),
                        &controller->voice().speechController(),
                        [defaults] { defaults->setValue(firstRunSetupKey, true); }, window);
            },
            // It cannot be dismissed; were it closed anyway, it would come straight back.
            .dismissed = {},
            .afterClose = {},
    });
}

QDialog *RootWindow::makeSettingsView(QWidget *window)
{
    SettingsViewParts parts;
    parts.dataFolder = m_dataFolder;
    ChatController *chat = m_controller;
    VoiceChat &voice = chat->voice();
    parts.speech = &voice.speechController();
    // The two adapters are made at the first opening of the settings and kept as children of the
    // window, so later settings views use the same ones.
    if (!m_voiceSettings)
        m_voiceSettings = new ChatVoiceSettings(voice, this);
    parts.voice = m_voiceSettings;
    if (!m_weChat)
        m_weChat = new ChatWeChatAnalysis(chat->computerAssistant(), this);
    parts.weChat = m_weChat;
    // Only a recipe for the page: nothing is built until the settings view calls it, with the
    // parent the page is to have.
    parts.makeAccountPage = [chat](QWidget *parent) -> QWidget * {
        return new AccountSyncSettingsPage(*chat->accountController(), *chat, parent);
    };
    parts.chooseAgentWorkspace = [chat] { chat->computerAssistant().chooseAgentWorkspace(); };
    auto *view
            = new SettingsView(m_controller, std::move(parts), m_state->settingsSection(), window);
    WindowState *state = m_state;
    connect(view, &SettingsView::sectionChosen, state, &WindowState::setSettingsSection);
    // The view is the context object, so the connection ends with it and the captured pointer is
    // not used afterwards. This is how a request for another section, such as one from a link,
    // switches settings that are already open.
    connect(state, &WindowState::settingsSectionChanged, view,
            [view, state] { view->showSection(state->settingsSection()); });
    return view;
}

bool RootWindow::needsFirstRunSetup() const
{
    // Both parts are needed: someone signed out is not asked to set anything up, even when the
    // setup was never completed.
    return m_controller->accountController()->isSignedIn()
            && !m_defaults->boolean(firstRunSetupKey);
}

bool RootWindow::isShowingWorkspace() const
{
    // Goes by the page in the stack and not by the account, so it changes only when refreshGate()
    // has switched pages.
    return m_stack->currentWidget() == m_split;
}

void RootWindow::refreshGate()
{
    if (m_controller->accountController()->isSignedIn()) {
        m_stack->setCurrentWidget(m_split);
        // Answers a search request made while signed out. It has to follow the page switch, since
        // it tests which page is current.
        refreshSearchFocus();
        return;
    }
    // Made when first needed: a signed-in start never builds it.
    if (!m_onboarding) {
        // Kept once made: signing in only hides it, and a later sign-out shows the same page
        // again.
        m_onboarding = new RequiredOnboardingView(m_controller, m_stack);
        m_onboarding->setObjectName(QStringLiteral("onboardingView"));
        m_stack->addWidget(m_onboarding);
    }
    m_stack->setCurrentWidget(m_onboarding);
}

void RootWindow::refreshPreferences()
{
    const WorkspaceSettings &settings = m_controller->workspaceSettings();
    const WorkspacePreferences &preferences = settings.preferences();
    // Child widgets without a locale of their own take this one over. The theme below is shared by
    // the whole application, so it is not limited to this window.
    setLocale(settings.interfaceLocale());
    Theme::shared().apply(preferences.appearance, preferences.accent);
}

void RootWindow::refreshColumns()
{
    // Zero means the sidebar takes no room at the moment. A sidebar with some width keeps it
    // below, so showing the column does not undo a width the user chose.
    const bool collapsed = m_split->sizes().value(0) == 0;
    if (m_state->columnVisibility() == ColumnVisibility::all) {
        m_sidebar->show();
        if (collapsed) {
            // During construction the splitter has not been laid out and may be narrower than the
            // columns need, so at least 1100 is shared out. At a width of 1400 the full 1400 is
            // used; at 900 it is 1100, and QSplitter fits the two sizes to the room there is.
            const int total = qMax(m_split->width(), defaultSize.width());
            m_split->setSizes({defaultSidebarWidth, total - defaultSidebarWidth});
        }
    } else if (!collapsed) {
        // A sidebar the user dragged shut stays in place at no width, so that it can be dragged
        // out again.
        m_sidebar->hide();
    }
}

// A drag to zero sets detailOnly, and refreshColumns() then finds the column collapsed and leaves
// the widget and its handle in place. A drag back out sets all, and as the width is no longer
// zero, the dragged width stays.
void RootWindow::columnsMovedByUser()
{
    // Dragging the sidebar shut hides it; dragging it open shows it again.
    const bool open = m_split->sizes().value(0) > 0;
    m_state->setColumnVisibility(open ? ColumnVisibility::all : ColumnVisibility::detailOnly);
}

void RootWindow::refreshPetForGenerating()
{
    const bool generating = m_controller->generation().isGenerating();
    // An empty optional equals neither true nor false, so the first call always sets a text. After
    // that only a real change does, which keeps repeated signals from overwriting a text set for
    // another reason.
    if (m_lastGenerating == generating)
        return;
    m_lastGenerating = generating;
    DesktopPetController::shared().setStatusText(generating ? thinkingStatus : idleStatus);
}

void RootWindow::refreshPetForImageModel()
{
    const bool installing = m_controller->capabilities().isInstallingImageModel();
    if (m_lastInstallingImageModel == installing)
        return;
    // Remembered before the text is chosen, so the end of an installation counts as seen even when
    // a running answer prevents the idle text.
    m_lastInstallingImageModel = installing;
    if (installing)
        DesktopPetController::shared().setStatusText(imageModelStatus);
    else if (!m_controller->generation().isGenerating())
        DesktopPetController::shared().setStatusText(idleStatus);
}

bool RootWindow::isWeChatAnalyzeLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    // The name has to be the host part: written without the two slashes after the scheme it would
    // be a path, the host would be empty and the link would not match.
    return scheme == u"nimbra" && host == u"wechat-analyze";
}

void RootWindow::handleDeepLink(const QUrl &url)
{
    if (!isWeChatAnalyzeLink(url))
        return;
    // The section is chosen and the settings asked for before the analysis starts, so the place
    // that shows it is already on its way.
    m_state->openSettings(SettingsSection::connections);
    m_controller->computerAssistant().beginWeChatWindowAnalysis();
}

void RootWindow::newConversation()
{
    m_controller->conversationList().newConversation();
}

void RootWindow::searchConversations()
{
    // The column comes first because raising the flag can move the focus at once, and a hidden
    // search field cannot take it. While signed out, the flag stays raised until the working
    // layout is shown.
    m_state->setColumnVisibility(ColumnVisibility::all);
    m_state->setShouldFocusSearch(true);
}

void RootWindow::toggleSidebar()
{
    // There is no split view on the sign-in screen: nothing to toggle.
    if (!isShowingWorkspace())
        return;
    // Works on the state and not on the widget. A sidebar dragged shut counts as detailOnly, so
    // toggling brings it back, at the default width.
    m_state->setColumnVisibility(m_state->columnVisibility() == ColumnVisibility::all
                                         ? ColumnVisibility::detailOnly
                                         : ColumnVisibility::all);
}

void RootWindow::openSettings()
{
    m_state->openSettings();
}

void RootWindow::focusComposer()
{
    m_controller->composer().focusComposer();
}

void RootWindow::setAnswerMode(AnswerMode mode)
{
    m_controller->composer().setMode(mode);
}

void RootWindow::storeGeometry()
{
    // Whoever calls this, a save still waiting for its pause is covered by the one made here and
    // need not follow.
    m_geometrySave->stop();
    // Before the first showing the geometry is only what the constructor set, so it must not
    // replace the stored one.
    if (m_defaults && m_hasAppeared)
        m_defaults->setValue(geometryKey, saveGeometry());
}

void RootWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    // The constructor's own resizing and restoring are not the user's doing. The test also keeps
    // the timer from being used before the constructor has made it.
    if (m_hasAppeared)
        m_geometrySave->start();
}

void RootWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (m_hasAppeared)
        m_geometrySave->start();
}

void RootWindow::closeEvent(QCloseEvent *event)
{
    // Saved before the base class goes on with closing: the window is deleted afterwards, and the
    // timer with it, so a save still waiting would be lost.
    storeGeometry();
    QMainWindow::closeEvent(event);
}

void RootWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Show events come again when a hidden window returns; what follows must happen once for each
    // window.
    if (m_hasAppeared)
        return;
    m_hasAppeared = true;
    // The native window handle does not exist in the constructor, so the filter is installed here.
    if (m_reportFirstPaint && windowHandle())
        windowHandle()->installEventFilter(this);
    // Runs from the event loop after this handler has returned, so starting the services does not
    // hold up the showing. With the window as context, the call is dropped if the window is
    // deleted first.
    QTimer::singleShot(0, this, [this] {
        m_controller->startAccountServices();
        if (m_updates)
            m_updates->startPolling();
        m_sheets->setActive(true);
    });
}

bool RootWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The first exposure paints the window and puts the frame on the screen; the time is taken
    // once that has happened.
    if (m_reportFirstPaint && watched == windowHandle() && event->type() == QEvent::Expose) {
        // The event is delivered by hand here, so that the painting is over when the clock is
        // read. Returning its result keeps Qt from delivering a handled event a second time.
        const bool handled = watched->event(event);
        // An expose event is also sent when a window stops being visible. That one is passed over,
        // and the filter stays in place for the next.
        if (windowHandle()->isExposed()) {
            m_reportFirstPaint = false;
            windowHandle()->removeEventFilter(this);
            reportFirstPaint();
        }
        return handled;
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace nimbra
