/*
 * Two cards that show whether a local model is present and let the user start its download. Each
 * builds its widgets once with empty state labels, connects to the capabilities object's change
 * signals, and leaves all state to its refresh, which reads everything afresh. The install buttons
 * only pass the request on; the spinner, the texts and the button's own visibility change when the
 * capabilities object signals. That object is held by plain pointer and must outlive the cards.
 */
#include "settings/ui/LocalModelCards.h"

#include "chat/LocalCapabilities.h"
#include "design/ActivityIndicator.h"
#include "design/SymbolTextLabel.h"
#include "settings/ui/SettingsWidgets.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace nimbra {

VisionModelSettingsCard::VisionModelSettingsCard(LocalCapabilities *capabilities, QWidget *parent)
    : SettingsCard(QStringLiteral("照片理解"), QStringLiteral("eye"), parent),
      m_capabilities(capabilities)
{
    setObjectName(QStringLiteral("visionModelCard"));
    auto *row = new QHBoxLayout;
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_state = new SettingsLabel(QString(), TextStyle::callout, ColorRole::primary, this);
    m_state->setObjectName(QStringLiteral("visionState"));
    textStyle::follow(m_state, TextStyle::callout, QFont::DemiBold);
    texts->addWidget(m_state);
    texts->addWidget(new SettingsLabel(
            QStringLiteral("电脑助手完整能力首次约 5.3 GB，包含日常回答与照片理解。"),
            TextStyle::caption, ColorRole::secondary, this));
    // The stretch gives the texts all spare width and keeps the action at the trailing edge.
    row->addLayout(texts, 1);
    // The spinner and the button share this slot; refresh never shows both at once.
    auto *action = new ActionSlot(this);
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, action);
    m_spinner->setObjectName(QStringLiteral("visionSpinner"));
    // The spinner has no text of its own, so this name tells a screen reader what is going on.
    m_spinner->setAccessibleName(QStringLiteral("正在安装"));
    action->addWidget(m_spinner);
    m_download = new SettingsButton(QStringLiteral("下载电脑助手能力"),
                                    QStringLiteral("arrow.down.circle"), action);
    m_download->setObjectName(QStringLiteral("visionDownloadButton"));
    action->addWidget(m_download);
    row->addWidget(action, 0, Qt::AlignVCenter);
    addRow(row);
    m_status = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, this);
    m_status->setObjectName(QStringLiteral("visionStatus"));
    addRow(m_status);

    // With the capabilities object as context, Qt drops the connection if that object is
    // destroyed, so the captured pointer is not used after that.
    connect(m_download, &QPushButton::clicked, capabilities,
            [capabilities] { capabilities->installVisionModel(); });
    // The three signals can share one loop because their member pointers have the same type; a
    // signal with different parameters would not compile in this list and needs its own connect.
    for (auto changed : {&LocalCapabilities::capabilityStatusesChanged,
                         &LocalCapabilities::isInstallingVisionModelChanged,
                         &LocalCapabilities::visionModelInstallStatusChanged})
        connect(capabilities, changed, this, &VisionModelSettingsCard::refresh);
    refresh();
}

// Turns readiness and the installing flag into what is visible. Installing shows the spinner
// alone, not ready and idle shows the button alone, and ready and idle shows neither. If an
// install runs while the capability is already ready, the spinner still shows.
void VisionModelSettingsCard::refresh()
{
    // A capability with no entry yet counts as checking, and anything but ready is shown as not
    // installed, so the download is offered even before a first result is in.
    const bool ready = m_capabilities->capabilityStatuses().value(LocalCapability::vision,
                                                                  CapabilityReadiness::checking)
            == CapabilityReadiness::ready;
    const bool installing = m_capabilities->isInstallingVisionModel();
    m_state->setText(ready ? QStringLiteral("照片理解已安装") : QStringLiteral("照片理解尚未安装"));
    m_spinner->setVisible(installing);
    m_download->setVisible(!installing && !ready);
    const QString &status = m_capabilities->visionModelInstallStatus();
    m_status->setText(status);
    // An empty status hides its label instead of leaving a blank line in the card.
    m_status->setVisible(!status.isEmpty());
    // The only sign of failure used here is the word "失败" in the status text. Rewording the
    // failure messages where they are made would silently lose the orange colour.
    m_status->setColorRole(status.contains(u"失败") ? ColorRole::orange : ColorRole::secondary);
}

// Built on a bare glass panel and not on SettingsCard, so the margins, the spacing and the heading
// are set up here by hand.
ImageModelSettingsCard::ImageModelSettingsCard(LocalCapabilities *capabilities, QWidget *parent)
    : GlassPanel(12, /*shadow*/ false, parent), m_capabilities(capabilities)
{
    setObjectName(QStringLiteral("imageModelCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto *heading = new SymbolTextLabel(QStringLiteral("paintbrush.pointed"),
                                        QStringLiteral("本地生图"), this);
    heading->setObjectName(QStringLiteral("heading"));
    heading->setTextStyle(TextStyle::headline);
    layout->addWidget(heading);

    auto *row = new QHBoxLayout;
    m_dot = new StatusDot(8, ColorRole::orange, this);
    m_dot->setObjectName(QStringLiteral("imageModelDot"));
    row->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_state = new SettingsLabel(QString(), TextStyle::body, ColorRole::primary, this);
    m_state->setObjectName(QStringLiteral("imageModelState"));
    row->addWidget(m_state, 1);
    auto *action = new ActionSlot(this);
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, action);
    m_spinner->setObjectName(QStringLiteral("imageModelSpinner"));
    m_spinner->setAccessibleName(QStringLiteral("正在下载"));
    action->addWidget(m_spinner);
    m_install = new SettingsButton(QStringLiteral("安装生图模型"),
                                   QStringLiteral("arrow.down.circle"), action);
    m_install->setObjectName(QStringLiteral("imageModelInstallButton"));
    action->addWidget(m_install);
    row->addWidget(action, 0, Qt::AlignVCenter);
    layout->addLayout(row);
    m_status = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, this);
    m_status->setObjectName(QStringLiteral("imageModelStatus"));
    layout->addWidget(m_status);
    auto *note = new SettingsLabel(QStringLiteral("首次安装约 1.1 GB。安装完成后无需重复下载。"),
                                   TextStyle::caption, ColorRole::secondary, this);
    note->setObjectName(QStringLiteral("imageModelNote"));
    layout->addWidget(note);

    connect(m_install, &QPushButton::clicked, capabilities,
            [capabilities] { capabilities->installImageModel(); });
    // Whether the files are complete is read afresh at each redraw the download's end causes.
    for (auto changed : {&LocalCapabilities::isInstallingImageModelChanged,
                         &LocalCapabilities::imageModelInstallStatusChanged})
        connect(capabilities, changed, this, &ImageModelSettingsCard::refresh);
    // Sets the first state, since the signals report only later changes.
    refresh();
}

// Follows the same rule as the vision card: the spinner while installing, the button when idle and
// not installed, neither once installed. The dot follows the installed state alone and so stays
// orange during a first download.
void ImageModelSettingsCard::refresh()
{
    const bool installed = m_capabilities->isImageModelInstalled();
    const bool installing = m_capabilities->isInstallingImageModel();
    m_dot->setColorRole(installed ? ColorRole::green : ColorRole::orange);
    m_state->setText(installed ? QStringLiteral("生图模型已安装")
                               : QStringLiteral("生图模型未安装"));
    m_spinner->setVisible(installing);
    m_install->setVisible(!installing && !installed);
    const QString &status = m_capabilities->imageModelInstallStatus();
    m_status->setText(status);
    m_status->setVisible(!status.isEmpty());
}

} // namespace nimbra
