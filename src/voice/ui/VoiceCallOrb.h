#pragma once

#include "voice/VoiceCallController.h"

#include <QAbstractButton>
#include <QPointer>

#include <functional>

class QTimer;
class QVariantAnimation;

namespace nimbra {

// The voice call's animated orb: three drifting halos that grow with the microphone level, a
// glossy sphere, a ring that swells while the call listens, and the phase's symbol. Redrawn at
// most 30 times a second from the clock alone (no state survives a frame), while shown.
//
// A button for assistive technology and the keyboard, enabled only while the answer is read
// aloud: then a press interrupts it ("打断回答并开始说话"); otherwise it is the call's state
// ("语音状态") and a press does nothing.
class VoiceCallOrb : public QAbstractButton {
    Q_OBJECT
public:
    // The sphere's size, which is the orb's hit area and its size in the layout.
    static constexpr int sphereDiameter = 184;
    // The clock: seconds since 2001-01-01T00:00:00Z.
    using Clock = std::function<double()>;

    VoiceCallOrb(VoiceCallController *voice, Clock clock, QWidget *parent = nullptr);

    static QString symbolName(const VoiceCallPhase &phase);
    // The halo's scale factor at time t for input level L.
    static double haloScale(double t, int index, double level);
    double ringScale() const { return m_ringScale; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &position) const override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refreshPhase();

    QPointer<VoiceCallController> m_voice;
    Clock m_clock;
    QTimer *m_frames;
    QVariantAnimation *m_ring;
    double m_ringScale = 1.0;
};

} // namespace nimbra
