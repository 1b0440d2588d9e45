/*
 * Builds the voice card and binds it to two sources: the speech controller for the model, playback
 * and errors, and the voice settings for the user's choices. State comes back through three
 * refresh methods split by what changes together: refreshModel for the download, refreshChoices
 * for voice, speed and automatic reading, refreshActions for sample, stop and error. A choice is
 * written to the voice settings and then read back by refreshChoices. Both objects are held by
 * plain pointer and must outlive the card.
 */
#include "settings/ui/LocalVoiceSettingsCard.h"

#include "design/ActivityIndicator.h"
#include "settings/ui/SegmentedPicker.h"
#include "settings/ui/SettingsWidgets.h"
#include "settings/ui/VoiceSettings.h"
#include "voice/LocalSpeechController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>

namespace nimbra {

namespace {

// Position of a value in allCases, matching the row it got when the picker was filled in that
// order. A value not found gives the number of cases, which is no valid row.
template<typename E>
int indexIn(E value)
{
    const auto cases = allCases<E>();
    return int(std::find(cases.begin(), cases.end(), value) - cases.begin());
}

} // namespace

LocalVoiceSettingsCard::LocalVoiceSettingsCard(LocalSpeechController *speech, VoiceSettings *voice,
                                               std::function<void()> downloadModel, QWidget *parent)
    : SettingsCard(QStringLiteral("本地语音"), QStringLiteral("waveform"), parent),
      m_speech(speech),
      m_voice(voice)
{
    setObjectName(QStringLiteral("voiceCard"));

    // 1. The model's state.
    auto *status = new QHBoxLayout;
    m_dot = new StatusDot(8, ColorRole::orange, this);
    m_dot->setObjectName(QStringLiteral("voiceModelDot"));
    status->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_modelState = new SettingsLabel(QString(), TextStyle::body, ColorRole::primary, this);
    m_modelState->setObjectName(QStringLiteral("voiceModelState"));
    status->addWidget(m_modelState, 1);
    // Holds two alternatives for one place in the row, the download button and the progress group;
    // refreshModel shows at most one of them.
    auto *action = new ActionSlot(this);
    // A container for the spinner and its text, so that a single setVisible switches both
    // together.
    m_downloading = new QWidget(action);
    m_downloading->setObjectName(QStringLiteral("voiceDownloading"));
    auto *downloading = new QHBoxLayout(m_downloading);
    downloading->setContentsMargins(0, 0, 0, 0);
    downloading->addWidget(new ActivityIndicator(ActivityIndicator::Size::small, m_downloading));
    auto *downloadingText = new SettingsLabel(QStringLiteral("正在下载…"), TextStyle::body,
                                              ColorRole::secondary, m_downloading);
    // Keeps the short progress text on one line beside the spinner.
    downloadingText->setWordWrap(false);
    downloading->addWidget(downloadingText);
    action->addWidget(m_downloading);
    m_download = new SettingsButton(QStringLiteral("下载语音模型"),
                                    QStringLiteral("arrow.down.circle"), action);
    m_download->setObjectName(QStringLiteral("voiceDownloadButton"));
    action->addWidget(m_download);
    status->addWidget(action, 0, Qt::AlignVCenter);
    addRow(status);

    // 2.-4. The choices.
    auto *voiceRow = new QHBoxLayout;
    auto *voiceLabel
            = new SettingsLabel(QStringLiteral("语音"), TextStyle::body, ColorRole::primary, this);
    m_voicePicker = new QComboBox(this);
    m_voicePicker->setObjectName(QStringLiteral("voicePicker"));
    m_voicePicker->setAccessibleName(voiceLabel->text());
    voiceLabel->setBuddy(m_voicePicker);
    // The handler below turns a row back into a voice by its index in allCases, so the rows must
    // keep exactly that order. The raw value stored with each row is not read in this class.
    for (LocalVoicePreset each : allCases<LocalVoicePreset>())
        m_voicePicker->addItem(voicePreset::displayName(each), toRaw(each));
    voiceRow->addWidget(voiceLabel);
    voiceRow->addStretch(1);
    voiceRow->addWidget(m_voicePicker);
    addRow(voiceRow);

    auto *speedRow = new QHBoxLayout;
    auto *speedLabel
            = new SettingsLabel(QStringLiteral("语速"), TextStyle::body, ColorRole::primary, this);
    speedLabel->setWordWrap(false);
    m_speedPicker = new SegmentedPicker(this);
    m_speedPicker->setObjectName(QStringLiteral("speedPicker"));
    m_speedPicker->setAccessibleName(speedLabel->text());
    // Same rule as for the voices: the segment index is the index in allCases.
    for (SpeechRatePreset each : allCases<SpeechRatePreset>())
        m_speedPicker->addSegment(toRaw(each), ratePreset::displayName(each));
    speedRow->addWidget(speedLabel);
    speedRow->addWidget(m_speedPicker, 1);
    addRow(speedRow);

    m_autoRead = new QCheckBox(QStringLiteral("自动朗读新回答"), this);
    m_autoRead->setObjectName(QStringLiteral("autoReadToggle"));
    addRow(m_autoRead, Qt::AlignLeft);

    // 5. Sample and stop.
    auto *actions = new QHBoxLayout;
    m_preview = new SettingsButton(QStringLiteral("试听当前语音"), QStringLiteral("speaker.wave.2"),
                                   this);
    m_preview->setObjectName(QStringLiteral("voicePreviewButton"));
    m_stop = new SettingsButton(QStringLiteral("停止"), QStringLiteral("stop.fill"), this);
    m_stop->setObjectName(QStringLiteral("voiceStopButton"));
    actions->addWidget(m_preview);
    actions->addWidget(m_stop);
    actions->addStretch(1);
    addRow(actions);

    // 6.-8. Note, cache path, error.
    addRow(new SettingsLabel(
            QStringLiteral("使用约 2.4 GB 的 Nimbra 高清语音模型，不调用系统自带的朗读。"
                           "下载完成后可离线使用。"),
            TextStyle::caption, ColorRole::secondary, this));
    // The path is selectable so that the user can copy it.
    auto *path = new SettingsLabel(LocalSpeechController::modelCacheDisplayPath,
                                   TextStyle::caption2, ColorRole::secondary, this);
    path->setObjectName(QStringLiteral("voiceCachePath"));
    textStyle::follow(path, [] { return textStyle::monospaced(TextStyle::caption2); });
    path->setTertiary(true);
    path->setSelectable(true);
    addRow(path);
    m_error = new SettingsLabel(QString(), TextStyle::caption, ColorRole::orange, this);
    m_error->setObjectName(QStringLiteral("voiceError"));
    // Selectable too, so that an error message can be copied.
    m_error->setSelectable(true);
    addRow(m_error);

    // The lambda keeps its own copy of the callback. The test matters because calling an empty
    // std::function throws, so without a callback a click does nothing.
    connect(m_download, &QPushButton::clicked, this, [downloadModel] {
        if (downloadModel)
            downloadModel();
    });
    // activated comes only from the user's own choice, so refreshChoices can set the index without
    // writing to the settings again.
    connect(m_voicePicker, &QComboBox::activated, this, [this](int index) {
        m_voice->setSelectedVoice(allCases<LocalVoicePreset>()[size_t(index)]);
        // Reads the value back at once, so the picker shows what the settings hold even if they
        // send no change signal.
        refreshChoices();
    });
    connect(m_speedPicker, &SegmentedPicker::activated, this, [this](int index) {
        m_voice->setSelectedVoiceSpeed(allCases<SpeechRatePreset>()[size_t(index)]);
        refreshChoices();
    });
    connect(m_autoRead, &QCheckBox::clicked, this, [this](bool checked) {
        m_voice->setAutoReadResponses(checked);
        refreshChoices();
    });
    // The sample goes through the voice settings, which hold the chosen voice and speed, and not
    // straight to the speech controller.
    connect(m_preview, &QPushButton::clicked, this, [this] { m_voice->previewSelectedVoice(); });
    // Straight to the speech controller: it ends a sample and an answer being read alike.
    connect(m_stop, &QPushButton::clicked, this, [this] { m_speech->stop(); });

    // Each loop lists signals whose member pointers share one type, as the braced list requires. A
    // signal belongs in the loop whose refresh method reads its value; in the wrong one it would
    // leave part of the card stale.
    for (auto changed : {&LocalSpeechController::isModelDownloadedChanged,
                         &LocalSpeechController::isDownloadingModelChanged})
        connect(speech, changed, this, &LocalVoiceSettingsCard::refreshModel);
    for (auto changed : {&LocalSpeechController::isPreparingChanged,
                         &LocalSpeechController::activeMessageIDChanged,
                         &LocalSpeechController::errorMessageChanged})
        connect(speech, changed, this, &LocalVoiceSettingsCard::refreshActions);
    connect(voice, &VoiceSettings::changed, this, &LocalVoiceSettingsCard::refreshChoices);
    // All three run once because the labels start empty and the signals tell only of later
    // changes.
    refreshModel();
    refreshChoices();
    refreshActions();
}

// While a download runs the button is hidden and the progress group shown; with the model present
// and no download running, both are hidden. The dot and the text follow only the finished state,
// so they keep saying "not downloaded" until the model is there.
void LocalVoiceSettingsCard::refreshModel()
{
    const bool downloaded = m_speech->isModelDownloaded();
    const bool downloading = m_speech->isDownloadingModel();
    m_dot->setColorRole(downloaded ? ColorRole::green : ColorRole::orange);
    m_modelState->setText(downloaded ? QStringLiteral("语音模型已下载")
                                     : QStringLiteral("语音模型未下载"));
    m_downloading->setVisible(downloading);
    m_download->setVisible(!downloading && !downloaded);
}

void LocalVoiceSettingsCard::refreshChoices()
{
    // Setting the controls from the settings is not a user's choice, so the combo box and the
    // check box are kept silent until the method returns.
    const QSignalBlocker voiceBlocker(m_voicePicker);
    m_voicePicker->setCurrentIndex(indexIn(m_voice->selectedVoice()));
    m_speedPicker->setCurrentIndex(indexIn(m_voice->selectedVoiceSpeed()));
    const QSignalBlocker autoReadBlocker(m_autoRead);
    m_autoRead->setChecked(m_voice->autoReadResponses());
}

// The sample button is disabled while speech is being prepared, yet stays in view. The stop button
// exists for the user only while a message id is active.
void LocalVoiceSettingsCard::refreshActions()
{
    m_preview->setEnabled(!m_speech->isPreparing());
    m_stop->setVisible(m_speech->activeMessageID().has_value());
    const std::optional<QString> &error = m_speech->errorMessage();
    // The text is cleared along with the error, so a hidden label does not keep an old message.
    // Visibility follows the optional itself: an error that is present but empty would still show
    // the label.
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

} // namespace nimbra
