#pragma once

#include "updates/AppRelease.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace nimbra {

class AppUpdateService;
class LineLimitedLabel;

// The small card at the top of the conversation sidebar that announces a new release: a cyan tile,
// "发现新版本", the release's title, version and build, then either "立即更新" and (unless the
// release is mandatory) "稍后", or, while the installer downloads, its percent, bar and status.
// It keeps no state: it shows what it is given and hands the two decisions to its actions.
class SidebarUpdateCard : public QWidget {
    Q_OBJECT
public:
    struct Content {
        AppRelease release;
        bool isDownloading = false;
        double downloadProgress = 0; // 0 to 1
        QString downloadStatus;
    };

    // The card of `service`: shown only while the service announces a release, rebuilt on each of
    // its changes; "立即更新" downloads and "稍后" puts the release off. Place it where it goes
    // and leave its visibility to it.
    explicit SidebarUpdateCard(AppUpdateService &service, QWidget *parent = nullptr);
    // A card of given content whose buttons call `install` and `dismiss`.
    SidebarUpdateCard(Content content, std::function<void()> install, std::function<void()> dismiss,
                      QWidget *parent = nullptr);

    void setContent(const Content &content);
    const Content &content() const { return m_content; }
    // The tile's symbol: arrow.down.circle.fill while downloading, else arrow.down.app.fill.
    QString symbol() const;

    // "<title> · <version>（<build>）", each text cut to a prefix that fills the card's lines.
    static QString titleLine(const AppRelease &release);
    // "发现 Nimbra 新版本 <version>".
    static QString accessibleLabel(const AppRelease &release);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void build();
    void refresh();
    void refreshColors();
    void followService();
    void followVisibility();

    QPointer<AppUpdateService> m_service;
    Content m_content;
    std::function<void()> m_install;
    std::function<void()> m_dismiss;

    QWidget *m_tile = nullptr;
    QLabel *m_headline = nullptr;
    QLabel *m_notice = nullptr;
    LineLimitedLabel *m_titleLine = nullptr;
    QWidget *m_downloadSection = nullptr;
    QLabel *m_downloadingLabel = nullptr;
    QLabel *m_percent = nullptr;
    QProgressBar *m_progressBar = nullptr;
    LineLimitedLabel *m_status = nullptr;
    QWidget *m_actionRow = nullptr;
    QPushButton *m_installButton = nullptr;
    QPushButton *m_dismissButton = nullptr;
};

} // namespace nimbra
