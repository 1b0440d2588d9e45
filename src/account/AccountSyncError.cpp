/*
 * Turns failures of the network and of the secure store into AccountSyncError values, and values
 * of every kind into the text a user reads. network() and keychain() pick their text when the
 * error is made, and description() later returns it unchanged. Kinds that carry no text get a
 * fixed message in description() itself.
 */
#include "account/AccountSyncError.h"

#include <QNetworkReply>

namespace nimbra {

AccountSyncError AccountSyncError::network(int networkError)
{
    QString text;
    switch (QNetworkReply::NetworkError(networkError)) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::UnknownNetworkError: text = QStringLiteral("未能连接到服务器。"); break;
    case QNetworkReply::HostNotFoundError:
        text = QStringLiteral("未能找到使用指定主机名的服务器。");
        break;
    case QNetworkReply::TimeoutError: text = QStringLiteral("请求超时。"); break;
    case QNetworkReply::OperationCanceledError: text = QStringLiteral("已取消"); break;
    case QNetworkReply::SslHandshakeFailedError:
        text = QStringLiteral("发生了 SSL 错误，无法建立与该服务器的安全连接。");
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError: text = QStringLiteral("网络连接已中断。"); break;
    // Codes without a text of their own share this one; the exact code is still kept in status.
    default: text = QStringLiteral("网络连接出错，请稍后重试。"); break;
    }
    return {Kind::network, networkError, text};
}

AccountSyncError AccountSyncError::keychain(const KeyringFailure &failure)
{
    if (std::holds_alternative<KeyringError>(failure))
        return {Kind::keychain, 0, KeyringError::description()};
    return {Kind::keychain, 0, DecodingError::description()};
}

bool AccountSyncError::isCancelled() const
{
    // status holds an HTTP status for server errors, so the number means a cancelled request only
    // together with the network kind.
    return kind == Kind::network && status == QNetworkReply::OperationCanceledError;
}

QString AccountSyncError::description() const
{
    switch (kind) {
    case Kind::missingCapability:
        // Here text is a single word set into the sentence: "agent" gives "当前设备缺少 agent
        // 能力，请重新登录后再试。"
        return QStringLiteral("当前设备缺少 ") + text + QStringLiteral(" 能力，请重新登录后再试。");
    case Kind::invalidTask:
    case Kind::server:
    case Kind::network:
    case Kind::keychain: return text;
    case Kind::invalidAddress: return QStringLiteral("请输入有效的 Nimbra 账户服务地址。");
    case Kind::insecureAddress: return QStringLiteral("非本地地址必须使用 HTTPS。");
    case Kind::invalidCredentials: return QStringLiteral("本机账户密码至少需要 6 个字符。");
    case Kind::badResponse: return QStringLiteral("Nimbra 账户服务返回了无法识别的数据。");
    case Kind::runtimeUnavailable:
        return QStringLiteral("账户服务尚未安装，请点击“安装账户服务”后重试。");
    case Kind::untrustedHubOnFixedPort:
        return QStringLiteral("端口 8766 已被无法验证的服务占用。为保护密码，Nimbra "
                              "已拒绝连接；请先关闭占用该端口的旧进程。");
    case Kind::instanceSecretUnavailable:
        return QStringLiteral("无法在系统密钥环中创建账户服务身份密钥。");
    }
    // The switch has no default, so compilers that check enum switches can point out a new kind;
    // this line covers values outside the enumeration.
    return QStringLiteral("Nimbra 账户服务返回了无法识别的数据。");
}

} // namespace nimbra
