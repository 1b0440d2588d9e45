/*
 * Builds a settings page of stacked cards once, in the constructor, and afterwards only updates
 * what those cards show. Clicks go out to the chat controller's workspace settings and local
 * capabilities, or to a callback taken from the parts. The results come back as change signals,
 * and those run one of two refresh methods that reread the current state in full. The refresh
 * methods use the member widgets without null checks, so the constructor creates them all before
 * it connects any signal or refreshes.
 */
#include "settings/ui/ConnectionsSettingsView.h"

#include "chat/ChatController.h"
#include "design/ActivityIndicator.h"
#include "design/GlassSurface.h"
#include "design/SymbolGlyph.h"
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"
#include "settings/ui/SettingsCard.h"
#include "settings/ui/SettingsWidgets.h"
#include "settings/ui/WeChatAnalysisCard.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// The chips of what the plug-in brings, on the thin material.
class ChipRow : public RoundedFill {
public:
    // The fill is passed as a callable instead of a finished value, which leaves RoundedFill free
    // to ask for it again later.
    explicit ChipRow(QWidget *parent)
        : RoundedFill(
                10, [] { return glass::fill(glass::Material::thin); }, parent)
    {
        setObjectName(QStringLiteral("pluginChips"));
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setSpacing(18);
        // The texts are UTF-16 literals because they hold Chinese characters. The symbol names are
        // plain ASCII, so reading them as Latin-1 below loses nothing.
        const std::pair<const char16_t *, const char *> chips[] = {
                {u"对话与思考", "brain.head.profile"},
                {u"本地生图", "paintbrush.pointed"},
                {u"电脑操作", "computermouse.fill"},
                {u"Swift 开发", "hammer.fill"},
        };
        for (const auto &[text, symbol] : chips) {
            auto *chip = new SymbolTextLabel(QString::fromLatin1(symbol), QString::fromUtf16(text),
                                             this);
            chip->setTextStyle(TextStyle::caption, QFont::Medium);
            chip->setColorRole(ColorRole::secondary);
            layout->addWidget(chip);
        }
        // Maximum makes the size hint the upper limit, so the filled background ends after the
        // last chip and does not stretch across a wide card.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
};

} // namespace

ConnectionsSettingsView::ConnectionsSettingsView(ChatController *controller,
                                                 const SettingsViewParts &parts, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);

    // 1. The account page.
    if (parts.makeAccountPage) {
        // The factory receives this page as the parent and may return null; the page then simply
        // starts with the plug-in card.
        if (QWidget *account = parts.makeAccountPage(this)) {
            // A name the account page already carries is kept. Only an unnamed page gets the
            // default one.
            account->setObjectName(account->objectName().isEmpty() ? QStringLiteral("accountPage")
                                                                   : account->objectName());
            page->addWidget(account);
        }
    }

    // 2. The plug-in card.
    auto *plugin = new SettingsCard(QStringLiteral("电脑助手插件"),
                                    QStringLiteral("computermouse.fill"), this);
    plugin->setObjectName(QStringLiteral("pluginCard"));
    plugin->addRow(new SettingsLabel(
            QStringLiteral("打开后，对话、生图和电脑操作会自动选择。电脑操作只在你明确下令时执行；"
                           "文件能力仅只读访问你选择的工作区。"),
            TextStyle::caption, ColorRole::secondary, plugin));
    plugin->addRow(new ChipRow(plugin), Qt::AlignLeft);
    m_chooseWorkspace = new SettingsButton(QStringLiteral("选择工作区"),
                                           QStringLiteral("folder.badge.plus"), plugin);
    m_chooseWorkspace->setObjectName(QStringLiteral("chooseWorkspaceButton"));
    plugin->addRow(m_chooseWorkspace, Qt::AlignLeft);
    // The path and its two buttons sit in one container, so refreshWorkspace can swap the whole
    // group against the choose button with a single visibility call.
    m_workspaceRows = new QWidget(plugin);
    m_workspaceRows->setObjectName(QStringLiteral("workspaceRows"));
    auto *rows = new QVBoxLayout(m_workspaceRows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    auto *pathRow = new QHBoxLayout;
    auto *pathLabel = new SettingsLabel(QStringLiteral("当前工作区"), TextStyle::body,
                                        ColorRole::primary, m_workspaceRows);
    // The caption stays on one line, while the path label beside it has the stretch factor and
    // takes the remaining width.
    pathLabel->setWordWrap(false);
    pathRow->addWidget(pathLabel, 0, Qt::AlignTop);
    auto *path = new SettingsLabel(QString(), TextStyle::body, ColorRole::primary, m_workspaceRows);
    path->setObjectName(QStringLiteral("workspacePath"));
    path->setSelectable(true);
    path->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // The row's caption goes into the description because refreshWorkspace uses the accessible
    // name for the path itself.
    path->setAccessibleDescription(pathLabel->text());
    m_workspacePath = path;
    pathRow->addWidget(path, 1);
    rows->addLayout(pathRow);
    auto *workspaceButtons = new QHBoxLayout;
    auto *change = new SettingsButton(QStringLiteral("更换工作区"), QStringLiteral("folder"),
                                      m_workspaceRows);
    change->setObjectName(QStringLiteral("changeWorkspaceButton"));
    auto *revoke = new SettingsButton(QStringLiteral("取消授权"), QString(), m_workspaceRows);
    revoke->setObjectName(QStringLiteral("clearWorkspaceButton"));
    revoke->setDestructive(true);
    workspaceButtons->addWidget(change);
    workspaceButtons->addWidget(revoke);
    workspaceButtons->addStretch(1);
    rows->addLayout(workspaceButtons);
    plugin->addRow(m_workspaceRows);
    plugin->addRow(new SettingsLabel(
            QStringLiteral("点击聊天框旁边的小鼠标按钮即可开启；删除、移动和覆盖文件默认关闭。"),
            TextStyle::caption, ColorRole::secondary, plugin));
    page->addWidget(plugin);

    // 3. The capability card.
    auto *capability = new SettingsCard(QStringLiteral("电脑助手能力"),
                                        QStringLiteral("arrow.down.circle"), this);
    capability->setObjectName(QStringLiteral("assistantCapabilityCard"));
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    // The colour callback asks for the readiness itself, so no colour is stored that could go
    // stale. It reads m_controller, which the initialiser list has set before this glyph exists,
    // so it can be called at any time from here on.
    m_capabilityIcon = new SymbolGlyph(
            QString(), SymbolGlyph::pixelSizeForPoints(17),
            [this] {
                return computerAssistantCapabilityIsReady() ? colorForRole(ColorRole::green)
                                                            : Theme::shared().accent();
            },
            capability);
    m_capabilityIcon->setObjectName(QStringLiteral("assistantCapabilityIcon"));
    header->addWidget(m_capabilityIcon, 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(3);
    m_capabilityTitle
            = new SettingsLabel(QString(), TextStyle::callout, ColorRole::primary, capability);
    m_capabilityTitle->setObjectName(QStringLiteral("assistantCapabilityTitle"));
    // The label's constructor call names only a text style, so the heavier weight is applied
    // separately here.
    textStyle::follow(m_capabilityTitle, TextStyle::callout, QFont::DemiBold);
    titles->addWidget(m_capabilityTitle);
    titles->addWidget(new SettingsLabel(
            QStringLiteral("首次约 5.3 GB。包含日常回答和屏幕理解；打开应用等基础操作无需下载。"),
            TextStyle::caption, ColorRole::secondary, capability));
    header->addLayout(titles, 1);
    // The spinner and the download button share this slot, and refreshCapability shows at most one
    // of them: the spinner during an installation, the button when nothing is installing and the
    // capability is not ready. When it is ready and idle, both are hidden.
    auto *action = new ActionSlot(capability);
    m_capabilitySpinner = new ActivityIndicator(ActivityIndicator::Size::small, action);
    m_capabilitySpinner->setObjectName(QStringLiteral("assistantCapabilitySpinner"));
    m_capabilitySpinner->setAccessibleName(QStringLiteral("正在下载电脑助手能力"));
    action->addWidget(m_capabilitySpinner);
    m_capabilityDownload = new SettingsButton(QStringLiteral("下载电脑助手能力"),
                                              QStringLiteral("arrow.down.circle"), action);
    m_capabilityDownload->setObjectName(QStringLiteral("assistantCapabilityDownloadButton"));
    action->addWidget(m_capabilityDownload);
    header->addWidget(action, 0, Qt::AlignVCenter);
    capability->addRow(header);
    m_capabilityProgress = new QProgressBar(capability);
    m_capabilityProgress->setObjectName(QStringLiteral("assistantCapabilityProgress"));
    // The bar is only 6 pixels high, which leaves no room for a percentage, so its meaning is
    // given to assistive tools through the accessible name.
    m_capabilityProgress->setTextVisible(false);
    m_capabilityProgress->setFixedHeight(6);
    m_capabilityProgress->setAccessibleName(QStringLiteral("下载进度"));
    capability->addRow(m_capabilityProgress);
    m_capabilityStatus
            = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, capability);
    m_capabilityStatus->setObjectName(QStringLiteral("assistantCapabilityStatus"));
    capability->addRow(m_capabilityStatus);
    page->addWidget(capability);

    // 4. The WeChat window card, when that part of the program is there.
    if (parts.weChat)
        page->addWidget(new WeChatAnalysisCard(parts.weChat, this));

    // The callback is copied, and the click handlers capture that copy by value. The parts arrive
    // as a reference that need not outlive this constructor, so capturing the reference could
    // leave the handlers with a dangling one.
    auto choose = parts.chooseAgentWorkspace;
    // Without a callback, both the choose and the change button stay visible in their turn but
    // cannot be clicked.
    m_chooseWorkspace->setEnabled(bool(choose));
    change->setEnabled(bool(choose));
    for (SettingsButton *button : {m_chooseWorkspace, change})
        connect(button, &QPushButton::clicked, this, [choose] {
            if (choose)
                choose();
        });
    // Revoking copies the preferences, clears only the workspace path and writes the whole set
    // back, so the other preferences keep the values just read. The handler touches no widget: the
    // rows change when preferencesChanged leads to refreshWorkspace.
    connect(revoke, &QPushButton::clicked, this, [this] {
        WorkspaceSettings &settings = m_controller->workspaceSettings();
        WorkspacePreferences preferences = settings.preferences();
        preferences.agentWorkspacePath.reset();
        settings.setPreferences(preferences);
    });
    LocalCapabilities *capabilities = &controller->capabilities();
    // The capabilities object is the connection's context, so Qt drops the connection when either
    // it or the button is destroyed, and the captured pointer is not used after that.
    connect(m_capabilityDownload, &QPushButton::clicked, capabilities,
            [capabilities] { capabilities->installVisionModel(); });

    connect(&controller->workspaceSettings(), &WorkspaceSettings::preferencesChanged, this,
            &ConnectionsSettingsView::refreshWorkspace);
    // The braced list compiles only while all four signals have the same signature; one with
    // different arguments would need a connect of its own. They share a single slot that rereads
    // everything, so the order in which they arrive does not matter.
    for (auto changed : {&LocalCapabilities::capabilityStatusesChanged,
                         &LocalCapabilities::isInstallingVisionModelChanged,
                         &LocalCapabilities::visionModelInstallProgressChanged,
                         &LocalCapabilities::visionModelInstallStatusChanged})
        connect(capabilities, changed, this, &ConnectionsSettingsView::refreshCapability);
    // The signals announce only later changes, so the first contents have to be filled in by hand.
    // Both calls need the widgets created above.
    refreshWorkspace();
    refreshCapability();
}

// A capability with no entry in the statuses counts as still being checked. The answer is
// therefore false until both entries exist and both say ready.
bool ConnectionsSettingsView::computerAssistantCapabilityIsReady() const
{
    const CapabilityStatuses &statuses = m_controller->capabilities().capabilityStatuses();
    return statuses.value(LocalCapability::assistant, CapabilityReadiness::checking)
            == CapabilityReadiness::ready
            && statuses.value(LocalCapability::vision, CapabilityReadiness::checking)
            == CapabilityReadiness::ready;
}

// Shows either the choose button or the path rows, never both, depending on whether a workspace
// path is set. With no path it returns early, and the old text stays in the label, which is hidden
// along with its rows.
void ConnectionsSettingsView::refreshWorkspace()
{
    const std::optional<QString> &path
            = m_controller->workspaceSettings().preferences().agentWorkspacePath;
    m_chooseWorkspace->setVisible(!path.has_value());
    m_workspaceRows->setVisible(path.has_value());
    if (!path)
        return;
    // At most two lines, the middle elided.
    const QFontMetrics metrics(m_workspacePath->font());
    // A label that has not been laid out yet does not have its real width, so at least 200 pixels
    // are assumed. Otherwise the first refresh, run from the constructor, could cut the path far
    // too short.
    const int width = std::max(200, m_workspacePath->width());
    QString shown = *path;
    // The path is measured as one line against a budget of two label widths. For a 300 pixel label
    // the budget is 600: a path of 550 is shown whole, while one of 900, with an average character
    // of 8, is elided to 592. The character held back leaves a little slack for the line break.
    if (metrics.horizontalAdvance(shown) > 2 * width)
        shown = metrics.elidedText(shown, Qt::ElideMiddle, 2 * width - metrics.averageCharWidth());
    m_workspacePath->setText(shown);
    // The tooltip and the accessible name are given the full path, so what the elision removes can
    // still be read.
    m_workspacePath->setToolTip(settingsUi::plainToolTip(*path));
    m_workspacePath->setAccessibleName(*path);
}

// Readiness and installation are read separately and can both be true. The title then says
// installed while the spinner and the progress bar are still shown.
void ConnectionsSettingsView::refreshCapability()
{
    const LocalCapabilities &capabilities = m_controller->capabilities();
    const bool ready = computerAssistantCapabilityIsReady();
    const bool installing = capabilities.isInstallingVisionModel();
    m_capabilityIcon->setSymbol(ready ? QStringLiteral("checkmark.circle.fill")
                                      : QStringLiteral("display.and.arrow.down"));
    // Readiness decides the colour as well as the symbol, and the colour comes from the callback
    // given in the constructor. The repaint request lets both change together.
    m_capabilityIcon->update();
    m_capabilityTitle->setText(ready ? QStringLiteral("电脑助手能力已安装")
                                     : QStringLiteral("电脑助手还需要屏幕理解能力"));
    m_capabilitySpinner->setVisible(installing);
    m_capabilityDownload->setVisible(!installing && !ready);
    m_capabilityProgress->setVisible(installing);
    const std::optional<double> &fraction = capabilities.visionModelInstallProgress();
    // QProgressBar counts in whole numbers, so the fraction is spread over 1000 steps: 0.4567
    // becomes 456, and 1.2 is clamped to 1 and becomes 1000.
    if (fraction) {
        m_capabilityProgress->setRange(0, 1000);
        m_capabilityProgress->setValue(int(std::clamp(*fraction, 0.0, 1.0) * 1000));
    } else {
        // A range from 0 to 0 is Qt's busy indicator, used here when no fraction is known. It is
        // also set when nothing is installing, but the bar is hidden then.
        m_capabilityProgress->setRange(0, 0);
    }
    const QString &status = capabilities.visionModelInstallStatus();
    // During an installation the line is always shown, with a stock text when the status is empty,
    // and always in the secondary colour, even if the status contains the failure word tested
    // below.
    if (installing) {
        m_capabilityStatus->setText(status.isEmpty() ? QStringLiteral("正在下载电脑助手能力…")
                                                     : status);
        m_capabilityStatus->setColorRole(ColorRole::secondary);
        m_capabilityStatus->setVisible(true);
    } else {
        // Once the installation is over, the last status stays as its outcome, and an empty one
        // hides the line. Orange depends on the literal word "失败" in the text, so rewording a
        // failure status without that word would also lose the colour.
        m_capabilityStatus->setText(status);
        m_capabilityStatus->setColorRole(status.contains(u"失败") ? ColorRole::orange
                                                                  : ColorRole::secondary);
        m_capabilityStatus->setVisible(!status.isEmpty());
    }
}

} // namespace nimbra
