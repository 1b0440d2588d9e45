// Cloud answers: the provider, its model name and its API key.
#include "chat/ChatController.h"

#include "platform/Background.h"
#include "platform/MainDispatcher.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "runtime/CloudModelClient.h"

#include <QPointer>

namespace nimbra {

namespace {

// Holds the choice of who answers, the local model or a cloud provider, with a model name and a
// key for each cloud provider. The provider and model names live in the defaults, the keys in the
// secret store; m_storedKeyCache remembers per provider whether a key exists, and the methods that
// save, delete or reselect have to keep it in step. restoreCloudSettings fills the members from
// what was stored, selectCloudProvider switches and stores the choice at once, and
// testCloudAPIConnection goes through saveCloudAPISettings before it sends a request.
const QString providerKey = QStringLiteral("cloudAIProvider");
const QString localOnly = QStringLiteral("回答只在这台电脑上运行。");

// One entry per provider, so switching away and back finds the name that was saved for each.
QString modelKey(CloudAIProvider provider)
{
    return QStringLiteral("cloudAIModel.") + toRaw(provider);
}

} // namespace

QString ChatController::storedModelName(CloudAIProvider provider) const
{
    if (provider == CloudAIProvider::local)
        return {};
    const QString stored = m_services.defaults->string(modelKey(provider));
    // The presence of the entry decides, not its content: an empty name that was stored is
    // returned as it is, and only a missing entry gives the provider's default.
    return m_services.defaults->contains(modelKey(provider))
            ? stored
            : cloudAIProvider::defaultModel(provider);
}

bool ChatController::hasStoredCloudKey(CloudAIProvider provider)
{
    // The secret store is a D-Bus round trip: ask once per provider and remember the answer until
    // this controller changes the key itself.
    if (provider == CloudAIProvider::local)
        return false;
    // storedCloudKey reports a failed read as no key, so that is remembered as false as well.
    if (!m_storedKeyCache.contains(provider))
        m_storedKeyCache.insert(provider, storedCloudKey(provider).has_value());
    return m_storedKeyCache.value(provider);
}

void ChatController::restoreCloudSettings()
{
    // A stored value that maps to no provider falls back to local. The members are written
    // directly here, without the setters that selectCloudProvider uses.
    m_cloudProvider = fromRaw<CloudAIProvider>(m_services.defaults->string(providerKey))
                              .value_or(CloudAIProvider::local);
    m_cloudModelName = storedModelName(m_cloudProvider);
    m_cloudAPIKeyDraft.clear();
    if (m_cloudProvider == CloudAIProvider::local)
        m_cloudAPIStatus = localOnly;
    else if (hasStoredCloudKey(m_cloudProvider))
        m_cloudAPIStatus = QStringLiteral("API 密钥已安全保存在这台电脑的密钥环中。");
    else
        m_cloudAPIStatus = QStringLiteral("尚未保存 API 密钥。");
}

// Looks only at the cache and never asks the secret store, so there is no hint until
// hasStoredCloudKey or a save has filled the entry.
std::optional<QString> ChatController::savedCloudAPIKeyHint() const
{
    if (m_cloudProvider == CloudAIProvider::local
        || !m_storedKeyCache.value(m_cloudProvider, false))
        return std::nullopt;
    return QStringLiteral("API 密钥已保存");
}

void ChatController::selectCloudProvider(CloudAIProvider provider)
{
    assign(m_cloudProvider, provider, &ChatController::cloudProviderChanged);
    m_services.defaults->setValue(providerKey, toRaw(provider));
    setCloudModelName(storedModelName(provider));
    setCloudAPIKeyDraft(QString());
    // Dropping the entry makes the check below read the secret store again, so choosing a provider
    // also picks up a key changed from outside.
    m_storedKeyCache.remove(provider);
    if (provider == CloudAIProvider::local)
        setCloudAPIStatus(localOnly);
    else if (hasStoredCloudKey(provider))
        setCloudAPIStatus(QStringLiteral("已读取这台电脑密钥环中保存的密钥。"));
    else
        setCloudAPIStatus(QStringLiteral("请输入这个平台的 API 密钥。"));
}

bool ChatController::saveCloudAPISettings()
{
    if (m_cloudProvider == CloudAIProvider::local) {
        m_services.defaults->setValue(providerKey, toRaw(CloudAIProvider::local));
        setCloudAPIStatus(QStringLiteral("已切换为本地模型。"));
        return true;
    }
    const QString model = text::trimmed(m_cloudModelName);
    // Checked after trimming, so spaces alone are refused; 120 graphemes pass and 121 do not.
    if (model.isEmpty() || text::graphemeCount(model) > 120) {
        setCloudAPIStatus(QStringLiteral("请输入有效的模型名称。"));
        return false;
    }
    const QString key = text::trimmed(m_cloudAPIKeyDraft);
    // An empty draft means that the stored key is kept; it is refused only when there is none.
    if (!key.isEmpty()) {
        const auto saved
                = m_cloudKeys->save(key, cloudAIProvider::keychainAccount(m_cloudProvider));
        if (!saved) {
            setCloudAPIStatus(std::holds_alternative<KeyringError>(saved.error())
                                      ? KeyringError::description()
                                      : DecodingError::description());
            return false;
        }
        m_storedKeyCache.insert(m_cloudProvider, true);
        setCloudAPIKeyDraft(QString());
    } else if (!hasStoredCloudKey(m_cloudProvider)) {
        setCloudAPIStatus(QStringLiteral("请输入 API 密钥。"));
        return false;
    }
    // Written only once a key is known to exist, so a refused save leaves the stored provider and
    // model name as they were.
    m_services.defaults->setValue(providerKey, toRaw(m_cloudProvider));
    m_services.defaults->setValue(modelKey(m_cloudProvider), model);
    setCloudAPIStatus(QStringLiteral("API 密钥已保存并启用，可以直接开始聊天。"));
    emit cloudAPIStatusChanged(); // the saved-key hint may have changed with the same text
    return true;
}

void ChatController::testCloudAPIConnection()
{
    // Saving succeeds for local as well, where there is nothing to connect to, hence the second
    // test.
    if (!saveCloudAPISettings() || m_cloudProvider == CloudAIProvider::local)
        return;
    const CloudAIProvider provider = m_cloudProvider;
    // Read back from the secret store, since a save with a new key has emptied the draft.
    const auto key = storedCloudKey(provider);
    if (!key)
        return;
    const QString model = m_cloudModelName;
    const QString name = cloudAIProvider::displayName(provider);
    setIsTestingCloudAPI(true);
    setCloudAPIStatus(QStringLiteral("正在测试 ") + name + QStringLiteral(" 连接…"));
    const QPointer<ChatController> guard(this);
    std::shared_ptr<CloudModelClient> client = m_services.connectionTest;
    // The job works on copies taken now, so changing the selection during the test does not change
    // what is sent.
    background::run([client, provider, key = *key, model, name, guard] {
        const auto reply = client->run(provider, key, model, QStringLiteral("只回复：连接成功"),
                                       std::nullopt, {}, false);
        const QString status = reply ? name + QStringLiteral(" 已连接，可以直接聊天。")
                                     : reply.error().errorDescription();
        mainDispatcher::post([guard, status] {
            if (!guard)
                return;
            guard->setIsTestingCloudAPI(false);
            guard->setCloudAPIStatus(status);
        });
    });
}

void ChatController::deleteCloudAPIKey()
{
    if (m_cloudProvider == CloudAIProvider::local)
        return;
    const auto removed = m_cloudKeys->remove(cloudAIProvider::keychainAccount(m_cloudProvider));
    if (!removed) {
        setCloudAPIStatus(KeyringError::description());
        return;
    }
    // Stored as false instead of removed: the next check is answered without another round trip.
    m_storedKeyCache.insert(m_cloudProvider, false);
    setCloudAPIKeyDraft(QString());
    setCloudAPIStatus(QStringLiteral("已从这台电脑删除 ")
                      + cloudAIProvider::displayName(m_cloudProvider) + QStringLiteral(" 密钥。"));
}

} // namespace nimbra
