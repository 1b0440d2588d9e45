#pragma once

#include "chat/CloudKeyCache.h"
#include "runtime/CloudAIProvider.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

class CloudModelClient;
class JobPool;
class KeyringStore;
class SecretBackend;
class UserDefaults;

// Where answers come from: this computer, or a cloud provider with its model name and API key.
// The provider and the model names are user defaults; the keys are in the secret store, read in a
// job when the window starts (the store may block) and kept in a cache that the answer's jobs
// share. Every outcome of a save, a test or a deletion comes back as the status text.
class CloudSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(CloudAIProvider cloudProvider READ cloudProvider NOTIFY cloudProviderChanged)
    Q_PROPERTY(QString cloudAPIKeyDraft READ cloudAPIKeyDraft WRITE setCloudAPIKeyDraft NOTIFY
                       cloudAPIKeyDraftChanged)
    Q_PROPERTY(QString cloudModelName READ cloudModelName WRITE setCloudModelName NOTIFY
                       cloudModelNameChanged)
    Q_PROPERTY(QString cloudAPIStatus READ cloudAPIStatus NOTIFY cloudAPIStatusChanged)
    Q_PROPERTY(bool isTestingCloudAPI READ isTestingCloudAPI NOTIFY isTestingCloudAPIChanged)

public:
    struct Services {
        JobPool *jobs = nullptr; // required; outlives the settings
        UserDefaults *defaults = nullptr; // required
        std::shared_ptr<SecretBackend> secrets; // required: holds the keys
        // A client of its own, so a test never holds the answer's; the test's job shares it, so
        // settings released meanwhile never free what the job still uses. None: a new one.
        std::shared_ptr<CloudModelClient> connectionTest;
    };

    explicit CloudSettings(Services services, QObject *parent = nullptr);
    ~CloudSettings() override;

    CloudAIProvider cloudProvider() const { return m_cloudProvider; }
    const QString &cloudAPIKeyDraft() const { return m_cloudAPIKeyDraft; }
    void setCloudAPIKeyDraft(const QString &value);
    const QString &cloudModelName() const { return m_cloudModelName; }
    void setCloudModelName(const QString &value);
    const QString &cloudAPIStatus() const { return m_cloudAPIStatus; }
    bool isTestingCloudAPI() const { return m_isTestingCloudAPI; }

    // "API 密钥已保存" while the chosen provider has a stored key.
    std::optional<QString> savedCloudAPIKeyHint() const;
    void selectCloudProvider(CloudAIProvider provider);
    bool saveCloudAPISettings();
    void testCloudAPIConnection();
    void deleteCloudAPIKey();

    // The stored keys, for the jobs that answer.
    const std::shared_ptr<CloudKeyCache> &keys() const { return m_keys; }

signals:
    void cloudProviderChanged();
    void cloudAPIKeyDraftChanged();
    void cloudModelNameChanged();
    // Also when the saved-key hint changes with the same text.
    void cloudAPIStatusChanged();
    void isTestingCloudAPIChanged();

private:
    void restore();
    QString storedModelName(CloudAIProvider provider) const;
    // Reads the stored keys in a job; the statuses that depend on them follow when it answers.
    void readKeys();
    void keysRead();
    void setCloudProvider(CloudAIProvider value);
    void setCloudAPIStatus(const QString &value);
    void setIsTestingCloudAPI(bool value);

    Services m_services;
    std::unique_ptr<KeyringStore> m_store; // written here, read in jobs only
    std::shared_ptr<CloudKeyCache> m_keys = std::make_shared<CloudKeyCache>();
    // Which status waits for the stored keys to be known.
    enum class AwaitingKeys { nothing, restored, selected };
    AwaitingKeys m_awaitingKeys = AwaitingKeys::nothing;

    CloudAIProvider m_cloudProvider = CloudAIProvider::local;
    QString m_cloudAPIKeyDraft;
    QString m_cloudModelName;
    QString m_cloudAPIStatus;
    bool m_isTestingCloudAPI = false;
};

} // namespace nimbra
