// Local capabilities and the installs that provide them.
#include "chat/LocalCapabilities.h"

#include "chat/ChatController.h"
#include "platform/Codecs.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"
#include "platform/Subprocess.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/ModelCapabilityChecker.h"

namespace nimbra {

// Filled directly rather than through the setter, as nothing can be connected yet. An entry for
// each capability also keeps overallCapabilityReadiness() from seeing an empty map, which would
// pass its test for "all ready".
LocalCapabilities::LocalCapabilities(std::shared_ptr<const ChatServices> services,
                                     ErrorReport showError, QObject *parent)
    : QObject(parent), m_services(std::move(services)), m_showError(std::move(showError))
{
    for (LocalCapability capability : allCases<LocalCapability>())
        m_capabilityStatuses.insert(capability, CapabilityReadiness::checking);
}

LocalCapabilities::~LocalCapabilities() = default;

// After construction, state changes go through this and the setters below, which pair each member
// with its signal. Writing a member directly would leave bound views on the old value.
void LocalCapabilities::setCapabilityStatuses(const CapabilityStatuses &value)
{
    assignAndNotify(this, m_capabilityStatuses, value,
                    &LocalCapabilities::capabilityStatusesChanged);
}

void LocalCapabilities::setIsInstallingVisionModel(bool value)
{
    assignAndNotify(this, m_isInstallingVisionModel, value,
                    &LocalCapabilities::isInstallingVisionModelChanged);
}

void LocalCapabilities::setVisionModelInstallProgress(const std::optional<double> &value)
{
    assignAndNotify(this, m_visionModelInstallProgress, value,
                    &LocalCapabilities::visionModelInstallProgressChanged);
}

void LocalCapabilities::setVisionModelInstallStatus(const QString &value)
{
    assignAndNotify(this, m_visionModelInstallStatus, value,
                    &LocalCapabilities::visionModelInstallStatusChanged);
}

void LocalCapabilities::setIsInstallingImageModel(bool value)
{
    assignAndNotify(this, m_isInstallingImageModel, value,
                    &LocalCapabilities::isInstallingImageModelChanged);
}

void LocalCapabilities::setImageModelInstallStatus(const QString &value)
{
    assignAndNotify(this, m_imageModelInstallStatus, value,
                    &LocalCapabilities::imageModelInstallStatusChanged);
}

void LocalCapabilities::setIsWaitingForRuntime(bool value)
{
    assignAndNotify(this, m_isWaitingForRuntime, value,
                    &LocalCapabilities::isWaitingForRuntimeChanged);
}

// Checking outranks the rest: ready, unavailable and checking together give checking. Once nothing
// is being checked, a single capability that is not ready makes the whole unavailable.
CapabilityReadiness LocalCapabilities::overallCapabilityReadiness() const
{
    const auto values = m_capabilityStatuses.values();
    if (values.contains(CapabilityReadiness::checking))
        return CapabilityReadiness::checking;
    if (std::all_of(values.cbegin(), values.cend(),
                    [](CapabilityReadiness r) { return r == CapabilityReadiness::ready; }))
        return CapabilityReadiness::ready;
    return CapabilityReadiness::unavailable;
}

// Asked on each call and not kept in a member, so no change signal belongs to it.
bool LocalCapabilities::isImageModelInstalled() const
{
    return ImageGenerationService::modelIsDownloaded();
}

// Shows everything as being checked at once, then publishes either the probe's result or, without
// a project, unavailable for all.
void LocalCapabilities::refreshCapabilityStatuses()
{
    CapabilityStatuses checking;
    for (LocalCapability capability : allCases<LocalCapability>())
        checking.insert(capability, CapabilityReadiness::checking);
    setCapabilityStatuses(checking);
    // Only the latest probe may publish: an older one that ends last would bring back stale values.
    const quint64 token = ++m_capabilityToken;
    // The token has already advanced, so even when no project resolves, a probe still running from
    // before can no longer publish.
    const auto root = m_services->projectRoot();
    if (!root) {
        CapabilityStatuses unavailable;
        for (LocalCapability capability : allCases<LocalCapability>())
            unavailable.insert(capability, CapabilityReadiness::unavailable);
        setCapabilityStatuses(unavailable);
        return;
    }
    // The job gets the bare pointer and its own copy of the root, so the checker must live until
    // the job ends.
    ModelCapabilityChecker *checker = m_services->capabilities;
    whenDone(m_services->jobs->run(
                     [checker, root = *root](const JobStop &) { return checker->checkAll(root); }),
             this, [this, token](const CapabilityStatuses &statuses) {
                 // Two quick refreshes take tokens 1 and 2: the result for 1 finds 2 in the member
                 // and is dropped, in whichever order they end.
                 if (m_capabilityToken == token)
                     setCapabilityStatuses(statuses);
             });
}

// One install at a time: the flag goes up here and comes down in the completion handler, on
// success and failure alike.
void LocalCapabilities::installVisionModel()
{
    if (m_isInstallingVisionModel)
        return;
    // Only a confirmed ready skips the install; while the capability is still being checked, the
    // install goes ahead.
    if (m_capabilityStatuses.value(LocalCapability::vision) == CapabilityReadiness::ready) {
        setVisionModelInstallStatus(QStringLiteral("电脑助手能力已经安装"));
        emit computerAssistantReady();
        return;
    }
    setIsInstallingVisionModel(true);
    // Clears the 1.0 that an earlier successful install left behind.
    setVisionModelInstallProgress(std::nullopt);
    setVisionModelInstallStatus(QStringLiteral("正在准备电脑助手能力…"));
    auto install = [install = m_services->installComputerAssistant, relay = Relay(this),
                    this](const JobStop &) {
        // Both callbacks refer to the relay inside the job's closure, so the install function must
        // not keep them after it returns. They post the change instead of calling the setters from
        // within the job.
        const auto onProgress = [&relay, this](const QString &text) {
            relay.post([this, text] { setVisionModelInstallStatus(text); });
        };
        const auto onFraction = [&relay, this](std::optional<double> fraction) {
            relay.post([this, fraction] { setVisionModelInstallProgress(fraction); });
        };
        return install(onProgress, onFraction);
    };
    whenDone(m_services->jobs->run(std::move(install)), this,
             [this](const tl::expected<QString, InstallFailure> &result) {
                 // Read before the next line clears the flag. A failed install drops the waiting
                 // installs rather than starting them without a runtime.
                 const bool continueInstalls = m_isWaitingForRuntime && result.has_value();
                 setIsWaitingForRuntime(false);
                 setIsInstallingVisionModel(false);
                 // A failed install may still have set up part of the runtime: check again
                 // either way.
                 refreshCapabilityStatuses();
                 // The refresh above has just reset the statuses, so whoever handles
                 // computerAssistantReady may still find vision marked as checking.
                 if (result) {
                     setVisionModelInstallProgress(1.0);
                     setVisionModelInstallStatus(
                             QStringLiteral("安装完成，电脑助手可以离线回答并理解屏幕"));
                     emit computerAssistantReady();
                     // True only after installRecommended() had to wait; a vision install started
                     // by itself brings nothing else along.
                     if (continueInstalls) {
                         installImageModel();
                         downloadVoiceModel();
                     }
                 } else {
                     setVisionModelInstallProgress(std::nullopt);
                     setVisionModelInstallStatus(describe(result.error()));
                 }
             });
}

// A missing project is reported through m_showError, as the voice download has no status text in
// this class. Where the service is not set, the call does nothing.
void LocalCapabilities::downloadVoiceModel()
{
    const auto root = m_services->projectRoot();
    if (!root) {
        m_showError(QStringLiteral("应用缺少项目路径，无法下载本地语音。"));
        return;
    }
    if (m_services->downloadVoiceModel)
        m_services->downloadVoiceModel(*root);
}

// With a project the three installs start side by side. Without one, only the vision install
// starts and the other two are left to its completion handler.
void LocalCapabilities::installRecommended()
{
    if (m_services->projectRoot()) {
        installVisionModel();
        installImageModel();
        downloadVoiceModel();
        return;
    }
    // If a vision install is already running, this returns at once, the flag tested below is still
    // true, and the wait joins that run.
    installVisionModel();
    // Not when the vision install refused to start: nothing would end the wait.
    if (m_isInstallingVisionModel)
        setIsWaitingForRuntime(true);
}

// Needs the project first, because the download runs in the Python of its virtual environment.
void LocalCapabilities::installImageModel()
{
    if (m_isInstallingImageModel)
        return;
    const auto root = m_services->projectRoot();
    if (!root) {
        setImageModelInstallStatus(QStringLiteral("应用缺少项目路径，无法安装本地生图。"));
        return;
    }
    setIsInstallingImageModel(true);
    setImageModelInstallStatus(QStringLiteral("正在连接模型仓库…"));
    const QString failed = QStringLiteral("安装失败，请检查网络后重试");
    auto download = [root = *root, relay = Relay(this), this, failed](const JobStop &) {
        // Each way out of the job has to post once with done set. Otherwise the installing flag
        // would stay up and later calls would return at the top.
        auto post = [&relay, this](const QString &status, bool done) {
            relay.post([this, status, done] {
                if (done)
                    setIsInstallingImageModel(false);
                setImageModelInstallStatus(status);
                if (done)
                    refreshCapabilityStatuses();
            });
        };
        // The repository and the folder go in as arguments, never into the script's text.
        Subprocess::Options options;
        // With -c, Python puts the arguments after the script into sys.argv from index 1: first
        // the repository, then the target folder.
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
        // Files left by an earlier attempt count towards the total shown but not towards the first
        // rate.
        qint64 previous = ImageGenerationService::currentDownloadedBytes();
        // The rate is the growth since the last sample over the time given: 3,000,000 bytes in
        // 0.75 s make 4,000,000 a second. Zero seconds give rate 0 instead of a division by zero,
        // and a shrinking folder is shown as 0.
        auto sample = [&](double seconds) {
            const qint64 bytes = ImageGenerationService::currentDownloadedBytes();
            const qint64 rate = seconds > 0 ? qint64(double(bytes - previous) / seconds) : 0;
            previous = bytes;
            post(QStringLiteral("正在下载 · ") + codec::byteCountText(bytes)
                         + QStringLiteral(" / 1.1 GB · ")
                         + codec::byteCountText(std::max<qint64>(0, rate)) + QStringLiteral("/秒"),
                 false);
        };
        // Shows the bytes already there at once, before the first wait.
        sample(0);
        // The wait of 750 and the 0.75 handed to sample() are the same interval and must change
        // together, or the rate comes out wrong.
        while (!(*child)->waitForExit(750))
            sample(0.75);
        // The exit status is not consulted: only complete files count.
        post(ImageGenerationService::modelIsDownloaded() ? QStringLiteral("安装完成，可以离线生图")
                                                         : failed,
             true);
    };
    // No whenDone() here: the job reports its own end through the relay.
    m_services->jobs->run(std::move(download));
}

} // namespace nimbra
