/*
 * Builds the answers page as a column of cards and keeps three parts of it live: the source line,
 * the default-mode picker and the readiness labels. User actions go to the controller and its
 * settings, or leave as a signal for the window. Changes come back as signals, each tied to one
 * refresh method that reads the current state again instead of relying on what was clicked. The
 * constructor runs all three refresh methods once at its end, after the widgets they write to have
 * been made.
 */
#include "settings/ui/AnswerSettingsSection.h"

#include "chat/ChatController.h"
#include "design/DisplayTexts.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/SymbolGlyph.h"
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"
#include "runtime/CloudAIProvider.h"
#include "settings/ui/LocalModelCards.h"
#include "settings/ui/LocalVoiceSettingsCard.h"
#include "settings/ui/SettingsCard.h"
#include "settings/ui/SettingsWidgets.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// One row of the answer-mode overview: symbol, name over summary, download hint.
QWidget *modeRow(AnswerMode mode, QWidget *parent)
{
    // Owned by the parent through Qt's object tree, as are the widgets made below.
    auto *panel = new GlassPanel(12, /*shadow*/ false, parent);
    panel->setObjectName(QStringLiteral("modeRow-") + toRaw(mode));
    auto *row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    auto *symbol = new SymbolGlyph(
            answerMode::symbolName(mode), SymbolGlyph::pixelSizeForPoints(17),
            [] { return Theme::shared().accent(); }, panel);
    auto *symbolFrame = new QWidget(panel);
    // A fixed width makes the names line up from row to row whatever the glyph's own width: by
    // this layout's numbers they start 12 + 28 + 12 = 52 px in.
    symbolFrame->setFixedWidth(28);
    auto *symbolLayout = new QHBoxLayout(symbolFrame);
    symbolLayout->setContentsMargins(0, 0, 0, 0);
    symbolLayout->addWidget(symbol, 0, Qt::AlignCenter);
    symbol->setParent(symbolFrame);
    row->addWidget(symbolFrame);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *name = new SettingsLabel(answerMode::displayName(mode), TextStyle::callout,
                                   ColorRole::primary, panel);
    // The label was made with a style but no weight, so the demi-bold comes in through this second
    // call.
    textStyle::follow(name, TextStyle::callout, QFont::DemiBold);
    texts->addWidget(name);
    texts->addWidget(new SettingsLabel(answerMode::summary(mode), TextStyle::caption,
                                       ColorRole::secondary, panel));
    // The stretch of 1 gives the spare width to the texts; the hint, with 0, keeps its natural
    // width.
    row->addLayout(texts, 1);
    auto *hint = new SettingsLabel(answerMode::downloadHint(mode), TextStyle::caption2,
                                   ColorRole::secondary, panel);
    hint->setTertiary(true);
    // Without this the hint could break into several lines when the row is narrow; the summary
    // beside it is the part meant to give way.
    hint->setWordWrap(false);
    row->addWidget(hint, 0, Qt::AlignVCenter);
    return panel;
}

} // namespace

// Builds the page from top to bottom, then connects it, then fills it. The controller is stored
// and dereferenced right away, so it must not be null and has to outlive the page. The speech and
// voice arguments may be null: the voice card is added only when both are given, and the rest of
// the page does not depend on them.
AnswerSettingsSection::AnswerSettingsSection(ChatController *controller,
                                             LocalSpeechController *speech, VoiceSettings *voice,
                                             QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);
    // A reference into the controller. The lambdas below capture its address rather than the local
    // name, because they run long after this constructor has returned.
    LocalCapabilities &capabilities = controller->capabilities();

    // 1. The answer source.
    auto *source = new SettingsCard(QStringLiteral("模型与 API"), QStringLiteral("cpu"), this);
    source->setObjectName(QStringLiteral("sourceCard"));
    auto *sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(12);
    auto *sourceTexts = new QVBoxLayout;
    sourceTexts->setSpacing(3);
    // Starts empty; refreshSource() writes the text at the end of the constructor.
    m_sourceLine = new SettingsLabel(QString(), TextStyle::callout, ColorRole::primary, source);
    m_sourceLine->setObjectName(QStringLiteral("sourceLine"));
    textStyle::follow(m_sourceLine, TextStyle::callout, QFont::DemiBold);
    sourceTexts->addWidget(m_sourceLine);
    sourceTexts->addWidget(new SettingsLabel(
            QStringLiteral("可在本地模型与已配置的在线 API 之间切换；密钥只保存在系统密钥环。"),
            TextStyle::caption, ColorRole::secondary, source));
    sourceRow->addLayout(sourceTexts, 1);
    auto *openAPI = new GlassButton(QStringLiteral("打开 API 设置"), /*prominent*/ true, source);
    openAPI->setObjectName(QStringLiteral("openAPISettingsButton"));
    openAPI->setSymbol(QStringLiteral("key.horizontal"));
    // Inside a QDialog a push button is auto-default and could be triggered by Return; this one
    // should react only when used directly.
    openAPI->setAutoDefault(false);
    openAPI->setAccessibleName(openAPI->text());
    openAPI->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    sourceRow->addWidget(openAPI, 0, Qt::AlignVCenter);
    source->addRow(sourceRow);
    auto *agentNote = new SymbolTextLabel(
            QStringLiteral("paintbrush.pointed"),
            QStringLiteral("Agent 会自动识别生图指令，并调用已安装的本地生图模型。"), source);
    agentNote->setTextStyle(TextStyle::caption);
    agentNote->setColorRole(ColorRole::secondary);
    agentNote->setWordWrap(true);
    source->addRow(agentNote);
    page->addWidget(source);

    // 2. The default mode.
    auto *defaults = new SettingsCard(QStringLiteral("默认能力"), QStringLiteral("sparkles"), this);
    defaults->setObjectName(QStringLiteral("defaultModeCard"));
    auto *modeRowLayout = new QHBoxLayout;
    auto *modeLabel = new SettingsLabel(QStringLiteral("默认回答模式"), TextStyle::body,
                                        ColorRole::primary, defaults);
    // Keeps the caption on one line; the stretch added after it pushes the picker to the right
    // edge.
    modeLabel->setWordWrap(false);
    m_defaultMode = new QComboBox(defaults);
    m_defaultMode->setObjectName(QStringLiteral("defaultModePicker"));
    m_defaultMode->setAccessibleName(modeLabel->text());
    modeLabel->setBuddy(m_defaultMode);
    // Items are added in allCases order, so a row index is also an index into allCases. The
    // activated handler and refreshDefaultMode() both rely on this, so sorting or filtering the
    // items here would select the wrong mode.
    for (AnswerMode mode : allCases<AnswerMode>())
        m_defaultMode->addItem(answerMode::displayName(mode), toRaw(mode));
    modeRowLayout->addWidget(modeLabel);
    modeRowLayout->addStretch(1);
    modeRowLayout->addWidget(m_defaultMode);
    defaults->addRow(modeRowLayout);
    defaults->addRow(
            new SettingsLabel(QStringLiteral("新启动时会使用这个模式；聊天顶部仍可临时切换。"),
                              TextStyle::caption, ColorRole::secondary, defaults));
    page->addWidget(defaults);

    // 3.-5. The voice card and the two model cards.
    if (speech && voice)
        page->addWidget(new LocalVoiceSettingsCard(
                speech, voice,
                [capabilities = &capabilities] { capabilities->downloadVoiceModel(); }, this));
    // Unlike the voice card, these two are added without a condition.
    page->addWidget(new VisionModelSettingsCard(&capabilities, this));
    page->addWidget(new ImageModelSettingsCard(&capabilities, this));

    // 6. The answer modes, for information only.
    auto *overview = new QVBoxLayout;
    overview->setSpacing(10);
    for (AnswerMode mode : allCases<AnswerMode>())
        overview->addWidget(modeRow(mode, this));
    page->addLayout(overview);

    // 7. Readiness of each local capability.
    auto *status = new SettingsCard(QStringLiteral("本地能力状态"),
                                    QStringLiteral("checkmark.seal"), this);
    status->setObjectName(QStringLiteral("capabilityCard"));
    // Kept in a local because the loop and the back() test for the last row both need it.
    const auto capabilityCases = allCases<LocalCapability>();
    for (LocalCapability capability : capabilityCases) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *symbol = new SymbolGlyph(
                localCapability::symbolName(capability), 16,
                [] { return colorForRole(ColorRole::secondary); }, status);
        auto *symbolFrame = new QWidget(status);
        // As in the mode rows, a fixed-width frame lines the names up; here 20 px hold a 16 px
        // glyph.
        symbolFrame->setFixedWidth(20);
        auto *symbolLayout = new QHBoxLayout(symbolFrame);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbol->setParent(symbolFrame);
        symbolLayout->addWidget(symbol, 0, Qt::AlignCenter);
        row->addWidget(symbolFrame);
        auto *name = new SettingsLabel(localCapability::displayName(capability), TextStyle::body,
                                       ColorRole::primary, status);
        name->setWordWrap(false);
        row->addWidget(name);
        row->addStretch(1);
        auto *readiness = new ReadinessLabel(status);
        readiness->setObjectName(QStringLiteral("readiness-") + toRaw(capability));
        // Remembers the label by capability, so that refreshCapabilities() can find it again; a
        // row left out of this map would never be updated.
        m_readiness.insert(capability, readiness);
        row->addWidget(readiness);
        status->addRow(row);
        // A divider follows every row but the last, so four rows would get three dividers. The
        // footer comes after the last row without one.
        if (capability != capabilityCases.back())
            status->addRow(settingsUi::divider(status));
    }
    auto *footer = new QHBoxLayout;
    // The stretch of 1 lets the note wrap in the free width while the button stays at the right.
    footer->addWidget(new SettingsLabel(QStringLiteral("检查只读取本地运行环境，不会下载内容。"),
                                        TextStyle::caption, ColorRole::secondary, status),
                      1);
    m_recheck = new SettingsButton(QStringLiteral("重新检查"), QString(), status);
    m_recheck->setObjectName(QStringLiteral("recheckButton"));
    footer->addWidget(m_recheck, 0, Qt::AlignVCenter);
    status->addRow(footer);
    page->addWidget(status);

    // The page cannot switch sections itself; it only asks, and whoever holds it acts on the
    // signal.
    connect(openAPI, &QPushButton::clicked, this,
            [this] { emit openSectionRequested(SettingsSection::cloudAPI); });
    // QComboBox emits activated only for a choice by the user, even if the same row is chosen
    // again. The setCurrentIndex call in refreshDefaultMode() therefore cannot come back here and
    // loop.
    connect(m_defaultMode, &QComboBox::activated, this, [this](int index) {
        m_controller->setDefaultMode(allCases<AnswerMode>()[size_t(index)]);
        refreshDefaultMode(); // shows what the preferences hold now
    });
    // With capabilities as the context object, the connection ends when that object is destroyed,
    // so the captured pointer is not used after that.
    connect(m_recheck, &QPushButton::clicked, &capabilities,
            [capabilities = &capabilities] { capabilities->refreshCapabilityStatuses(); });

    connect(&controller->cloudSettings(), &CloudSettings::cloudProviderChanged, this,
            &AnswerSettingsSection::refreshSource);
    connect(&controller->workspaceSettings(), &WorkspaceSettings::preferencesChanged, this,
            &AnswerSettingsSection::refreshDefaultMode);
    connect(&capabilities, &LocalCapabilities::capabilityStatusesChanged, this,
            &AnswerSettingsSection::refreshCapabilities);
    // Connecting replays nothing that was signalled earlier, so the present state has to be read
    // once by hand.
    refreshSource();
    refreshDefaultMode();
    refreshCapabilities();
}

// Rebuilds the whole line from the provider now selected; runs once at construction and again on
// each cloudProviderChanged.
void AnswerSettingsSection::refreshSource()
{
    m_sourceLine->setText(
            QStringLiteral("当前回答来源：")
            + cloudAIProvider::displayName(m_controller->cloudSettings().cloudProvider()));
}

// Moves the picker to the stored default mode. It runs after a choice on this page and also when
// the preferences change elsewhere, so the picker does not keep a choice that was not stored.
void AnswerSettingsSection::refreshDefaultMode()
{
    const auto cases = allCases<AnswerMode>();
    const AnswerMode mode = m_controller->workspaceSettings().preferences().defaultMode;
    // Silences the combo box during the update, so that a change made by code is not announced
    // like any other index change.
    const QSignalBlocker blocker(m_defaultMode);
    // The distance from the start is the row number: a mode found third in the list gives index 2.
    m_defaultMode->setCurrentIndex(
            int(std::find(cases.begin(), cases.end(), mode) - cases.begin()));
}

// Updates the readiness labels and the re-check button from one read of the statuses.
void AnswerSettingsSection::refreshCapabilities()
{
    const CapabilityStatuses &statuses = m_controller->capabilities().capabilityStatuses();
    // Walks the rows rather than the statuses: a row without a status falls back to checking, and
    // a status without a row is passed over.
    for (auto it = m_readiness.cbegin(); it != m_readiness.cend(); ++it)
        it.value()->setReadiness(statuses.value(it.key(), CapabilityReadiness::checking));
    // Only the values present count: a missing capability shows "正在检查" but holds nothing up.
    const bool checking
            = std::any_of(statuses.cbegin(), statuses.cend(), [](CapabilityReadiness value) {
                  return value == CapabilityReadiness::checking;
              });
    // With an empty status map any_of is false, so the button is enabled while the rows still read
    // as checking; a first check can thus be started by hand. One present value of checking is
    // enough to disable it.
    m_recheck->setEnabled(!checking);
}

} // namespace nimbra
