#pragma once

#include "chat/ChatTypes.h"
#include "runtime/ModelCapabilityChecker.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

struct ChatServices;

// What this computer can answer with (the capabilities the runtime probe finds) and the installs
// that add to it: the computer assistant's runtime, the image model's download and the voice
// model, each with its status text as it runs.
class LocalCapabilities : public QObject {
    Q_OBJECT
    Q_PROPERTY(CapabilityStatuses capabilityStatuses READ capabilityStatuses NOTIFY
                       capabilityStatusesChanged)
    Q_PROPERTY(bool isInstallingVisionModel READ isInstallingVisionModel NOTIFY
                       isInstallingVisionModelChanged)
    Q_PROPERTY(std::optional<double> visionModelInstallProgress READ visionModelInstallProgress
                       NOTIFY visionModelInstallProgressChanged)
    Q_PROPERTY(QString visionModelInstallStatus READ visionModelInstallStatus NOTIFY
                       visionModelInstallStatusChanged)
    Q_PROPERTY(bool isInstallingImageModel READ isInstallingImageModel NOTIFY
                       isInstallingImageModelChanged)
    Q_PROPERTY(QString imageModelInstallStatus READ imageModelInstallStatus NOTIFY
                       imageModelInstallStatusChanged)
    Q_PROPERTY(bool isWaitingForRuntime READ isWaitingForRuntime NOTIFY isWaitingForRuntimeChanged)

public:
    // Every capability starts as being checked. `showError`: where a voice download that cannot
    // start says why.
    LocalCapabilities(std::shared_ptr<const ChatServices> services, ErrorReport showError,
                      QObject *parent = nullptr);
    ~LocalCapabilities() override;

    const CapabilityStatuses &capabilityStatuses() const { return m_capabilityStatuses; }
    bool isInstallingVisionModel() const { return m_isInstallingVisionModel; }
    const std::optional<double> &visionModelInstallProgress() const
    {
        return m_visionModelInstallProgress;
    }
    const QString &visionModelInstallStatus() const { return m_visionModelInstallStatus; }
    bool isInstallingImageModel() const { return m_isInstallingImageModel; }
    const QString &imageModelInstallStatus() const { return m_imageModelInstallStatus; }
    // The image and voice installs of installRecommended() wait for the vision install to set up
    // the runtime they run in.
    bool isWaitingForRuntime() const { return m_isWaitingForRuntime; }

    CapabilityReadiness overallCapabilityReadiness() const;
    bool isImageModelInstalled() const;
    // Probes again in a job; only the latest probe publishes.
    void refreshCapabilityStatuses();
    void installVisionModel();
    void installImageModel();
    void downloadVoiceModel();
    // The three recommended installs: vision, image and voice. The image and voice installs run
    // in the runtime's environment; where no runtime project resolves yet, they start once the
    // vision install has made one, and not at all when it fails.
    void installRecommended();

signals:
    void capabilityStatusesChanged();
    void isInstallingVisionModelChanged();
    void visionModelInstallProgressChanged();
    void visionModelInstallStatusChanged();
    void isInstallingImageModelChanged();
    void imageModelInstallStatusChanged();
    void isWaitingForRuntimeChanged();
    // The computer assistant's runtime is there (found, or just installed): a request that
    // failed for want of it may run again.
    void computerAssistantReady();

private:
    void setCapabilityStatuses(const CapabilityStatuses &value);
    void setIsInstallingVisionModel(bool value);
    void setVisionModelInstallProgress(const std::optional<double> &value);
    void setVisionModelInstallStatus(const QString &value);
    void setIsInstallingImageModel(bool value);
    void setImageModelInstallStatus(const QString &value);
    void setIsWaitingForRuntime(bool value);

    std::shared_ptr<const ChatServices> m_services;
    ErrorReport m_showError;
    quint64 m_capabilityToken = 0;

    CapabilityStatuses m_capabilityStatuses;
    bool m_isInstallingVisionModel = false;
    std::optional<double> m_visionModelInstallProgress;
    QString m_visionModelInstallStatus;
    bool m_isInstallingImageModel = false;
    QString m_imageModelInstallStatus;
    bool m_isWaitingForRuntime = false;
};

} // namespace nimbra
