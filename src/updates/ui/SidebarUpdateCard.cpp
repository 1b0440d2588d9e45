/*
 * Shows an available release as a card, either with buttons to install or postpone it or with the
 * progress of its download. Everything shown comes from one Content value, which refresh() copies
 * into the widgets that build() created; build() therefore has to run first. With a service, its
 * signals replace the Content and the buttons call the service. The other constructor takes a
 * Content and two functions instead. Theme changes go through refreshColors(), while the
 * background and outline are painted in paintEvent().
 */
#include "updates/ui/SidebarUpdateCard.h"

#include "design/AccessibilitySettings.h"
#include "design/ColorRole.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "updates/AppUpdateService.h"
#include "updates/InstallerDownload.h"
#include "updates/ui/LineLimitedLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// The card has room for two short lines; a feed's text may be up to a megabyte, and laying it all
// out on every paint would stall the window. A prefix this long still fills the lines.
constexpr qsizetype shownTextLimit = 200;

// Cuts at 200 UTF-16 units and adds an ellipsis, so the result has at most 201.
QString shownPrefix(const QString &text)
{
    if (text.size() <= shownTextLimit)
        return text;
    qsizetype end = shownTextLimit;
    // A character outside the basic plane takes two units. If its first half is the last unit
    // kept, the cut moves to 199 so that no half character remains.
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + u'…';
}

constexpr qreal cardRadius = 14;
constexpr qreal outlineWidth = 0.8;
constexpr int tileSide = 31;
constexpr qreal tileRadius = 9;
constexpr int tileSymbolSize = 16;
// One step is a tenth of a percent, so the bar moves more finely than the percent label.
constexpr int progressSteps = 1000;

const QString downloadingSymbol = QStringLiteral("arrow.down.circle.fill");
const QString idleSymbol = QStringLiteral("arrow.down.app.fill");

// The white symbol on the cyan tile.
class IconTile : public QWidget {
public:
    explicit IconTile(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(tileSide, tileSide);
        setFocusPolicy(Qt::NoFocus);
    }

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol)
    {
        // refresh() sets the symbol on each change of progress; without this test the tile would
        // be repainted each time.
        if (m_symbol == symbol)
            return;
        m_symbol = symbol;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Read while painting, so the tile keeps no colour that could go stale when the theme
        // changes.
        const QColor cyan = Theme::shared().colors().cyan;
        // The colour's own gradient: a little lighter at the top.
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, cyan.lighter(118));
        gradient.setColorAt(1, cyan);
        painter.fillPath(glass::roundedRect(QRectF(rect()), tileRadius), gradient);
        const qreal ratio = devicePixelRatioF();
        const QPixmap glyph = SymbolIcons::pixmap(m_symbol, tileSymbolSize, Qt::white, ratio);
        // Centres the symbol: (31 - 16) / 2 puts its corner at 7.5, which is why the division is
        // done in floating point.
        const QPointF corner((width() - tileSymbolSize) / 2.0, (height() - tileSymbolSize) / 2.0);
        painter.drawPixmap(corner, glyph);
    }

private:
    QString m_symbol;
};

// The card is one element for screen readers, named after the release, holding its texts and
// buttons.
class CardAccessible : public QAccessibleWidget {
public:
    explicit CardAccessible(QWidget *card) : QAccessibleWidget(card, QAccessible::Grouping) { }
};

void installAccessibleCard()
{
    // A local static runs its initialiser once per process, so further cards do not install the
    // factory again.
    static const bool installed = [] {
        QAccessible::installFactory(
                [](const QString &key, QObject *object) -> QAccessibleInterface * {
                    // The key is the class name with its namespace, so this text must change along
                    // with either. For other objects the null result lets Qt ask its other
                    // factories.
                    if (key == u"nimbra::SidebarUpdateCard" && object->isWidgetType())
                        return new CardAccessible(static_cast<QWidget *>(object));
                    return nullptr;
                });
        return true;
    }();
    Q_UNUSED(installed);
}

QLabel *fixedLabel(const QString &text, const QString &name, TextStyle style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setFont(textStyle::font(style, QFont::DemiBold));
    return label;
}

GlassButton *button(const QString &text, bool prominent, const QString &name, QWidget *parent)
{
    auto *result = new GlassButton(text, prominent, parent);
    result->setObjectName(name);
    result->setAccessibleName(text);
    // Keeps Enter from pressing the button when the card sits in a dialog, where push buttons are
    // otherwise candidates for the default.
    result->setAutoDefault(false);
    result->setDefault(false);
    return result;
}

} // namespace

SidebarUpdateCard::SidebarUpdateCard(AppUpdateService &service, QWidget *parent)
    : QWidget(parent), m_service(&service)
{
    m_install = [this] {
        if (m_service)
            m_service->downloadAndInstall();
    };
    m_dismiss = [this] {
        if (m_service)
            m_service->dismissCurrentRelease();
    };
    // The widgets must exist before followService(), which ends by filling them through refresh().
    build();
    followService();
}

// Shows the given content without connecting to a service; later changes come in through
// setContent().
SidebarUpdateCard::SidebarUpdateCard(Content content, std::function<void()> install,
                                     std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent),
      m_content(std::move(content)),
      m_install(std::move(install)),
      m_dismiss(std::move(dismiss))
{
    build();
    refresh();
}

void SidebarUpdateCard::build()
{
    installAccessibleCard();
    setObjectName(QStringLiteral("updateCard"));
    // The card paints its own background, so a style sheet's background is not wanted beneath it.
    setAttribute(Qt::WA_StyledBackground, false);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(9);

    // Header: the tile, the two lines, room to the right.
    m_tile = new IconTile(this);
    m_tile->setObjectName(QStringLiteral("iconTile"));
    m_headline = fixedLabel(QStringLiteral("发现新版本"), QStringLiteral("headline"),
                            TextStyle::callout, this);
    m_notice = fixedLabel(QStringLiteral("后台已发送更新通知"), QStringLiteral("notice"),
                          TextStyle::caption2, this);
    // With large text the two lines wrap rather than run past the card's edge.
    m_headline->setWordWrap(true);
    m_notice->setWordWrap(true);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(m_headline);
    texts->addWidget(m_notice);
    auto *header = new QHBoxLayout;
    header->setSpacing(9);
    header->addWidget(m_tile, 0, Qt::AlignVCenter);
    // The stretch gives the texts all the width that the tile leaves, which is also the width they
    // wrap to.
    header->addLayout(texts, 1);
    stack->addLayout(header);

    m_titleLine = new LineLimitedLabel(2, this);
    m_titleLine->setObjectName(QStringLiteral("titleLine"));
    m_titleLine->setFont(textStyle::font(TextStyle::caption));
    stack->addWidget(m_titleLine);

    // While downloading: "正在下载", the percent, the bar and the status line.
    m_downloadSection = new QWidget(this);
    m_downloadSection->setObjectName(QStringLiteral("downloadSection"));
    auto *section = new QVBoxLayout(m_downloadSection);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(5);
    m_downloadingLabel = fixedLabel(QStringLiteral("正在下载"), QStringLiteral("downloadingLabel"),
                                    TextStyle::caption, m_downloadSection);
    m_percent = new QLabel(m_downloadSection);
    m_percent->setObjectName(QStringLiteral("percentLabel"));
    m_percent->setTextFormat(Qt::PlainText);
    m_percent->setFont(textStyle::font(TextStyle::caption2));
    auto *line = new QHBoxLayout;
    line->addWidget(m_downloadingLabel);
    line->addStretch(1);
    line->addWidget(m_percent);
    section->addLayout(line);
    m_progressBar = new QProgressBar(m_downloadSection);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setAccessibleName(QStringLiteral("下载进度"));
    // The range is fixed; refresh() scales the fraction to it.
    m_progressBar->setRange(0, progressSteps);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    section->addWidget(m_progressBar);
    m_status = new LineLimitedLabel(1, m_downloadSection);
    m_status->setObjectName(QStringLiteral("statusLine"));
    m_status->setFont(textStyle::font(TextStyle::caption2));
    section->addWidget(m_status);
    stack->addWidget(m_downloadSection);

    // Otherwise: the two decisions, at the leading edge.
    m_actionRow = new QWidget(this);
    m_actionRow->setObjectName(QStringLiteral("actionRow"));
    auto *actions = new QHBoxLayout(m_actionRow);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(7);
    m_installButton = button(QStringLiteral("立即更新"), true, QStringLiteral("installButton"),
                             m_actionRow);
    m_dismissButton
            = button(QStringLiteral("稍后"), false, QStringLiteral("dismissButton"), m_actionRow);
    actions->addWidget(m_installButton);
    actions->addWidget(m_dismissButton);
    actions->addStretch(1);
    stack->addWidget(m_actionRow);

    // The function is looked up at the click, and an empty one makes the button do nothing.
    connect(m_installButton, &QPushButton::clicked, this, [this] {
        if (m_install)
            m_install();
    });
    connect(m_dismissButton, &QPushButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 26)); // 0.1
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 5);
    // The widget takes ownership of the effect. The shadow is cast by the card and its children
    // together, as they are rendered as one picture.
    setGraphicsEffect(shadow);

    connect(&Theme::shared(), &Theme::changed, this, [this] { refreshColors(); });
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));
    // Theme::changed reports later changes, so the first colours are set here.
    refreshColors();
}

void SidebarUpdateCard::followService()
{
    // One handler serves all four signals and reads the whole state anew, so it does not matter
    // which signal comes first when several values change together.
    const auto refreshOn = [this](auto signal) {
        connect(m_service, signal, this, [this] {
            if (!m_service)
                return;
            const std::optional<AppRelease> &release = m_service->visibleRelease();
            // Done before the test for a release, because a release that has gone must still hide
            // the card. The content then stays as it was, unseen.
            followVisibility();
            if (!release)
                return;
            setContent(Content{*release, m_service->isDownloading(), m_service->downloadProgress(),
                               m_service->downloadStatus()});
        });
    };
    refreshOn(&AppUpdateService::visibleReleaseChanged);
    refreshOn(&AppUpdateService::isDownloadingChanged);
    refreshOn(&AppUpdateService::downloadProgressChanged);
    refreshOn(&AppUpdateService::downloadStatusChanged);
    // Signals tell of changes from now on; a release the service already has must be fetched once
    // here.
    const std::optional<AppRelease> &release = m_service->visibleRelease();
    followVisibility();
    if (release) {
        m_content = Content{*release, m_service->isDownloading(), m_service->downloadProgress(),
                            m_service->downloadStatus()};
    }
    // Runs without a release, too, so that the download section and the buttons are not both
    // visible when the card first appears.
    refresh();
}

void SidebarUpdateCard::followVisibility()
{
    if (!m_service)
        return;
    // Without a parent, showing would open a window of its own: wait for the sidebar.
    const bool announced = m_service->visibleRelease().has_value();
    // Hiding is allowed without a parent, showing is not. The explicit hide also matters inside a
    // parent: Qt shows children along with their parent unless they were hidden explicitly.
    if (parentWidget() || !announced)
        setVisible(announced);
}

bool SidebarUpdateCard::event(QEvent *event)
{
    // The event arrives once the new parent is set. Changing the parent hides a widget, so a
    // release announced before the card was placed is shown from here.
    if (event->type() == QEvent::ParentChange)
        followVisibility();
    return QWidget::event(event);
}

void SidebarUpdateCard::setContent(const Content &content)
{
    m_content = content;
    refresh();
}

QString SidebarUpdateCard::symbol() const
{
    // The cast holds because build() puts nothing but an IconTile into `m_tile`. refresh() relies
    // on the same.
    return static_cast<IconTile *>(m_tile)->symbol();
}

// Title "Nimbra", version "2.1" and build 1234 give "Nimbra · 2.1（1234）". Title and version are
// shortened separately, so a huge title does not remove the version from the text; the label may
// still cut it when drawing.
QString SidebarUpdateCard::titleLine(const AppRelease &release)
{
    // The build in plain digits: no grouping separators.
    return shownPrefix(release.title) + QStringLiteral(" · ") + shownPrefix(release.version) + u'（'
            + QString::number(release.build) + u'）';
}

QString SidebarUpdateCard::accessibleLabel(const AppRelease &release)
{
    // The version comes from the feed and may be very long, so screen readers get the shortened
    // form as well.
    return QStringLiteral("发现 Nimbra 新版本 ") + shownPrefix(release.version);
}

void SidebarUpdateCard::refresh()
{
    const Content &content = m_content;
    static_cast<IconTile *>(m_tile)->setSymbol(content.isDownloading ? downloadingSymbol
                                                                     : idleSymbol);
    m_titleLine->setText(titleLine(content.release));
    setAccessibleName(accessibleLabel(content.release));

    // The section and the row take turns: exactly one of them is switched on, depending on
    // `isDownloading`.
    m_downloadSection->setVisible(content.isDownloading);
    m_actionRow->setVisible(!content.isDownloading);
    // A mandatory release cannot be postponed. The button lies in the action row, so it appears
    // only when the row is shown as well.
    m_dismissButton->setVisible(!content.release.mandatory);

    m_percent->setText(QString::number(installerDownload::wholePercent(content.downloadProgress))
                       + u'%');
    // Limited to the bar's range and rounded to the nearest step: 0.2946 gives 295 of 1000, while
    // the label, which truncates, says 29%.
    m_progressBar->setValue(int(qBound(0.0, content.downloadProgress, 1.0) * progressSteps + 0.5));
    m_status->setText(content.downloadStatus);
}

void SidebarUpdateCard::refreshColors()
{
    QPalette notice = m_notice->palette();
    const QColor cyan = Theme::shared().colors().cyan;
    // Both groups are set so that the notice keeps its colour when the window loses the focus.
    notice.setColor(QPalette::Active, QPalette::WindowText, cyan);
    notice.setColor(QPalette::Inactive, QPalette::WindowText, cyan);
    m_notice->setPalette(notice);
    applyColorRole(m_percent, ColorRole::secondary);
    applyColorRole(m_status, ColorRole::secondary);
    // The card's own background is painted by hand, so it needs a repaint to pick up the new
    // theme.
    update();
}

void SidebarUpdateCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    painter.fillPath(glass::roundedRect(bounds, cardRadius),
                     glass::fill(glass::Material::ultraThin));
    // The outline lies inside the border.
    QColor outline(Qt::white);
    outline.setAlphaF(0.35f);
    painter.setPen(QPen(outline, outlineWidth));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path. Moving the path in by half the width, 0.4, keeps the whole
    // stroke inside the card, and the radius shrinks to 13.6 so that the corners stay parallel to
    // the edge.
    const qreal inset = outlineWidth / 2;
    painter.drawPath(
            glass::roundedRect(bounds.adjusted(inset, inset, -inset, -inset), cardRadius - inset));
}

} // namespace nimbra
