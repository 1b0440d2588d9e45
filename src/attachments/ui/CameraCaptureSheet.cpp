/*
 * Shows the state of a camera controller in a dialog and passes the path of the captured photo to
 * its caller. Each status change leads to refresh(), which picks a status panel or the live
 * preview and sets the capture button to match. Showing the sheet installs the photo handler and
 * starts the camera; hiding it removes the handler, discards a pending photo and stops the camera.
 * A captured photo goes to the caller's handler first and then closes the sheet by accepting it.
 * The sheet owns the controller, and the preview must go before it.
 */
#include "attachments/ui/CameraCaptureSheet.h"

#include "attachments/CameraCaptureController.h"
#include "attachments/ui/CameraPreview.h"
#include "design/AccessibilitySettings.h"
#include "design/ActivityIndicator.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr int sheetMargin = 20;
constexpr int rowSpacing = 16;
constexpr int sheetMinimumWidth = 560;
constexpr int sheetMinimumHeight = 480;
constexpr qreal contentRadius = 16;
constexpr int panelPadding = 32;
constexpr int panelSpacing = 12;
// The upper limit for the detail text; showPanel() makes the label narrower when the text is
// shorter.
constexpr int detailWidth = 360;
constexpr qreal panelSymbolPoints = 36;
constexpr int spinnerSide = 32;
constexpr int captureLabelWidth = 112;
constexpr int tagInset = 12;

const QString captureTitle = QStringLiteral("拍摄照片");
const QString capturingTitle = QStringLiteral("正在拍摄…");

// Plain text keeps QLabel from guessing at rich text, so a message containing something like <b>
// is shown as written.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Starts from the widget's own palette, so the roles not set here keep their colours.
void setForeground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// "正在拍摄…" over the preview: caption text on a capsule of the regular material, whatever Reduce
// Transparency says.
class CapturingTag : public QWidget {
public:
    explicit CapturingTag(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("capturingTag"));
        setAccessibleName(capturingTitle);
        setFont(textStyle::font(TextStyle::caption, QFont::Medium));
        // A fixed policy holds the tag at its sizeHint(), so the layout cannot stretch the capsule
        // across the preview.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The colours are read at paint time, so a repaint is all a theme change needs.
        connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    }

    QSize sizeHint() const override
    {
        // Adds 12 pixels at each side and 7 above and below: a text of 60 by 16 gives a tag of 84
        // by 30.
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(capturingTitle) + 2 * 12, metrics.height() + 2 * 7};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ThemeColors &colors = Theme::shared().colors();
        const QRectF shape(rect());
        // A radius of half the height rounds the ends fully: a tag 30 high gets a radius of 15.
        painter.fillPath(glass::roundedRect(shape, shape.height() / 2),
                         glass::fill(glass::Material::regular, colors, false));
        glass::paintOutline(painter, shape, shape.height() / 2);
        painter.setPen(colors.primaryLabel);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, capturingTitle);
    }
};

} // namespace

// Builds all the widgets once; later changes only switch pages, texts and visibility. `camera`
// must not be null, as its session is handed to the preview and the sheet becomes its parent.
CameraCaptureSheet::CameraCaptureSheet(CameraCaptureController *camera, CaptureHandler onCapture,
                                       std::function<void()> openCameraSettings, QWidget *parent)
    : QDialog(parent),
      m_camera(camera),
      m_onCapture(std::move(onCapture)),
      m_openCameraSettings(std::move(openCameraSettings))
{
    setObjectName(QStringLiteral("cameraCaptureSheet"));
    setWindowTitle(QStringLiteral("拍照"));
    setMinimumSize(sheetMinimumWidth, sheetMinimumHeight);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(sheetMargin, sheetMargin, sheetMargin, sheetMargin);
    column->setSpacing(rowSpacing);

    // Row 1: the title and "取消".
    auto *header = new QHBoxLayout;
    auto *title = plainLabel(QStringLiteral("拍照"), this);
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setFont(textStyle::font(TextStyle::title3, QFont::DemiBold));
    auto *cancel = new GlassButton(QStringLiteral("取消"), false, this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAccessibleName(QStringLiteral("取消"));
    // Rejecting hides the dialog, so hideEvent() does the stopping and nothing more is needed
    // here.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(cancel);
    column->addLayout(header);

    // Row 2: a status panel or the live preview.
    // A rounded plate of the regular material (the opaque control background under Reduce
    // Transparency), the content clipped to it.
    auto *content = new RoundedFill(
            contentRadius, [] { return glass::fill(glass::Material::regular); }, this);
    content->setObjectName(QStringLiteral("cameraContent"));
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The order in which pages are added matters: the status panel becomes index 0 and the preview
    // index 1, and showPanel() and refresh() select them by these numbers.
    m_pages = new QStackedLayout(content);

    auto *panelPage = new QWidget(content);
    auto *panelCentre = new QVBoxLayout(panelPage);
    panelCentre->setContentsMargins(0, 0, 0, 0);
    m_panel = new QWidget(panelPage);
    m_panel->setObjectName(QStringLiteral("statusPanel"));
    auto *panel = new QVBoxLayout(m_panel);
    panel->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    panel->setSpacing(panelSpacing);
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::regular, m_panel);
    m_spinner->setObjectName(QStringLiteral("statusSpinner"));
    m_spinner->setFixedSize(spinnerSide, spinnerSide);
    // The colour is passed as a function and not as a value, so it can be asked for again after a
    // theme change.
    m_symbol = new SymbolGlyph(
            QStringLiteral("camera"), SymbolGlyph::pixelSizeForPoints(panelSymbolPoints),
            [] { return Theme::shared().colors().secondaryLabel; }, m_panel);
    m_symbol->setObjectName(QStringLiteral("statusSymbol"));
    m_title = plainLabel(QString(), m_panel);
    m_title->setObjectName(QStringLiteral("statusTitle"));
    m_title->setFont(textStyle::font(TextStyle::headline));
    m_title->setAlignment(Qt::AlignCenter);
    m_detail = plainLabel(QString(), m_panel);
    m_detail->setObjectName(QStringLiteral("statusDetail"));
    m_detail->setWordWrap(true);
    m_detail->setAlignment(Qt::AlignCenter);
    // Starts without a text or an action; showPanel() sets both for each status and hides the
    // button when there is nothing to do.
    m_panelButton = new GlassButton(QString(), false, m_panel);
    m_panelButton->setObjectName(QStringLiteral("statusAction"));
    connect(m_panelButton, &QPushButton::clicked, this, [this] {
        // Runs a copy, because the action may change the status. "重试" starts the camera again, and
        // the refresh() that follows replaces m_panelAction while the action is still running.
        if (std::function<void()> action = m_panelAction)
            action();
    });
    panel->addWidget(m_spinner, 0, Qt::AlignHCenter);
    panel->addWidget(m_symbol, 0, Qt::AlignHCenter);
    panel->addWidget(m_title, 0, Qt::AlignHCenter);
    panel->addWidget(m_detail, 0, Qt::AlignHCenter);
    panel->addWidget(m_panelButton, 0, Qt::AlignHCenter);
    panelCentre->addWidget(m_panel, 0, Qt::AlignCenter);
    m_pages->addWidget(panelPage);

    m_previewPage = new QWidget(content);
    auto *overlay = new QGridLayout(m_previewPage);
    overlay->setContentsMargins(0, 0, 0, 0);
    m_preview = new CameraPreview(camera->session(), m_previewPage);
    m_preview->setCornerRadius(contentRadius);
    // Created after the preview with the same parent, so it is stacked above the preview and stays
    // visible over the picture.
    m_tag = new CapturingTag(m_previewPage);
    overlay->addWidget(m_preview, 0, 0);
    auto *tagRow = new QVBoxLayout;
    tagRow->setContentsMargins(tagInset, tagInset, tagInset, tagInset);
    tagRow->addWidget(m_tag, 0, Qt::AlignHCenter | Qt::AlignTop);
    tagRow->addStretch(1);
    // The same grid cell as the preview, so the two overlap. The stretch below the tag keeps it at
    // the top edge, inset by 12.
    overlay->addLayout(tagRow, 0, 0);
    m_pages->addWidget(m_previewPage);
    column->addWidget(content, 1);

    // Row 3: the capture button, in "ready" and "capturing" only. Return presses it: it is the
    // dialog's one default button, and no other button takes Return.
    m_captureRow = new QWidget(this);
    auto *captureRow = new QHBoxLayout(m_captureRow);
    captureRow->setContentsMargins(0, 0, 0, 0);
    m_captureButton = new GlassButton(captureTitle, true, m_captureRow);
    m_captureButton->setObjectName(QStringLiteral("captureButton"));
    m_captureButton->setSymbol(QStringLiteral("camera.fill"));
    m_captureButton->setFont(textStyle::font(TextStyle::body, QFont::Medium));
    m_captureButton->setAccessibleName(captureTitle);
    // 112 for the label plus 12 at each side makes at least 136, which gives the button a common
    // minimum for its two titles.
    m_captureButton->setMinimumWidth(captureLabelWidth + 2 * 12);
    captureRow->addStretch(1);
    captureRow->addWidget(m_captureButton);
    captureRow->addStretch(1);
    column->addWidget(m_captureRow);
    // A push button inside a QDialog is auto-default from the start and would take Return while it
    // has the focus, so this is switched off for all three.
    for (QPushButton *button :
         {static_cast<QPushButton *>(cancel), static_cast<QPushButton *>(m_panelButton),
          static_cast<QPushButton *>(m_captureButton)})
        button->setAutoDefault(false);
    m_captureButton->setDefault(true);
    connect(m_captureButton, &QPushButton::clicked, this, [this] {
        if (m_camera)
            m_camera->capture();
    });

    // The label keeps the palette it was given, so the colour has to be set now and again after
    // each theme change.
    auto applyColors = [this] { setForeground(m_detail, Theme::shared().colors().secondaryLabel); };
    applyColors();
    connect(&Theme::shared(), &Theme::changed, this, applyColors);

    // From here on the sheet owns the controller, which make() creates without a parent.
    camera->setParent(this);
    connect(camera, &CameraCaptureController::statusChanged, this, &CameraCaptureSheet::refresh);
    // No signal has come yet, so the first state is drawn by hand.
    refresh();
}

CameraCaptureSheet::~CameraCaptureSheet()
{
    // The preview unbinds from the camera's session when it goes: before the camera does.
    delete m_preview;
}

// open() returns at once and leaves the dialog modal to its window. The result arrives through
// `onCapture`, not through the return value.
CameraCaptureSheet *CameraCaptureSheet::present(QWidget *window,
                                                std::unique_ptr<CameraBackend> camera,
                                                JobPool &jobs, PhotoSessionStore &store,
                                                CaptureHandler onCapture,
                                                std::function<void()> openCameraSettings)
{
    auto *sheet = make(window, std::move(camera), jobs, store, std::move(onCapture),
                       std::move(openCameraSettings));
    sheet->open();
    return sheet;
}

// Builds the sheet without showing it; the camera starts only once it is shown.
CameraCaptureSheet *CameraCaptureSheet::make(QWidget *window, std::unique_ptr<CameraBackend> camera,
                                             JobPool &jobs, PhotoSessionStore &store,
                                             CaptureHandler onCapture,
                                             std::function<void()> openCameraSettings)
{
    auto *controller = new CameraCaptureController(std::move(camera), jobs, store);
    auto *sheet = new CameraCaptureSheet(controller, std::move(onCapture),
                                         std::move(openCameraSettings), window);
    // The sheet deletes itself when closed, so the returned pointer must not be used after that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    return sheet;
}

CameraCaptureController &CameraCaptureSheet::camera() const
{
    return *m_camera;
}

void CameraCaptureSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous event comes from the window system, for example when a minimised window is
    // restored. hideEvent() left the camera alone in that case, so there is nothing to start
    // again.
    if (event->spontaneous() || !m_camera)
        return;
    // Set at each showing, because hideEvent() clears it, and before start(), so that no photo can
    // arrive without a receiver.
    m_camera->setOnCapturedPhoto([this](const QString &path) {
        if (m_onCapture)
            m_onCapture(path);
        accept();
    });
    m_camera->start();
}

// Cancelling and a finished capture both end here, since reject() and accept() hide the dialog.
void CameraCaptureSheet::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // Minimising the window is no closing.
    if (event->spontaneous() || !m_camera)
        return;
    // A photo still on its way would otherwise be attached after the user went away.
    m_camera->setOnCapturedPhoto({});
    // The handler is already gone at this point, so nothing that discarding or stopping sets off
    // can reach the caller as a photo.
    m_camera->discardPendingPhoto();
    m_camera->stop();
}

// Fills the status page and brings it to the front. Spinner and symbol exclude each other:
// progress shows the spinner, everything else the symbol. The button appears only when it has both
// a title and an action.
void CameraCaptureSheet::showPanel(const QString &symbol, const QString &title,
                                   const QString &detail, bool showsProgress,
                                   const QString &actionTitle, std::function<void()> action)
{
    m_spinner->setVisible(showsProgress);
    // The spinner speaks the panel's title while it turns and has no name while hidden.
    m_spinner->setAccessibleName(showsProgress ? title : QString());
    m_symbol->setVisible(!showsProgress);
    m_symbol->setSymbol(symbol);
    m_title->setText(title);
    m_detail->setText(detail);
    // A wrapping label picks a narrow width of its own: as wide as the text, up to the limit.
    const int natural = QFontMetrics(m_detail->font()).horizontalAdvance(detail) + 2;
    // Two pixels of slack keep a short text on one line. A text 200 wide gets a label of 202; one
    // 500 wide is held to 360 and wraps.
    m_detail->setFixedWidth(qMin(detailWidth, natural));
    m_panel->setAccessibleName(title);
    m_panel->setAccessibleDescription(detail);
    // An empty function counts as no action: without a handler for the camera settings the
    // "denied" panel simply has no button.
    const bool hasAction = !actionTitle.isEmpty() && action;
    // Cleared when there is no action, so that one from an earlier status cannot linger behind the
    // hidden button.
    m_panelAction = hasAction ? std::move(action) : std::function<void()>();
    m_panelButton->setText(actionTitle);
    m_panelButton->setAccessibleName(actionTitle);
    m_panelButton->setVisible(hasAction);
    m_pages->setCurrentIndex(0);
}

// Derives the whole view from the current status and remembers nothing about the previous one, so
// it may be called at any time and repeated calls give the same result.
void CameraCaptureSheet::refresh()
{
    if (!m_camera)
        return;
    const CameraCaptureStatus status = m_camera->status();
    using Kind = CameraCaptureStatus::Kind;
    // The two kinds that show the preview page are also the ones that show the capture row.
    const bool live = status.kind == Kind::ready || status.kind == Kind::capturing;
    switch (status.kind) {
    // The three steps before a picture is available look the same to the user, so the panel does
    // not flicker between texts.
    case Kind::idle:
    case Kind::checkingPermission:
    case Kind::configuring:
        showPanel(QStringLiteral("camera"), QStringLiteral("正在准备相机…"),
                  QStringLiteral("相机画面只在这台电脑上处理。"), true);
        break;
    case Kind::denied:
        showPanel(QStringLiteral("camera.fill"), QStringLiteral("相机权限已关闭"),
                  QStringLiteral("当前用户没有使用相机设备的权限。请在系统中允许使用相机（例如将"
                                 "当前用户加入 video 组）后重新打开此窗口。"),
                  false, QStringLiteral("打开系统设置"), m_openCameraSettings);
        break;
    // No action is passed, so this panel has no button.
    case Kind::unavailable:
        showPanel(QStringLiteral("camera.badge.ellipsis"), QStringLiteral("没有找到可用相机"),
                  QStringLiteral("请连接相机后再试，或选择一张本地照片。"));
        break;
    // The detail text is the controller's own message, and the button runs the same start() as
    // showing the sheet does.
    case Kind::failed:
        showPanel(QStringLiteral("exclamationmark.triangle"), QStringLiteral("无法使用相机"),
                  status.message, false, QStringLiteral("重试"), [this] {
                      if (m_camera)
                          m_camera->start();
                  });
        break;
    case Kind::ready:
    case Kind::capturing: m_pages->setCurrentIndex(1); break;
    }
    // Every redraw hands the session to the preview again.
    m_preview->bind();
    m_tag->setVisible(status.kind == Kind::capturing);
    m_captureRow->setVisible(live);
    // Disabled while a photo is being taken, so neither a click nor Return can ask for a second
    // one meanwhile. The row itself stays visible and only its text changes.
    m_captureButton->setEnabled(status.kind == Kind::ready);
    m_captureButton->setText(status.kind == Kind::capturing ? capturingTitle : captureTitle);
}

} // namespace nimbra
