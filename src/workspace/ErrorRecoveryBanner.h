#pragma once

#include "design/GlassSurface.h"

#include <QString>

class QLabel;

namespace nimbra {

class PlainButton;

// The error line above the composer: a warning symbol, the error text (plain, wrapped, never
// cut) and the recovery buttons the error calls for, then the close button. It holds no state of
// its own: the composer sets what to show, and each button only reports its click. Screen readers
// meet it as one group named "错误：" and the text, with the text and buttons inside.
class ErrorRecoveryBanner : public GlassPanel {
    Q_OBJECT
public:
    struct State {
        QString message;
        bool canRetry = false;
        bool isVisionError = false; // "安装照片理解" rather than "检查能力"
        // The computer assistant's runtime is missing: its download group, and no install or
        // check button.
        bool isComputerAssistantDependencyError = false;
        bool isInstallingComputerAssistantCapability = false; // progress line for the download
        bool showsDiagnostics = false; // the install or check button may show
        bool operator==(const State &) const = default;
    };

    explicit ErrorRecoveryBanner(QWidget *parent = nullptr);

    void setState(const State &state);
    const State &state() const { return m_state; }

signals:
    void retryRequested();
    // "下载电脑助手能力" and "安装照片理解" ask for the same install.
    void installRequested();
    void diagnosticsRequested();
    void dismissRequested();

private:
    State m_state;
    QLabel *m_message;
    QWidget *m_downloadProgress;
    PlainButton *m_download;
    PlainButton *m_retry;
    PlainButton *m_installPhotos;
    PlainButton *m_diagnostics;
    PlainButton *m_close;
};

} // namespace nimbra
