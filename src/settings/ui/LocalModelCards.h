#pragma once

#include "design/GlassSurface.h"
#include "settings/ui/SettingsCard.h"

class QPushButton;

namespace nimbra {

class ActivityIndicator;
class LocalCapabilities;
class SettingsButton;
class SettingsLabel;
class StatusDot;
class SymbolTextLabel;

// "照片理解": whether the runtime can understand photos, and the download of the computer
// assistant's capability that brings it.
class VisionModelSettingsCard : public SettingsCard {
    Q_OBJECT
public:
    explicit VisionModelSettingsCard(LocalCapabilities *capabilities, QWidget *parent = nullptr);

private:
    void refresh();

    LocalCapabilities *m_capabilities;
    SettingsLabel *m_state;
    ActivityIndicator *m_spinner;
    SettingsButton *m_download;
    SettingsLabel *m_status;
};

// "本地生图": whether the local image model is downloaded, and its download.
class ImageModelSettingsCard : public GlassPanel {
    Q_OBJECT
public:
    explicit ImageModelSettingsCard(LocalCapabilities *capabilities, QWidget *parent = nullptr);

private:
    void refresh();

    LocalCapabilities *m_capabilities;
    StatusDot *m_dot;
    SettingsLabel *m_state;
    ActivityIndicator *m_spinner;
    SettingsButton *m_install;
    SettingsLabel *m_status;
};

} // namespace nimbra
