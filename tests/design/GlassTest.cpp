// Glass surfaces and buttons, drawn offscreen and read back pixel by pixel.
#include "design/AccessibilitySettings.h"
#include "design/CapsuleMenuButton.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/HiddenDecoration.h"
#include "design/PressAnimation.h"
#include "design/Theme.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace nimbra;

namespace {

// Checks what glass widgets paint and how they react to presses, using real widgets on a shown
// host window. The fixture fixes the light teal theme and exposes the host; each pixel test places
// a widget on it, grabs the host and compares single points with colours worked out from the
// theme. The accessibility switches are shared by the whole process, so the fixture turns them off
// again after each test. The remaining tests stand alone and cover change signals, text measuring
// and what screen readers are told.
class GlassTest : public ::testing::Test {
protected:
    // A failed ASSERT here is fatal, so the test body does not run against a window that never
    // appeared.
    void SetUp() override
    {
        Theme::shared().apply(AppAppearance::light, BrandAccent::teal);
        m_host = std::make_unique<QWidget>();
        m_host->resize(240, 200);
        // Translucent fills need a known backdrop: over() assumes the host shows the theme's
        // window colour behind them.
        m_host->setAutoFillBackground(true);
        m_host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_host.get()));
    }
    void TearDown() override
    {
        // The host and its children still exist at this point, since the fixture's members are
        // destroyed only after TearDown.
        AccessibilitySettings::shared().setReduceTransparency(false);
        AccessibilitySettings::shared().setReduceMotion(false);
    }

    // Renders the host and its children afresh on each call, so a change shows without waiting for
    // a repaint. The point indexes image pixels, which match host coordinates at a device pixel
    // ratio of 1.
    QColor pixel(QPoint at) const { return m_host->grab().toImage().pixelColor(at); }
    const ThemeColors &colors() const { return Theme::shared().colors(); }
    // What a translucent fill shows over the window background.
    QColor over(const QColor &fill) const
    {
        const QColor under = colors().window;
        const double a = fill.alphaF();
        // Each channel is mixed as fill * a + under * (1 - a). With a fill of 1.0 at alpha 0.5
        // over 0.8, that is 0.5 + 0.4 = 0.9. The result is opaque, like the grabbed pixel.
        return QColor::fromRgbF(float(fill.redF() * a + under.redF() * (1 - a)),
                                float(fill.greenF() * a + under.greenF() * (1 - a)),
                                float(fill.blueF() * a + under.blueF() * (1 - a)));
    }

    // Owns every widget the tests create with it as parent, which is why their plain `new` needs
    // no matching delete.
    std::unique_ptr<QWidget> m_host;
};

// Allows 2 steps of 255 per channel for rounding in blending. Alpha is not compared, and `what`
// tells which check failed, as the reported line is in this helper.
void expectNear(const QColor &actual, const QColor &expected, const char *what)
{
    EXPECT_NEAR(actual.red(), expected.red(), 2) << what;
    EXPECT_NEAR(actual.green(), expected.green(), 2) << what;
    EXPECT_NEAR(actual.blue(), expected.blue(), 2) << what;
}

} // namespace

TEST_F(GlassTest, PanelIsTranslucentWithOutlineAndShadowAndOpaqueUnderReduceTransparency)
{
    auto *panel = new GlassPanel(m_host.get()); // defaults: 12-px corners, shadow
    // Covers x 40 to 199 and y 40 to 119. So (120, 80) is well inside, (120, 40) is on the top
    // edge, and (120, 124) is five rows below the last one, where only the shadow can darken the
    // window.
    panel->setGeometry(40, 40, 160, 80);
    panel->show();
    EXPECT_EQ(panel->cornerRadius(), 12);
    EXPECT_TRUE(panel->hasShadow());

    expectNear(pixel({120, 80}), over(colors().regularMaterial), "translucent fill");
    EXPECT_LT(pixel({120, 40}).lightness(), pixel({120, 80}).lightness()) << "hairline on the edge";
    const QColor below = pixel({120, 124});
    EXPECT_LT(below.lightness(), colors().window.lightness()) << "soft shadow beneath";
    // The 12-px corner is centred on (52, 52). This pixel's middle is 10.5 px away on both axes,
    // about 14.8 px in all, so it falls outside the curve.
    expectNear(pixel({41, 41}), colors().window, "rounded corner leaves the background");

    // The panel already exists, so this also checks that a live panel follows the switch.
    AccessibilitySettings::shared().setReduceTransparency(true);
    expectNear(pixel({120, 80}), colors().controlBackground, "opaque under Reduce Transparency");
    EXPECT_LT(pixel({120, 40}).lightness(), pixel({120, 80}).lightness()) << "outline stays";
    EXPECT_EQ(pixel({120, 124}), below) << "shadow stays";

    panel->setShadow(false);
    expectNear(pixel({120, 124}), colors().window, "no shadow");
    // Turned on again so that the check after hiding has a shadow to lose. The shadow lies outside
    // the panel's rectangle, so hiding the panel's own surface would not be enough.
    panel->setShadow(true);
    panel->hide();
    expectNear(pixel({120, 124}), colors().window, "a hidden panel's shadow goes too");
}

TEST_F(GlassTest, CapsuleInsetsItsContentAndRoundsItsEnds)
{
    auto *capsule = new GlassCapsule(m_host.get());
    auto *label = new QLabel(QStringLiteral("A"), capsule);
    capsule->contentLayout()->addWidget(label);
    capsule->move(20, 20);
    // Takes the size from the layout, so the label has to be added first.
    capsule->adjustSize();
    capsule->show();
    EXPECT_EQ(capsule->contentLayout()->contentsMargins(), QMargins(10, 6, 10, 6));
    // The 12 is the top and bottom margins, 6 + 6, and the 20 below is the left and right ones, 10
    // + 10. Only the height must match exactly; the width may be larger.
    EXPECT_EQ(capsule->height(), label->sizeHint().height() + 12);
    EXPECT_GE(capsule->width(), label->sizeHint().width() + 20);

    const QRect box = capsule->geometry();
    expectNear(pixel(box.topLeft() + QPoint(1, 1)), colors().window, "fully rounded end");
    // Five pixels in is less than the 10-px left margin, so the label cannot cover the sampled
    // point.
    expectNear(pixel({box.left() + 5, box.center().y()}), over(colors().regularMaterial),
               "material inside the end");
}

TEST_F(GlassTest, ButtonFillsFollowProminenceAndReduceTransparency)
{
    struct Case {
        const char *what;
        bool icon, prominent, reduceTransparency;
        QColor expected;
    };
    const QColor accent = Theme::shared().accent();
    // Reduce Transparency swaps either material for the same opaque control background, while a
    // prominent button is expected to show the accent either way. Glass buttons use the regular
    // material and icon buttons the thin one.
    const Case cases[] = {
            {"plain glass", false, false, false, over(colors().regularMaterial)},
            {"plain glass, opaque", false, false, true, colors().controlBackground},
            {"prominent glass", false, true, false, accent},
            {"prominent glass keeps its accent", false, true, true, accent},
            {"plain icon", true, false, false, over(colors().thinMaterial)},
            {"plain icon, opaque", true, false, true, colors().controlBackground},
            {"prominent icon", true, true, true, accent},
    };
    for (const Case &c : cases) {
        // Set before the button is made, so these cases check the first painting, not a live
        // switch.
        AccessibilitySettings::shared().setReduceTransparency(c.reduceTransparency);
        // The two button classes are different pointer types; casting one to QWidget * gives the
        // conditional expression a common type.
        QWidget *button = c.icon ? static_cast<QWidget *>(new IconButton(
                                  QStringLiteral("paperclip"), c.prominent, m_host.get()))
                                 : new GlassButton(QString(), c.prominent, m_host.get());
        button->setGeometry(20, 20, 32, 32);
        button->show();
        // Five pixels from the left edge at mid-height, away from the centre where the icon's
        // symbol would be.
        expectNear(pixel({25, 36}), c.expected, c.what);
        if (!c.icon) {
            // Compares the top edge with a point ten rows further in. The glass button has no
            // text, so no ink disturbs the inner point.
            const bool outlined = pixel({36, 20}).lightness() < pixel({36, 30}).lightness();
            EXPECT_EQ(outlined, !c.prominent) << c.what << ": only a plain button has an outline";
        }
        // Each button takes the same place. One left behind would show through the next
        // translucent fill and spoil its expected colour.
        delete button;
    }
}

TEST_F(GlassTest, PressScalesAndDimsWithTheSpringOrTheReducedMotionCurve)
{
    auto *glass = new GlassButton(QStringLiteral("导出"), false, m_host.get());
    auto *icon = new IconButton(QStringLiteral("chevron.left.forwardslash.chevron.right"), false,
                                m_host.get());
    icon->move(120, 0);
    glass->show();
    icon->show();
    EXPECT_FALSE(glass->isProminent()) << "a glass button is plain unless asked";
    EXPECT_EQ(icon->size(), QSize(32, 32)) << "whatever its symbol";
    struct Case {
        bool reduceMotion;
        int glassMs, iconMs;
        QEasingCurve::Type curve;
    };
    for (const Case &c : {Case{false, 264, 242, QEasingCurve::Custom},
                          Case{true, 80, 80, QEasingCurve::BezierSpline}}) {
        // The same two buttons serve both rounds, so their durations and curve must follow the
        // setting after construction.
        AccessibilitySettings::shared().setReduceMotion(c.reduceMotion);
        EXPECT_EQ(glass->pressAnimation().durationMs(), c.glassMs);
        EXPECT_EQ(icon->pressAnimation().durationMs(), c.iconMs);
        EXPECT_EQ(glass->pressAnimation().curve().type(), c.curve);

        // One button at a time: a pressed button holds the mouse.
        QTest::mousePress(glass, Qt::LeftButton, {}, glass->rect().center());
        // Waits for exactly 1, and later exactly 0, so the scale and opacity checks read the
        // settled ends of the animation, not a value on the way.
        ASSERT_TRUE(test::waitUntil([&] { return glass->pressProgress() == 1; }));
        EXPECT_DOUBLE_EQ(glass->currentScale(), 0.97);
        EXPECT_DOUBLE_EQ(glass->currentOpacity(), 0.82);
        // Showing a child that was never resized gives it its size hint. The press must change
        // only the drawing, or the button could shrink away from the pointer.
        EXPECT_EQ(glass->geometry().size(), glass->sizeHint()) << "the hit area stays";
        QTest::mouseRelease(glass, Qt::LeftButton, {}, glass->rect().center());
        ASSERT_TRUE(test::waitUntil([&] { return glass->pressProgress() == 0; }));
        EXPECT_DOUBLE_EQ(glass->currentScale(), 1);
        EXPECT_DOUBLE_EQ(glass->currentOpacity(), 1);

        QTest::mousePress(icon, Qt::LeftButton, {}, icon->rect().center());
        ASSERT_TRUE(test::waitUntil([&] { return icon->pressProgress() == 1; }));
        EXPECT_DOUBLE_EQ(icon->currentScale(), 0.94);
        EXPECT_DOUBLE_EQ(icon->currentOpacity(), 0.8);
        QTest::mouseRelease(icon, Qt::LeftButton, {}, icon->rect().center());
        ASSERT_TRUE(test::waitUntil([&] { return icon->pressProgress() == 0; }));
        EXPECT_DOUBLE_EQ(icon->currentScale(), 1);
    }

    // The spring settles without overshoot and ends exactly at 1.
    const QEasingCurve spring = PressAnimation::springCurve();
    double previous = 0;
    // Samples every 0.05 up to and including 1.0. Each value must be no lower than the one before
    // and no higher than 1, with 1e-9 for rounding, so `previous` ends as the value at full
    // progress.
    for (int i = 1; i <= 20; ++i) {
        const double value = spring.valueForProgress(i / 20.0);
        EXPECT_GE(value, previous);
        EXPECT_LE(value, 1.0 + 1e-9);
        previous = value;
    }
    EXPECT_NEAR(previous, 1.0, 1e-9);
}

TEST(AccessibilitySettingsTest, ChangesAreSignalledOnce)
{
    // A local object, so the shared settings the other tests use stay untouched.
    AccessibilitySettings settings;
    QSignalSpy changed(&settings, &AccessibilitySettings::changed);
    EXPECT_FALSE(settings.reduceTransparency());
    EXPECT_FALSE(settings.reduceMotion());
    // Only this call changes anything: the next repeats it, and the last sets a value that was
    // already false, as checked above. That makes one signal from three calls.
    settings.setReduceMotion(true);
    settings.setReduceMotion(true);
    settings.setReduceTransparency(false);
    EXPECT_EQ(changed.size(), 1);
}

TEST(CapsuleMenuButton, AnAmpersandInTheTitleIsMeasuredAndHeardOnce)
{
    CapsuleMenuButton plain;
    plain.setTitle(QStringLiteral("RD"));
    CapsuleMenuButton ampersand;
    ampersand.setTitle(QStringLiteral("R&D"));
    const QFontMetrics metrics(ampersand.font());
    // Padding and other fixed widths cancel in the subtraction, leaving just the ampersand's
    // share. Qt button text treats a single & as a shortcut marker and && as a literal one, so
    // measuring the wrong form would count it zero times or twice.
    EXPECT_EQ(ampersand.sizeHint().width() - plain.sizeHint().width(),
              metrics.horizontalAdvance(QStringLiteral("R&D"))
                      - metrics.horizontalAdvance(QStringLiteral("RD")));
    EXPECT_EQ(ampersand.title(), QStringLiteral("R&D"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&ampersand)->text(QAccessible::Name),
              QStringLiteral("R&D"));
}

// At its size hint a glass button shows its whole text, at whatever size the text is drawn: the
// ink is as wide as in a button with room to spare (an elided "…" would be narrower).
TEST(GlassButtonText, TheSizeHintHoldsTheWholeText)
{
    // This test has no fixture, so it sets the theme itself.
    Theme::shared().apply(AppAppearance::light, BrandAccent::teal);
    // Counts the columns holding at least one near-white pixel. It relies on a prominent button,
    // whose light text stands out from the accent fill; gaps between glyphs are not counted.
    auto inkWidth = [](const QImage &image) {
        int columns = 0;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                const QColor color = image.pixelColor(x, y);
                if (color.red() > 245 && color.green() > 245 && color.blue() > 245) {
                    ++columns;
                    // One bright pixel is enough; going on would count the same column again.
                    break;
                }
            }
        }
        return columns;
    };
    const QFont saved = QApplication::font();
    for (qreal points : {9.0, 10.0, 11.0, 13.0, 14.5, 16.0, 17.0, 19.5}) {
        QFont font = saved;
        font.setPointSizeF(points);
        // Applies to the whole application and comes before the button is made, so that the button
        // starts with this font. The checks in the loop are EXPECTs, so a failure still reaches
        // the line that restores the saved font.
        QApplication::setFont(font);
        GlassButton button(QStringLiteral("打开 API 设置"), /*prominent*/ true);
        button.setSymbol(QStringLiteral("key.horizontal"));
        button.resize(button.sizeHint());
        const int fitted = inkWidth(button.grab().toImage());
        // Only the width grows. If the text already fitted, the 40 extra pixels add no ink and
        // both counts agree.
        button.resize(button.sizeHint() + QSize(40, 0));
        EXPECT_EQ(fitted, inkWidth(button.grab().toImage())) << points << " pt";
    }
    QApplication::setFont(saved);
}

// A decoration is passed over by screen readers; its neighbours are not. The panel's shadow is one.
TEST(HiddenDecoration, ScreenReadersPassOverDecorationsOnly)
{
    QWidget window;
    auto *panel = new GlassPanel(&window);
    auto *symbol = new QWidget(&window);
    hideFromAssistiveTechnology(symbol);
    auto *text = new QLabel(QStringLiteral("出错了"), &window);
    // Qt also reports a widget that is not shown as invisible, so without this the label and the
    // panel would look like decorations.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The panel makes this widget itself, so it can only be reached by its object name.
    QWidget *shadow = window.findChild<QWidget *>(QStringLiteral("nimbra-glass-shadow"));
    ASSERT_NE(shadow, nullptr);
    const struct {
        QWidget *widget;
        bool invisible;
    } cases[] = {{symbol, true}, {shadow, true}, {text, false}, {panel, false}};
    // The label and the panel are the counter-cases: marking everything as invisible would fail on
    // them.
    for (const auto &c : cases) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(accessible, nullptr) << c.widget->metaObject()->className();
        EXPECT_EQ(bool(accessible->state().invisible), c.invisible)
                << c.widget->metaObject()->className();
    }
}
