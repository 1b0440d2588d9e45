// Local capabilities and the installs that provide them.
#include "chat/ChatController.h"

#include "platform/Background.h"
#include "platform/Codecs.h"
#include "platform/MainDispatcher.h"
#include "platform/Subprocess.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/ModelCapabilityChecker.h"

#include <QPointer>

#include <chrono>
#include <thread>

namespace nimbra {

// Tracks whether the local capabilities are ready and runs the installs that provide them.
// refreshCapabilityStatuses marks every capability as checking, probes in a background job and
// publishes the answers through mainDispatcher; overallCapabilityReadiness folds that map into one
// value. The vision and image installs set an installing flag, post their progress back while they
// run, and end by clearing the flag and starting a new refresh. Background results reach the
// controller through a QPointer tested inside the posted closure, so a controller destroyed in the
// meantime is skipped.
CapabilityReadiness ChatController::overallCapabilityReadiness() const
{
    const auto values = m_capabilityStatuses.values();
    // Checking wins over the other values: with one entry still checking and the rest ready the
    // result is checking, so an unfinished probe is not reported as ready or unavailable.
    if (values.contains(CapabilityReadiness::checking))
        return CapabilityReadiness::checking;
    // all_of holds for an empty list, so a map without entries reads as ready; one unavailable
    // entry among ready ones is enough to fall through to unavailable.
    if (std::all_of(values.cbegin(), values.cend(),
                    [](CapabilityReadiness r) { return r == CapabilityReadiness::ready; }))
        return CapabilityReadiness::ready;
    return CapabilityReadiness::unavailable;
}

bool ChatController::isImageModelInstalled() const
{
    return ImageGenerationService::modelIsDownloaded();
}

void ChatController::refreshCapabilityStatuses()
{
    CapabilityStatuses checking;
    for (LocalCapability capability : allCases<LocalCapability>())
        checking.insert(capability, CapabilityReadiness::checking);
    // Published before the probe starts, so values from an earlier probe do not stay visible while
    // the new one runs.
    setCapabilityStatuses(checking);
    // Only the latest probe may publish: an older one that ends last would bring back stale values.
    const quint64 token = ++m_capabilityToken;
    const auto root = m_services.projectRoot();
    // The token has already moved on here, so a probe still running from an earlier call cannot
    // overwrite these values when it ends.
    if (!root) {
        CapabilityStatuses unavailable;
        for (LocalCapability capability : allCases<LocalCapability>())
            unavailable.insert(capability, CapabilityReadiness::unavailable);
        setCapabilityStatuses(unavailable);
        return;
    }
    const QPointer<ChatController> guard(this);
    // The job holds a plain pointer, so the checker has to live until checkAll returns.
    ModelCapabilityChecker *checker = m_services.capabilities;
    background::run([checker, root = *root, guard, token] {
        const CapabilityStatuses statuses = checker->checkAll(root);
        mainDispatcher::post([guard, token, statuses] {
            // With two refreshes in a row, tokens 1 and 2, the closure holding 1 finds 2 in the
            // member and publishes nothing.
            if (guard && guard->m_capabilityToken == token)
                guard->setCapabilityStatuses(statuses);
        });
    });
}

void ChatController::installVisionModel()
{
    if (m_isInstallingVisionModel)
        return;
    // Nothing to install: the call then only repeats a request that failed, if retryLastResponse
    // finds one waiting.
    if (m_capabilityStatuses.value(LocalCapability::vision) == CapabilityReadiness::ready) {
        setVisionModelInstallStatus(QStringLiteral("电脑助手能力已经安装"));
        retryLastResponse();
        return;
    }
    // Set before the job is queued, so a second call in the meantime returns at the check above.
    setIsInstallingVisionModel(true);
    setVisionModelInstallProgress(std::nullopt);
    setVisionModelInstallStatus(QStringLiteral("正在准备电脑助手能力…"));
    const QPointer<ChatController> guard(this);
    auto install = m_services.installComputerAssistant;
    background::run([install, guard] {
        const auto onProgress = [guard](const QString &text) {
            mainDispatcher::post([guard, text] {
                if (guard)
                    guard->setVisionModelInstallStatus(text);
            });
        };
        const auto onFraction = [guard](std::optional<double> fraction) {
            mainDispatcher::post([guard, fraction] {
                if (guard)
                    guard->setVisionModelInstallProgress(fraction);
            });
        };
        const auto result = install(onProgress, onFraction);
        mainDispatcher::post([guard, result] {
            if (!guard)
                return;
            guard->setIsInstallingVisionModel(false);
            // A failed install may still have set up part of the runtime: check again either way.
            guard->refreshCapabilityStatuses();
            if (result) {
                guard->setVisionModelInstallProgress(1.0);
                guard->setVisionModelInstallStatus(
                        QStringLiteral("安装完成，电脑助手可以离线回答并理解屏幕"));
                guard->retryLastResponse();
            } else {
                guard->setVisionModelInstallProgress(std::nullopt);
                guard->setVisionModelInstallStatus(describe(result.error()));
            }
        });
    });
}

void ChatController::downloadVoiceModel()
{
    const auto root = m_services.projectRoot();
    if (!root) {
        setErrorMessage(QStringLiteral("应用缺少项目路径，无法下载本地语音。"));
        return;
    }
    // The service is optional: when it is not set the call ends without a message.
    if (m_services.downloadVoiceModel)
        m_services.downloadVoiceModel(*root);
}

void ChatController::beginWeChatWindowAnalysis()
{
    if (m_services.beginWeChatWindowAnalysis)
        m_services.beginWeChatWindowAnalysis();
}

void ChatController::installImageModel()
{
    if (m_isInstallingImageModel)
        return;
    const auto root = m_services.projectRoot();
    if (!root)
        return;
    // The flag is cleared by a post with done set, so each way out of the job has to end in one;
    // otherwise later calls would return at the first check.
    setIsInstallingImageModel(true);
    setImageModelInstallStatus(QStringLiteral("正在连接模型仓库…"));
    const QPointer<ChatController> guard(this);
    const QString failed = QStringLiteral("安装失败，请检查网络后重试");
    background::run([root = *root, guard, failed] {
        auto post = [guard](const QString &status, bool done) {
            mainDispatcher::post([guard, status, done] {
                if (!guard)
                    return;
                if (done)
                    guard->setIsInstallingImageModel(false);
                guard->setImageModelInstallStatus(status);
                if (done)
                    guard->refreshCapabilityStatuses();
            });
        };
        // The repository and the folder go in as arguments, never into the script's text.
        Subprocess::Options options;
        options.program = root + QStringLiteral("/.venv/bin/python");
        options.arguments
                = {QStringLiteral("-c"),
                   QStringLiteral("import sys; from huggingface_hub import snapshot_download; "
                                  "snapshot_download(repo_id=sys.argv[1], local_dir=sys.argv[2])"),
                   ImageGenerationService::modelID, ImageGenerationService::localModelDirectory()};
        options.workingDirectory = root;
        auto child = Subprocess::start(options);
        if (!child) {
            post(failed, true);
            return;
        }
        qint64 previous = ImageGenerationService::currentDownloadedBytes();
        auto sample = [&](double seconds) {
            const qint64 bytes = ImageGenerationService::currentDownloadedBytes();
            // Bytes gained since the last sample over the seconds between: 1,500,000 more bytes in
            // 0.75 s show as 2,000,000 per second. Zero seconds gives a rate of 0 instead of a
            // division by zero, and a folder that shrank gives a negative rate, which is shown as
            // 0.
            const qint64 rate = seconds > 0 ? qint64(double(bytes - previous) / seconds) : 0;
            previous = bytes;
            post(QStringLiteral("正在下载 · ") + codec::byteCountText(bytes)
                         + QStringLiteral(" / 1.1 GB · ")
                         + codec::byteCountText(std::max<qint64>(0, rate)) + QStringLiteral("/秒"),
                 false);
        };
        sample(0);
        // The 0.75 passed to sample is the divisor for the rate, so it has to change together with
        // the 750 of the wait.
        while (!(*child)->waitForExit(750))
            sample(0.75);
        // The exit status is not consulted: only complete files count.
        post(ImageGenerationService::modelIsDownloaded() ? QStringLiteral("安装完成，可以离线生图")
                                                         : failed,
             true);
    });
}

} // namespace nimbra
