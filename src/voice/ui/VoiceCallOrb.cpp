/*
 * Paints the animated sphere that shows the state of a voice call and acts as a button while an
 * answer is read aloud. A frame timer, the controller's input level and theme changes request
 * repaints, and paintEvent works out the halos afresh from the clock and the level. Phase changes
 * go through refreshPhase, which updates the enabled state and the accessible texts and starts the
 * ring animation. The ring's scale is the one animated value kept between frames.
 */
#include "voice/ui/VoiceCallOrb.h"

#include "design/SymbolIcons.h"
#include "design/Theme.h"

#include <QDateTime>
#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>

namespace nimbra {

namespace {

// The layers reach beyond the sphere (halo drift, blur, shadow); the widget leaves room for them.
constexpr int margin = 44;
constexpr double referenceEpoch = 978307200.0; // 2001-01-01T00:00:00Z in Unix seconds

// A disc whose edge fades out over `blur`: what a blurred circle looks like.
void paintSoftDisc(QPainter &painter, QPointF centre, double radius, const QColor &color,
                   double blur)
{
    // Solid up to radius - blur, then fading to nothing at radius + blur. For a radius of 76 and a
    // blur of 14 the disc reaches 90 and stays solid to 62/90, about 0.69 of it.
    const double outer = radius + blur;
    QRadialGradient gradient(centre, outer);
    // A blur wider than the radius would give a negative gradient position, so the solid core
    // shrinks to a point instead.
    const double inner = std::max(0.0, (radius - blur) / outer);
    gradient.setColorAt(0, color);
    gradient.setColorAt(inner, color);
    // The same colour with zero alpha, so the edge fades without shifting in hue.
    gradient.setColorAt(1, withAlpha(color, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, outer, outer);
}

} // namespace

// `voice` must not be null, as it is connected and read right here. A caller may pass its own
// clock, in seconds, which makes the halo positions repeatable; otherwise the system time is used.
VoiceCallOrb::VoiceCallOrb(VoiceCallController *voice, Clock clock, QWidget *parent)
    : QAbstractButton(parent),
      m_voice(voice),
      m_clock(clock ? std::move(clock) : Clock([] {
          return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - referenceEpoch;
      })),
      m_frames(new QTimer(this)),
      m_ring(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("voiceCallOrb"));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Integer division gives 33 ms, roughly 30 frames a second. The timer is started by showEvent,
    // not here.
    m_frames->setInterval(1000 / 30);
    connect(m_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    // A spring of 0.4 s with light damping: a slight overshoot, then rest.
    m_ring->setDuration(400);
    m_ring->setEasingCurve(QEasingCurve(QEasingCurve::OutBack));
    connect(m_ring, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_ringScale = value.toDouble();
        update();
    });
    connect(voice, &VoiceCallController::phaseChanged, this, &VoiceCallOrb::refreshPhase);
    // Level changes can arrive faster than frames; update merges requests made before the next
    // paint.
    connect(voice, &VoiceCallController::inputLevelChanged, this, qOverload<>(&QWidget::update));
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    // Set directly to the current phase's scale, so the refreshPhase call below finds nothing to
    // animate and the ring does not jump when the widget first appears.
    m_ringScale = voice->phase() == VoiceCallPhase::listening() ? 1.12 : 1.0;
    refreshPhase();
}

QString VoiceCallOrb::symbolName(const VoiceCallPhase &phase)
{
    switch (phase.kind) {
    case VoiceCallPhase::Kind::listening: return QStringLiteral("waveform");
    case VoiceCallPhase::Kind::thinking: return QStringLiteral("brain.head.profile");
    case VoiceCallPhase::Kind::speaking: return QStringLiteral("speaker.wave.3.fill");
    case VoiceCallPhase::Kind::idle:
    case VoiceCallPhase::Kind::unavailable: return QStringLiteral("mic.fill");
    }
    return QStringLiteral("mic.fill");
}

// The sine swings by 0.15 around 0.82, and the level adds up to 0.18: a silent halo ranges from
// 0.67 to 0.97, one at full level from 0.85 to 1.15. The index shifts the phase, so the three
// halos do not pulse together.
double VoiceCallOrb::haloScale(double t, int index, double level)
{
    return 0.82 + 0.15 * std::sin(2.2 * t + 2 * index) + 0.18 * level;
}

QSize VoiceCallOrb::sizeHint() const
{
    return {sphereDiameter + 2 * margin, sphereDiameter + 2 * margin};
}

void VoiceCallOrb::refreshPhase()
{
    if (!m_voice)
        return;
    const bool speaking = m_voice->phase() == VoiceCallPhase::speaking();
    // Disabled outside `speaking`, so neither mouse nor keyboard can click when there is no answer
    // to interrupt.
    setEnabled(speaking);
    setAccessibleName(speaking ? QStringLiteral("打断回答并开始说话") : QStringLiteral("语音状态"));
    setAccessibleDescription(m_voice->statusText());
    const double target = m_voice->phase() == VoiceCallPhase::listening() ? 1.12 : 1.0;
    // A running animation is restarted even if its scale happens to equal the target, since it may
    // just be passing through towards the old one. Starting from the current scale keeps the ring
    // from jumping when phases change quickly.
    if (!qFuzzyCompare(target, m_ringScale) || m_ring->state() == QAbstractAnimation::Running) {
        m_ring->stop();
        m_ring->setStartValue(m_ringScale);
        m_ring->setEndValue(target);
        m_ring->start();
    }
    update();
}

// Limits the mouse to the sphere itself; the margin around it holds halos and shadow and should
// not react.
bool VoiceCallOrb::hitButton(const QPoint &position) const
{
    const QPointF centre = QRectF(rect()).center();
    const QPointF offset = QPointF(position) - centre;
    return std::hypot(offset.x(), offset.y()) <= sphereDiameter / 2.0;
}

void VoiceCallOrb::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    // Frames are requested only while the widget is shown; hideEvent stops the timer, so a hidden
    // orb causes no periodic repaints.
    m_frames->start();
}

void VoiceCallOrb::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    m_frames->stop();
}

// Paints from back to front: halos, shadow, sphere, highlight, ring, symbol, focus ring. The order
// matters because most layers are translucent.
void VoiceCallOrb::paintEvent(QPaintEvent *)
{
    if (!m_voice)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double t = m_clock();
    const double level = m_voice->inputLevel();
    const QPointF centre = QRectF(rect()).center();
    const QColor cyan(50, 173, 230), blue(0, 122, 255), purple(175, 82, 222);

    // Halos: drifting, pulsing, grown by the input level.
    const QColor haloColors[] = {cyan, blue, purple};
    for (int i = 0; i < 3; ++i) {
        const double scale = haloScale(t, i, level);
        // Different speeds for the two axes, 1.1 and 1.3, keep a halo from tracing a simple closed
        // ellipse. It strays at most 16 pixels sideways and 14 up or down.
        const QPointF drift(16 * std::cos(1.1 * t + 2 * i), 14 * std::sin(1.3 * t + i));
        paintSoftDisc(painter, centre + drift, 76 * scale, withAlpha(haloColors[i], 0.34), 14);
    }

    // The sphere's shadow, then the sphere with its highlight.
    const double radius = sphereDiameter / 2.0;
    paintSoftDisc(painter, centre + QPointF(0, 8), radius, withAlpha(cyan, 0.30), 38);
    const QRectF sphere(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    // Centred on the corner of the bounding square rather than on the sphere, so the colours run
    // diagonally from white at the top left to purple and the disc looks lit from that side.
    QRadialGradient body(sphere.topLeft(), 115);
    body.setFocalRadius(8);
    body.setColorAt(0, withAlpha(Qt::white, 0.96));
    body.setColorAt(1.0 / 3, withAlpha(cyan, 0.72));
    body.setColorAt(2.0 / 3, withAlpha(blue, 0.82));
    body.setColorAt(1, withAlpha(purple, 0.68));
    painter.setPen(Qt::NoPen);
    painter.setBrush(body);
    painter.drawEllipse(sphere);
    painter.save();
    // Keeps the highlight inside the sphere's outline. The surrounding save and restore lift the
    // clip again, as the focus ring is drawn outside the sphere.
    painter.setClipPath([&] {
        QPainterPath clip;
        clip.addEllipse(sphere);
        return clip;
    }());
    const QPointF highlight = sphere.topLeft() + QPointF(32 + 27, 27 + 19);
    QRadialGradient shine(highlight, 36);
    shine.setColorAt(0, withAlpha(Qt::white, 0.48));
    shine.setColorAt(0.5, withAlpha(Qt::white, 0.30));
    shine.setColorAt(1, withAlpha(Qt::white, 0));
    painter.setBrush(shine);
    painter.drawEllipse(highlight, 36, 27);
    painter.restore();

    // The ring.
    const double ringRadius = 73 * m_ringScale;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withAlpha(Theme::shared().accent(), 0.25), 2));
    painter.drawEllipse(centre, ringRadius, ringRadius);

    // The phase's symbol, white with a soft blue shadow.
    const int symbolSize = 50;
    const QString symbol = symbolName(m_voice->phase());
    // Passed to the icon renderer so the symbol stays sharp on high-density screens, while its
    // size and position are given in logical pixels.
    const qreal ratio = devicePixelRatioF();
    const QPixmap shadow = SymbolIcons::pixmap(symbol, symbolSize, withAlpha(blue, 0.28), ratio);
    const QPixmap glyph = SymbolIcons::pixmap(symbol, symbolSize, Qt::white, ratio);
    const QPointF corner = centre - QPointF(symbolSize / 2.0, symbolSize / 2.0);
    painter.drawPixmap(corner + QPointF(0, 2), shadow);
    painter.drawPixmap(corner, glyph);

    if (hasFocus()) {
        painter.setPen(QPen(Theme::shared().accent(), 2));
        // Drawn three pixels outside the sphere. The empty brush set for the ring still applies,
        // so this is an outline and does not cover the symbol.
        painter.drawEllipse(centre, radius + 3, radius + 3);
    }
}

} // namespace nimbra
