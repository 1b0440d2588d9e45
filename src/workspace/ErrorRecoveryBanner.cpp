/*
 * Builds an error row with its full set of recovery controls and then shows only those that the
 * current state calls for. The constructor creates the widgets once and forwards button clicks as
 * signals; setState stores the state and derives the text, the accessible name and each control's
 * visibility from it. Nothing here retries, installs or closes: the receiver of a signal acts and
 * passes in a new state. An accessibility factory, registered with the first banner, gives the
 * banner a grouping role.
 */
#include "workspace/ErrorRecoveryBanner.h"

#include "design/ActivityIndicator.h"
#include "design/ColorRole.h"
#include "design/HiddenDecoration.h"
#include "design/PlainButton.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>

namespace nimbra {

namespace {

class BannerAccessible : public QAccessibleWidget {
public:
    // The grouping role presents the banner as a container, so its message and buttons remain
    // separate elements inside it.
    explicit BannerAccessible(QWidget *banner)
        : QAccessibleWidget(banner, QAccessible::Grouping) { }
};

// A glyph screen readers skip.
void installAccessibility()
{
    // The static's initialiser runs once per process, so later banners skip the registration.
    static const bool installed = [] {
        QAccessible::installFactory(
                [](const QString &key, QObject *object) -> QAccessibleInterface * {
                    // Qt offers factories plain objects too; this check must precede the cast to
                    // QWidget below.
                    if (!object->isWidgetType())
                        return nullptr;
                    // The key is a class name, compared with the meta-object's so that the
                    // namespace is included. Returning null for other classes leaves them to Qt's
                    // other factories. Qt takes ownership of the interface returned.
                    if (key == QLatin1String(ErrorRecoveryBanner::staticMetaObject.className()))
                        return new BannerAccessible(static_cast<QWidget *>(object));
                    return nullptr;
                });
        return true;
    }();
    Q_UNUSED(installed);
}

// The title doubles as the accessible name; an empty symbol makes a text-only button.
PlainButton *borderless(const QString &symbol, const QString &title, const QString &name,
                        QWidget *parent)
{
    auto *button = new PlainButton(symbol, title, parent);
    button->setObjectName(name);
    button->setTone(PlainButton::Tone::accent);
    button->setTextStyle(TextStyle::callout);
    button->setAccessibleName(title);
    return button;
}

} // namespace

ErrorRecoveryBanner::ErrorRecoveryBanner(QWidget *parent) : GlassPanel(10, false, parent)
{
    installAccessibility();
    setObjectName(QStringLiteral("errorRecoveryBanner"));
    // The height hint is also the limit, so spare vertical space does not stretch the banner.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(10);

    // As tall as a line of the message, which uses the same caption font.
    const int glyph = QFontMetrics(textStyle::font(TextStyle::caption)).height();
    auto *symbol = new SymbolGlyph(
            QStringLiteral("exclamationmark.triangle.fill"), glyph,
            [] { return Theme::shared().colors().orange; }, this);
    symbol->setObjectName(QStringLiteral("bannerWarningSymbol"));
    hideFromAssistiveTechnology(symbol);
    row->addWidget(symbol);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("bannerMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(textStyle::font(TextStyle::caption));
    m_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Only the message has stretch, so it takes the width the visible buttons leave and wraps
    // within it.
    row->addWidget(m_message, 1);

    // Spinner and text share a container so that one setVisible call switches both.
    m_downloadProgress = new QWidget(this);
    m_downloadProgress->setObjectName(QStringLiteral("bannerDownloadProgress"));
    auto *progressRow = new QHBoxLayout(m_downloadProgress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(6);
    auto *spinner = new ActivityIndicator(ActivityIndicator::Size::small, m_downloadProgress);
    spinner->setAccessibleName(QStringLiteral("正在下载"));
    progressRow->addWidget(spinner);
    auto *progressText = new QLabel(QStringLiteral("正在下载电脑助手能力…"), m_downloadProgress);
    progressText->setTextFormat(Qt::PlainText);
    progressText->setFont(textStyle::font(TextStyle::caption));
    applyColorRole(progressText, ColorRole::secondary);
    progressRow->addWidget(progressText);
    row->addWidget(m_downloadProgress);

    m_download = borderless(QStringLiteral("arrow.down.circle"), QStringLiteral("下载电脑助手能力"),
                            QStringLiteral("bannerDownloadButton"), this);
    m_retry = borderless(QString(), QStringLiteral("重试"), QStringLiteral("bannerRetryButton"),
                         this);
    m_installPhotos = borderless(QString(), QStringLiteral("安装照片理解"),
                                 QStringLiteral("bannerInstallPhotosButton"), this);
    m_diagnostics = borderless(QString(), QStringLiteral("检查能力"),
                               QStringLiteral("bannerDiagnosticsButton"), this);
    // Buttons join the row in display order, whether needed or not; a hidden widget takes no room
    // in the layout.
    for (QWidget *button :
         {static_cast<QWidget *>(m_download), static_cast<QWidget *>(m_retry),
          static_cast<QWidget *>(m_installPhotos), static_cast<QWidget *>(m_diagnostics)})
        row->addWidget(button);

    m_close = new PlainButton(QStringLiteral("xmark"), QString(), this);
    m_close->setObjectName(QStringLiteral("bannerCloseButton"));
    m_close->setTone(PlainButton::Tone::secondary);
    m_close->setAccessibleName(QStringLiteral("关闭错误提示"));
    row->addWidget(m_close);

    connect(m_download, &QAbstractButton::clicked, this, &ErrorRecoveryBanner::installRequested);
    connect(m_installPhotos, &QAbstractButton::clicked, this,
            &ErrorRecoveryBanner::installRequested);
    connect(m_retry, &QAbstractButton::clicked, this, &ErrorRecoveryBanner::retryRequested);
    connect(m_diagnostics, &QAbstractButton::clicked, this,
            &ErrorRecoveryBanner::diagnosticsRequested);
    connect(m_close, &QAbstractButton::clicked, this, &ErrorRecoveryBanner::dismissRequested);

    // Must stay last, since setState uses the message and the controls created above. The default
    // state leaves only the warning symbol, an empty message and the close button.
    setState(State{});
}

// Recomputes everything from the given state, so nothing carries over from the previous error. The
// banner's own visibility is left to the caller.
void ErrorRecoveryBanner::setState(const State &state)
{
    m_state = state;
    m_message->setText(state.message);
    setAccessibleName(QStringLiteral("错误：%1").arg(state.message));
    const bool dependency = state.isComputerAssistantDependencyError;
    const bool installing = state.isInstallingComputerAssistantCapability;
    // A missing dependency shows either the progress or the download button, never both. An
    // install running without that error shows neither.
    m_downloadProgress->setVisible(dependency && installing);
    m_download->setVisible(dependency && !installing);
    m_retry->setVisible(state.canRetry);
    // The extra button only accompanies a retry, and a dependency error suppresses it because its
    // own download is offered. With canRetry and showsDiagnostics set, a vision error shows retry
    // and photo install, another error shows retry and check; without canRetry, none of these
    // three appears.
    const bool extra = state.canRetry && state.showsDiagnostics && !dependency;
    m_installPhotos->setVisible(extra && state.isVisionError);
    m_diagnostics->setVisible(extra && !state.isVisionError);
}

} // namespace nimbra
