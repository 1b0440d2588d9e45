#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

class QLabel;
class QStackedLayout;

namespace nimbra {

class ActivityIndicator;
class CameraBackend;
class CameraCaptureController;
class JobPool;
class PhotoSessionStore;
class CameraPreview;
class GlassButton;
class SymbolGlyph;

// The sheet in which the user takes one photo: a live preview, a panel for every other state of
// the camera (preparing, no access, no camera, failure) and one capture button. The photo it
// hands over is already the normalised JPEG in this run's photo folder.
//
// Showing the sheet starts its camera; however it closes, its camera stops, and a photo still on
// its way then reaches no one (its file is removed). "取消" and Escape close it in every state.
// A delivered photo goes to `onCapture` first; then the sheet closes itself (accept()).
class CameraCaptureSheet : public QDialog {
    Q_OBJECT
public:
    using CaptureHandler = std::function<void(const QString &path)>;

    // Takes `camera`, made for this showing, as its child. `openCameraSettings` is where the
    // "no access" panel sends the user; without one that panel offers no button.
    CameraCaptureSheet(CameraCaptureController *camera, CaptureHandler onCapture,
                       std::function<void()> openCameraSettings = {}, QWidget *parent = nullptr);
    ~CameraCaptureSheet() override;

    // Opens a sheet on `camera` (the computer's: QtCameraBackend) over `window`, window-modal
    // through open(), for one showing: it deletes itself, with its camera, once closed. Its
    // finished() tells the owner.
    static CameraCaptureSheet *present(QWidget *window, std::unique_ptr<CameraBackend> camera,
                                       JobPool &jobs, PhotoSessionStore &store,
                                       CaptureHandler onCapture,
                                       std::function<void()> openCameraSettings = {});
    // The same sheet, not yet shown: for an owner that sets its frame and opens it itself
    // (changing the frame of a shown window unmaps it, and a window manager may drop the map
    // that follows).
    static CameraCaptureSheet *make(QWidget *window, std::unique_ptr<CameraBackend> camera,
                                    JobPool &jobs, PhotoSessionStore &store,
                                    CaptureHandler onCapture,
                                    std::function<void()> openCameraSettings = {});

    CameraCaptureController &camera() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void showPanel(const QString &symbol, const QString &title, const QString &detail,
                   bool showsProgress = false, const QString &actionTitle = {},
                   std::function<void()> action = {});

    QPointer<CameraCaptureController> m_camera;
    CaptureHandler m_onCapture;
    std::function<void()> m_openCameraSettings;
    std::function<void()> m_panelAction;

    QStackedLayout *m_pages = nullptr;
    QWidget *m_panel = nullptr;
    ActivityIndicator *m_spinner = nullptr;
    SymbolGlyph *m_symbol = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_detail = nullptr;
    GlassButton *m_panelButton = nullptr;
    QWidget *m_previewPage = nullptr;
    CameraPreview *m_preview = nullptr;
    QWidget *m_tag = nullptr;
    QWidget *m_captureRow = nullptr;
    GlassButton *m_captureButton = nullptr;
};

} // namespace nimbra
