#pragma once

#include "settings/ui/SettingsCard.h"

class QCheckBox;
class QPushButton;
class QScrollArea;

namespace nimbra {

class SettingsButton;
class SettingsLabel;
class WeChatAnalysisSource;

// "微信窗口分析": one reading of the visible WeChat window, the reading every 4 s, the latest
// result (line count, time, the last lines) and the hand-over to a new conversation. Shows the
// source's state; every control is one call of it.
class WeChatAnalysisCard : public SettingsCard {
    Q_OBJECT
public:
    explicit WeChatAnalysisCard(WeChatAnalysisSource *source, QWidget *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void fitPreview();

    WeChatAnalysisSource *m_source;
    SettingsButton *m_analyze;
    QWidget *m_running;
    QCheckBox *m_continuous;
    QWidget *m_result;
    SettingsLabel *m_summary;
    SettingsLabel *m_time;
    SettingsLabel *m_preview;
    QScrollArea *m_previewScroll = nullptr;
};

} // namespace nimbra
