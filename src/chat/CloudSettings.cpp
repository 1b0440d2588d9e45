/*
 * Holds the chosen provider, its model name and the key being typed, and turns the outcome of each
 * action into a status text. The constructor restores the choice from the user defaults, then
 * starts one job that reads the cloud keys into the shared cache; keysRead afterwards gives the
 * status that had to wait for them. A save writes the key to the secret store first, then to the
 * cache, and the user defaults last. A connection test saves before it runs, so it works with the
 * key that answers would use.
 */
#include "chat/CloudSettings.h"

#include "platform/JobPool.h"
#include "platform/Notify.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "runtime/CloudModelClient.h"
#include "runtime/PromptBuilder.h"
#include "storage/KeyringStore.h"

namespace nimbra {

namespace {

const QString providerKey = QStringLiteral("cloudAIProvider");
const QString localOnly = QStringLiteral("回答只在这台电脑上运行。");
const QString keyRestored = QStringLiteral("API 密钥已安全保存在这台电脑的密钥环中。");
const QString noKeyRestored = QStringLiteral("尚未保存 API 密钥。");
const QString keySelected = QStringLiteral("已读取这台电脑密钥环中保存的密钥。");
const QString noKeySelected = QStringLiteral("请输入这个平台的 API 密钥。");

QString modelKey(CloudAIProvider provider)
{
    // One entry per provider, so switching back to a provider finds the model name last saved for
    // it.
    return QStringLiteral("cloudAIModel.") + toRaw(provider);
}

} // namespace

CloudSettings::CloudSettings(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
    if (!m_services.jobs || !m_services.defaults || !m_services.secrets
        || !m_services.connectionTest)
        qFatal("cloud settings need the jobs, the user defaults, the secret store and a client");
    m_store = std::make_unique<KeyringStore>(QStringLiteral("local.nimbra.cloud-api"),
                                             m_services.secrets);
    // restore decides which status waits for the keys, so it must come before the reading whose
    // end settles that status.
    restore();
    readKeys();
}

CloudSettings::~CloudSettings() = default;

void CloudSettings::setCloudAPIKeyDraft(const QString &value)
{
    assignAndNotify(this, m_cloudAPIKeyDraft, value, &CloudSettings::cloudAPIKeyDraftChanged);
}

void CloudSettings::setCloudModelName(const QString &value)
{
    assignAndNotify(this, m_cloudModelName, value, &CloudSettings::cloudModelNameChanged);
}

void CloudSettings::setCloudProvider(CloudAIProvider value)
{
    assignAndNotify(this, m_cloudProvider, value, &CloudSettings::cloudProviderChanged);
}

void CloudSettings::setCloudAPIStatus(const QString &value)
{
    // Any status set here replaces one still waiting for the keys. Without this, a reading that
    // ends late would write its text over, say, the outcome of a save.
    m_awaitingKeys = AwaitingKeys::nothing;
    assignAndNotify(this, m_cloudAPIStatus, value, &CloudSettings::cloudAPIStatusChanged);
}

void CloudSettings::setIsTestingCloudAPI(bool value)
{
    assignAndNotify(this, m_isTestingCloudAPI, value, &CloudSettings::isTestingCloudAPIChanged);
}

QString CloudSettings::storedModelName(CloudAIProvider provider) const
{
    if (provider == CloudAIProvider::local)
        return {};
    const QString stored = m_services.defaults->string(modelKey(provider));
    // The entry's presence decides, not its text: the provider's default model stands in only when
    // nothing was stored.
    return m_services.defaults->contains(modelKey(provider))
            ? stored
            : cloudAIProvider::defaultModel(provider);
}

void CloudSettings::restore()
{
    // The fields are assigned without signals, since this runs inside the constructor. A stored
    // provider that fromRaw does not recognise falls back to local.
    m_cloudProvider = fromRaw<CloudAIProvider>(m_services.defaults->string(providerKey))
                              .value_or(CloudAIProvider::local);
    m_cloudModelName = storedModelName(m_cloudProvider);
    m_cloudAPIKeyDraft.clear();
    if (m_cloudProvider == CloudAIProvider::local)
        m_cloudAPIStatus = localOnly;
    else
        m_awaitingKeys = AwaitingKeys::restored;
}

void CloudSettings::readKeys()
{
    // The job takes its own copy of the store and shares ownership of the cache, and does not
    // capture the settings, so it can finish after they are gone.
    auto read = [store = *m_store, keys = m_keys](const JobStop &) mutable {
        QMap<CloudAIProvider, std::optional<QString>> found;
        for (CloudAIProvider provider : allCases<CloudAIProvider>()) {
            if (provider == CloudAIProvider::local)
                continue;
            // A failed read counts as no key.
            const auto key = store.load<QString>(cloudAIProvider::keychainAccount(provider));
            // The outer test is whether the read worked, the inner one whether a key exists. A
            // provider without a key is entered as none rather than left out, because a missing
            // entry would keep waitForKey waiting.
            found.insert(provider, key && *key ? std::optional(**key) : std::nullopt);
        }
        // The cache is filled in one go after the loop, so a waiting job goes on only when every
        // provider has been read, unless a save or deletion settles its own provider earlier.
        keys->fill(found);
    };
    whenDone(m_services.jobs->run(std::move(read)), this, [this] { keysRead(); });
}

void CloudSettings::keysRead()
{
    // This asks about the provider chosen now, which may differ from the one restored when the
    // reading began.
    const bool stored = m_keys->isStored(m_cloudProvider).value_or(false);
    switch (m_awaitingKeys) {
    case AwaitingKeys::nothing: break;
    case AwaitingKeys::restored: setCloudAPIStatus(stored ? keyRestored : noKeyRestored); break;
    case AwaitingKeys::selected: setCloudAPIStatus(stored ? keySelected : noKeySelected); break;
    }
    emit cloudAPIStatusChanged(); // the saved-key hint follows the keys as well
}

std::optional<QString> CloudSettings::savedCloudAPIKeyHint() const
{
    if (!m_keys->isStored(m_cloudProvider).value_or(false))
        return std::nullopt;
    return QStringLiteral("API 密钥已保存");
}

void CloudSettings::selectCloudProvider(CloudAIProvider provider)
{
    setCloudProvider(provider);
    // The choice is stored at once, without waiting for a save.
    m_services.defaults->setValue(providerKey, toRaw(provider));
    // The name comes from the user defaults, so an edit of the former provider's model name that
    // was not saved is dropped.
    setCloudModelName(storedModelName(provider));
    // The draft was typed for the former provider; if it stayed, the next save would store it as
    // the new provider's key.
    setCloudAPIKeyDraft(QString());
    // While this is none, the former status text stays on screen until keysRead replaces it.
    const std::optional<bool> stored = m_keys->isStored(provider);
    if (provider == CloudAIProvider::local)
        setCloudAPIStatus(localOnly);
    else if (!stored)
        m_awaitingKeys = AwaitingKeys::selected; // said once the keys are read
    else
        setCloudAPIStatus(*stored ? keySelected : noKeySelected);
}

// Answers true when the choice can be used: local, or a valid model name with a key stored now or
// earlier. The failing paths return before the user defaults are written, so those keep their
// former values.
bool CloudSettings::saveCloudAPISettings()
{
    if (m_cloudProvider == CloudAIProvider::local) {
        m_services.defaults->setValue(providerKey, toRaw(CloudAIProvider::local));
        setCloudAPIStatus(QStringLiteral("已切换为本地模型。"));
        return true;
    }
    const QString model = text::trimmed(m_cloudModelName);
    // The limit counts graphemes, not UTF-16 units: 120 pass and 121 fail, and a letter with a
    // combining accent counts once.
    if (model.isEmpty() || text::graphemeCount(model) > 120) {
        setCloudAPIStatus(QStringLiteral("请输入有效的模型名称。"));
        return false;
    }
    const QString key = text::trimmed(m_cloudAPIKeyDraft);
    // An empty draft means that the stored key stays, so the model name can be changed without
    // typing the key again.
    if (!key.isEmpty()) {
        const auto saved = m_store->save(key, cloudAIProvider::keychainAccount(m_cloudProvider));
        if (!saved) {
            setCloudAPIStatus(std::holds_alternative<KeyringError>(saved.error())
                                      ? KeyringError::description()
                                      : DecodingError::description());
            return false;
        }
        // Only after the store has accepted the key, so the jobs that answer do not get one that
        // was not saved. If the first reading is still running, fill leaves this entry alone.
        m_keys->set(m_cloudProvider, key);
        setCloudAPIKeyDraft(QString());
    } else if (!m_keys->isStored(m_cloudProvider).value_or(false)) {
        // Also reached while the first reading runs, because a key that is not known yet counts as
        // none here.
        setCloudAPIStatus(QStringLiteral("请输入 API 密钥。"));
        return false;
    }
    m_services.defaults->setValue(providerKey, toRaw(m_cloudProvider));
    m_services.defaults->setValue(modelKey(m_cloudProvider), model);
    setCloudAPIStatus(QStringLiteral("API 密钥已保存并启用，可以直接开始聊天。"));
    emit cloudAPIStatusChanged(); // the saved-key hint may have changed with the same text
    return true;
}

void CloudSettings::testCloudAPIConnection()
{
    // When the save fails, its own status text already tells why, so nothing is added.
    if (!saveCloudAPISettings() || m_cloudProvider == CloudAIProvider::local)
        return;
    const CloudAIProvider provider = m_cloudProvider;
    // Known: the save above found it stored or stored it.
    const auto key = m_keys->key(provider);
    if (!key)
        return;
    const QString model = m_cloudModelName;
    const QString name = cloudAIProvider::displayName(provider);
    setIsTestingCloudAPI(true);
    setCloudAPIStatus(QStringLiteral("正在测试 ") + name + QStringLiteral(" 连接…"));
    // Provider, key and model are captured by value: edits made during the test do not change what
    // is being tested.
    auto test = [client = m_services.connectionTest, provider, key = *key, model,
                 name](const JobStop &) {
        const auto reply = client->run(provider, key, model, PromptBuilder::connectionTestPrompt(),
                                       std::nullopt, {}, false);
        return reply ? name + QStringLiteral(" 已连接，可以直接聊天。")
                     : reply.error().errorDescription();
    };
    whenDone(m_services.jobs->run(std::move(test)), this, [this](const QString &status) {
        setIsTestingCloudAPI(false);
        setCloudAPIStatus(status);
    });
}

void CloudSettings::deleteCloudAPIKey()
{
    if (m_cloudProvider == CloudAIProvider::local)
        return;
    // The store goes first: if the removal fails, the cache keeps the key and answers can go on
    // using it.
    const auto removed = m_store->remove(cloudAIProvider::keychainAccount(m_cloudProvider));
    if (!removed) {
        setCloudAPIStatus(KeyringError::description());
        return;
    }
    // None is entered instead of dropping the entry: a missing entry means not read yet, and a job
    // in waitForKey would then wait until it is stopped.
    m_keys->set(m_cloudProvider, std::nullopt);
    setCloudAPIKeyDraft(QString());
    setCloudAPIStatus(QStringLiteral("已从这台电脑删除 ")
                      + cloudAIProvider::displayName(m_cloudProvider) + QStringLiteral(" 密钥。"));
}

} // namespace nimbra
