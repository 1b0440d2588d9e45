/*
 * Builds a settings card that mirrors a WeChatAnalysisSource and holds no reading state of its
 * own. Clicks go out as calls on the source; its changed() signal comes back to refresh(), which
 * sets the controls and the result block from the source's current values. The widgets are made
 * once in the constructor, and only then are the signals connected and the first refresh() run,
 * since refresh() relies on them. The preview's height is fitted separately, after a new text and
 * after a change of its viewport's size.
 */
#include "settings/ui/WeChatAnalysisCard.h"

#include "design/ActivityIndicator.h"
#include "design/DisplayTexts.h"
#include "design/SymbolGlyph.h"
#include "design/Theme.h"
#include "settings/ui/SettingsWidgets.h"
#include "settings/ui/WeChatAnalysisSource.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QDateTime>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr int previewMaximumHeight = 150;

// The reading's time of day in the locale's short style, hours and minutes only.
QString timeOfDay(Date date)
{
    const QLocale locale = QLocale::system();
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Drops the seconds with the separator before them: "HH:mm:ss" becomes "HH:mm", and a format
    // without seconds stays as it is. Working on the locale's own format keeps its order and any
    // day-period marker.
    format.remove(QRegularExpression(QStringLiteral("[:.]?s+")));
    const QDateTime moment
            = QDateTime::fromMSecsSinceEpoch(qint64(codec::toUnixSeconds(date) * 1000.0));
    return locale.toString(moment.time(), format);
}

} // namespace

WeChatAnalysisCard::WeChatAnalysisCard(WeChatAnalysisSource *source, QWidget *parent)
    : SettingsCard(QStringLiteral("微信窗口分析"), QStringLiteral("message.badge.waveform"),
                   parent),
      m_source(source)
{
    setObjectName(QStringLiteral("weChatCard"));
    addRow(new SettingsLabel(QStringLiteral("打开微信并显示需要分析的对话。Nimbra "
                                            "读取屏幕上当前可见的窗口，在本机识别文字；"
                                            "不读取微信数据库，也不保存截图。"),
                             TextStyle::caption, ColorRole::secondary, this));

    auto *actions = new QHBoxLayout;
    m_analyze = new SettingsButton(QStringLiteral("分析当前微信窗口"), QStringLiteral("viewfinder"),
                                   this);
    m_analyze->setObjectName(QStringLiteral("analyzeWeChatButton"));
    actions->addWidget(m_analyze);
    // Spinner and text share one holder, so refresh() shows or hides both with a single call.
    m_running = new QWidget(this);
    m_running->setObjectName(QStringLiteral("weChatRunning"));
    auto *running = new QHBoxLayout(m_running);
    running->setContentsMargins(0, 0, 0, 0);
    running->addWidget(new ActivityIndicator(ActivityIndicator::Size::small, m_running));
    auto *runningText = new SettingsLabel(QStringLiteral("正在识别当前窗口…"), TextStyle::caption,
                                          ColorRole::secondary, m_running);
    runningText->setWordWrap(false);
    running->addWidget(runningText);
    actions->addWidget(m_running);
    actions->addStretch(1);
    addRow(actions);

    m_continuous = new QCheckBox(QStringLiteral("持续分析当前窗口"), this);
    m_continuous->setObjectName(QStringLiteral("continuousWeChatToggle"));
    addRow(m_continuous, Qt::AlignLeft);
    addRow(new SettingsLabel(QStringLiteral("开启后每 4 秒刷新一次，状态始终可见；关闭后立即停止。"
                                            "微信窗口未显示时不会读取任何内容。"),
                             TextStyle::caption, ColorRole::secondary, this));

    // The result block: its rows stand 12 apart like the card's own.
    m_result = new QWidget(this);
    m_result->setObjectName(QStringLiteral("weChatResult"));
    auto *result = new QVBoxLayout(m_result);
    result->setContentsMargins(0, 0, 0, 0);
    result->setSpacing(12);
    result->addWidget(settingsUi::divider(m_result));
    auto *summaryRow = new QHBoxLayout;
    summaryRow->addWidget(new SymbolGlyph(
            QStringLiteral("checkmark.circle.fill"), 14,
            [] { return colorForRole(ColorRole::green); }, m_result));
    m_summary = new SettingsLabel(QString(), TextStyle::body, ColorRole::green, m_result);
    m_summary->setObjectName(QStringLiteral("weChatSummary"));
    m_summary->setWordWrap(false);
    summaryRow->addWidget(m_summary);
    summaryRow->addStretch(1);
    m_time = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, m_result);
    m_time->setObjectName(QStringLiteral("weChatTime"));
    m_time->setWordWrap(false);
    summaryRow->addWidget(m_time);
    result->addLayout(summaryRow);

    // The preview's box: a faint fill on a 10-px rounded rectangle.
    auto *box = new RoundedFill(
            10, [] { return withAlpha(Theme::shared().colors().primaryLabel, 0.04); }, m_result);
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 12, 12, 12);
    auto *scroll = new QScrollArea(box);
    scroll->setObjectName(QStringLiteral("weChatPreviewScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_previewScroll = scroll;
    scroll->viewport()->setAutoFillBackground(false);
    // Made without a parent, because setWidget() below takes ownership.
    m_preview = new SettingsLabel(QString(), TextStyle::body, ColorRole::primary);
    m_preview->setObjectName(QStringLiteral("weChatPreview"));
    m_preview->setSelectable(true);
    m_preview->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_preview->setAutoFillBackground(false);
    scroll->setWidget(m_preview);
    // Needed again here: QScrollArea::setWidget() switches the widget's background filling on, and
    // that would cover the box's faint fill.
    m_preview->setAutoFillBackground(false);
    boxLayout->addWidget(scroll);
    // A new width may wrap the text into a different number of lines, so eventFilter() has to
    // measure again on a resize.
    scroll->viewport()->installEventFilter(this);
    result->addWidget(box);
    // Sits inside the result block, so it can be clicked only while there is a reading to hand
    // over.
    auto *handOver = new SettingsButton(QStringLiteral("放进新对话分析"),
                                        QStringLiteral("sparkles"), m_result);
    handOver->setObjectName(QStringLiteral("weChatHandOverButton"));
    result->addWidget(handOver, 0, Qt::AlignLeft);
    addRow(m_result);

    // With the source as context, the connection is gone once the source is destroyed, and the
    // captured pointer is not used after that.
    connect(m_analyze, &QPushButton::clicked, source,
            [source] { source->beginWeChatWindowAnalysis(); });
    // clicked() follows the user's action, not setChecked(), so refresh() setting the box does not
    // call the source again.
    connect(m_continuous, &QCheckBox::clicked, this, [this](bool checked) {
        m_source->setContinuousWeChatAnalysis(checked);
        refresh(); // shows what the source holds
    });
    connect(handOver, &QPushButton::clicked, source,
            [source] { source->analyzeRecognizedWeChatTextInChat(); });
    connect(source, &WeChatAnalysisSource::changed, this, &WeChatAnalysisCard::refresh);
    refresh();
}

void WeChatAnalysisCard::refresh()
{
    const bool analyzing = m_source->isAnalyzingWeChatWindow();
    m_analyze->setEnabled(!analyzing);
    m_running->setVisible(analyzing);
    {
        const QSignalBlocker blocker(m_continuous);
        m_continuous->setChecked(m_source->isContinuouslyAnalyzingWeChat());
    }
    const std::optional<WeChatWindowAnalysis> analysis = m_source->weChatWindowAnalysis();
    m_result->setVisible(analysis.has_value());
    // Without a reading the block is hidden and its old texts may stay, since nobody sees them;
    // the controls above are already up to date.
    if (!analysis)
        return;
    m_summary->setText(QStringLiteral("已识别 ") + QString::number(analysis->lineCount)
                       + QStringLiteral(" 行"));
    m_time->setText(timeOfDay(analysis->capturedAt));
    m_preview->setText(analysis->preview());
    fitPreview();
}

bool WeChatAnalysisCard::eventFilter(QObject *watched, QEvent *event)
{
    if (m_previewScroll && watched == m_previewScroll->viewport()
        && event->type() == QEvent::Resize)
        fitPreview();
    return SettingsCard::eventFilter(watched, event);
}

void WeChatAnalysisCard::fitPreview()
{
    // As tall as the text, up to 150; a longer preview scrolls inside the box.
    const int width = m_previewScroll->viewport()->width();
    // The scroll area has no frame, so its height equals the viewport's: a text 90 high gives 90,
    // one 400 high gives 150 and scrolls.
    const int height = std::min(previewMaximumHeight, m_preview->heightForWidth(width));
    // Setting the height resizes the viewport and can lead back here through eventFilter(); the
    // comparison ends that round once the height fits. A height of 0 or below leaves the last one
    // in place.
    if (height > 0 && m_previewScroll->height() != height)
        m_previewScroll->setFixedHeight(height);
}

} // namespace nimbra
