// The desktop pet offscreen: the show preference, the status line, the drag maths and the
// pointer handling of the card.
#include "design/AccessibilitySettings.h"
#include "design/Theme.h"
#include "PetFixture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using namespace nimbra;
using nimbra::test::PetFixture;
using nimbra::test::waitUntil;

namespace {

// The primary screen without its bars and docks, the area that the default place is measured from.
// It is read afresh on each call.
QRect mainArea()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DesktopPetTest : public PetFixture { };

TEST_F(DesktopPetTest, LaunchSwitchesThePetOnOnceAndThenKeepsTheUsersChoice)
{
    const QString shows = DesktopPetController::showsPetKey;
    const QString enabled = DesktopPetController::defaultEnabledKey;
    struct Case {
        const char *name;
        std::optional<bool> storedShows;
        std::optional<bool> storedEnabled;
        bool shown;
    };
    // The flag decides whether a stored "off" counts. Without it, false is overwritten and the pet
    // shows, as on a first launch; with it, false is kept.
    const std::vector<Case> cases = {
            {"nothing stored", std::nullopt, std::nullopt, true},
            {"off before the flag existed", false, std::nullopt, true},
            {"off after the flag", false, true, false},
            {"on after the flag", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty defaults file, filled before the controller is made,
        // because the outcome is checked as soon as makeController() returns.
        QFile::remove(defaultsFile());
        store(shows, c.storedShows);
        store(enabled, c.storedEnabled);

        DesktopPetController &controller = makeController();
        EXPECT_EQ(stored(shows), c.shown);
        // The flag is set after any launch, so the next one finds it and leaves the user's choice
        // alone.
        EXPECT_EQ(stored(enabled), true);
        EXPECT_EQ(controller.panel(), nullptr) << "nothing shows before start()";

        controller.start();
        if (c.shown) {
            ASSERT_NE(controller.panel(), nullptr);
            EXPECT_TRUE(controller.panel()->isVisible());
            EXPECT_EQ(controller.panel()->geometry(),
                      QRect(DesktopPetController::defaultOrigin(mainArea()),
                            DesktopPetController::panelSize));
        } else {
            EXPECT_EQ(controller.panel(), nullptr) << "no panel while the pet is off";
        }
    }
}

// The origin is the area's right and bottom edge, less the panel's 178 by 214 and a margin of 24
// and 28. For the first area that is x = 1920 - 178 - 24 = 1718 and y = 32 + 1000 - 214 - 28 =
// 790.
TEST_F(DesktopPetTest, DefaultPlaceIsInsetFromTheBottomRightOfTheVisibleArea)
{
    // A desktop with a top bar of 32 and a dock of 48 at the bottom.
    EXPECT_EQ(DesktopPetController::defaultOrigin(QRect(0, 32, 1920, 1000)),
              QPoint(1920 - 178 - 24, 32 + 1000 - 214 - 28));
    // A second screen that starts right of the first and above it: the area's own offset has to
    // count, negative values included. The result is (2998, 582).
    EXPECT_EQ(DesktopPetController::defaultOrigin(QRect(1920, -200, 1280, 1024)),
              QPoint(1920 + 1280 - 178 - 24, -200 + 1024 - 214 - 28));
}

TEST_F(DesktopPetTest, PreferenceShowsAndHidesThePanelWhereItWasLeft)
{
    store(DesktopPetController::showsPetKey, false);
    // The stored "off" only holds together with this flag; alone it would be turned on again at
    // launch.
    store(DesktopPetController::defaultEnabledKey, true);
    DesktopPetController &controller = makeController();
    controller.start();
    ASSERT_EQ(controller.panel(), nullptr);

    // Turned on later: created at the default place.
    m_defaults->setValue(DesktopPetController::showsPetKey, true);
    ASSERT_TRUE(waitUntil([&] { return controller.panel() && controller.panel()->isVisible(); }));
    EXPECT_EQ(controller.panel()->pos(), DesktopPetController::defaultOrigin(mainArea()));
    // Kept to show that switching the pet off hides this panel and does not replace it. A new
    // panel would lose the place it was moved to.
    DesktopPetPanel *panel = controller.panel();

    // Moved, turned off and on again: the same panel, back where it was left.
    panel->move(40, 50);
    m_defaults->setValue(DesktopPetController::showsPetKey, false);
    ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
    m_defaults->setValue(DesktopPetController::showsPetKey, true);
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    EXPECT_EQ(controller.panel(), panel);
    EXPECT_EQ(panel->pos(), QPoint(40, 50));

    // While the pet is on, a change of any other key brings the panel back to the front.
    panel->hide();
    // The panel was hidden directly, with the preference still on. Any write to the defaults, here
    // one that has nothing to do with the pet, makes the controller look at the preference again
    // and show the panel.
    m_defaults->setValue(QStringLiteral("NimbraSpeechSpeed"), 1.5);
    EXPECT_TRUE(waitUntil([&] { return panel->isVisible(); }));
}

TEST_F(DesktopPetTest, StatusTextReachesTheCardAndItsAccessibleName)
{
    DesktopPetController &controller = makeController();
    // The status has a value before start(), when there is no view yet; the view has to pick it up
    // on creation.
    EXPECT_EQ(controller.statusText(), QStringLiteral("正在待命"));
    controller.start();
    ASSERT_NE(view(), nullptr);
    EXPECT_EQ(view()->accessibleName(), QStringLiteral("小Kip，正在待命，点击打开 Nimbra"));
    EXPECT_EQ(view()->toolTip(), QStringLiteral("打开 Nimbra"));

    // Attached after start(), so only the two calls below can be counted.
    QSignalSpy changed(&controller, &DesktopPetController::statusTextChanged);
    controller.setStatusText(QStringLiteral("正在思考与回答…"));
    controller.setStatusText(QStringLiteral("正在思考与回答…"));
    EXPECT_EQ(changed.count(), 1) << "an equal status is no change";
    EXPECT_EQ(view()->accessibleName(), QStringLiteral("小Kip，正在思考与回答…，点击打开 Nimbra"));

    // Outside text is drawn as it is, never as markup.
    controller.setStatusText(QStringLiteral("<b>正在准备生图能力…</b>"));
    // The tags come through letter for letter in the accessible name.
    EXPECT_EQ(view()->accessibleName(),
              QStringLiteral("小Kip，<b>正在准备生图能力…</b>，点击打开 Nimbra"));
}

TEST_F(DesktopPetTest, DragAreaIsTheVisibleAreaOfTheScreenUnderThePointer)
{
    using Area = DesktopPetController::ScreenArea;
    // A laptop screen with a top bar and, to its right, a taller external screen with a dock.
    const Area laptop{QRect(0, 0, 1280, 800), QRect(0, 32, 1280, 768)};
    const Area external{QRect(1280, -280, 1920, 1080), QRect(1280, -280, 1920, 1020)};
    const QRect fallback(5, 5, 100, 100);
    struct Case {
        const char *name;
        QList<Area> screens;
        QPoint pointer;
        std::optional<QRect> fallback;
        QRect expected;
    };
    // The pointer is matched against a screen's full geometry, but the result is its visible part.
    // (640, 10) lies in the laptop's top bar, above the visible area that begins at 32, and still
    // yields that area. The laptop covers x from 0 to 1279, so 1280 belongs to the external
    // screen. (200, -100) is on neither and takes the fallback; with no fallback either, an empty
    // rectangle comes back.
    const std::vector<Case> cases = {
            {"on the laptop", {laptop, external}, {640, 10}, fallback, laptop.visible},
            {"first column of the external", {laptop, external}, {1280, 400}, {}, external.visible},
            {"above the laptop, on the external",
             {laptop, external},
             {1500, -250},
             {},
             external.visible},
            {"between the screens", {laptop, external}, {200, -100}, fallback, fallback},
            {"mirrored screens: the first", {external, external}, {1300, 0}, {}, external.visible},
            {"no screen at all", {}, {10, 10}, {}, QRect(0, 0, 0, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DesktopPetController::dragArea(c.pointer, c.screens, c.fallback), c.expected);
    }
}

TEST_F(DesktopPetTest, DraggedPanelFollowsTheGripAndStaysInsideTheArea)
{
    const QSize pet = DesktopPetController::panelSize;
    const QRect laptop(0, 32, 1280, 768); // visible area below a top bar
    const QRect external(1280, -280, 1920, 1020);
    struct Case {
        const char *name;
        QPoint pointer;
        QPoint grip;
        QRect area;
        QPoint expected;
    };
    // The wanted origin is the pointer less the grip, then held inside the area: (500, 400) - (50,
    // 60) = (450, 340). Past the bottom right, (1269, 789) is pulled back to (1102, 586). With the
    // grip at the far corner the sum gives exactly (1102, 586), the last place that needs no
    // pulling back. If the panel does not fit, the right edge wins over the left and the top over
    // the bottom: x = 100 - 178 = -78, y = 0.
    const std::vector<Case> cases = {
            {"inside", {500, 400}, {50, 60}, laptop, {450, 340}},
            {"into the top bar", {500, 40}, {50, 60}, laptop, {450, 32}},
            {"past the left edge", {20, 400}, {50, 60}, laptop, {0, 340}},
            {"past the bottom right", {1279, 799}, {10, 10}, laptop, {1280 - 178, 800 - 214}},
            {"grip at the far corner", {1279, 799}, {177, 213}, laptop, {1280 - 178, 800 - 214}},
            {"past the external's top left", {1270, -290}, {0, 0}, external, {1280, -280}},
            {"external bottom right", {3190, 730}, {100, 100}, external, {3200 - 178, 740 - 214}},
            // Larger than the area: the right edge and the top edge lie on the area's edges.
            {"area too small", {60, 60}, {0, 0}, QRect(0, 0, 100, 150), {100 - 178, 0}},
            {"empty area", {300, 300}, {10, 10}, QRect(0, 0, 0, 0), {-178, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DesktopPetController::clampedOrigin(c.pointer, c.grip, pet, c.area), c.expected);
    }
}

TEST_F(DesktopPetTest, PressThatMovesThreePixelsDragsInsteadOfClicking)
{
    struct Case {
        const char *name;
        QPoint press; // in the card
        QList<QPoint> moves; // global offsets from the press
        bool clicks;
        QPoint moved; // of the panel, at the end
    };
    // The limit is measured in a straight line: (2, 2) is about 2.8 px away and still a click, (3,
    // 0) reaches three and drags. The grip is taken at that first move, so the drag ending at (43,
    // 30) moves the panel by (40, 30) and not by (43, 30). Once dragging, a return to the press
    // point does not make it a click again: the grip taken at (0, 30) leaves the panel 30 px
    // higher.
    const std::vector<Case> cases = {
            {"still", {86, 100}, {}, true, {}},
            {"a wobble under 3 px", {86, 100}, {{1, 1}, {2, 2}, {-2, 0}}, true, {}},
            // The first move of a drag takes the grip; the panel follows from then on.
            {"a drag", {86, 100}, {{3, 0}, {20, 10}, {43, 30}}, false, {40, 30}},
            {"a drag back to the start", {86, 100}, {{0, 30}, {0, 0}}, false, {0, -30}},
            {"empty corner of the card", {12, 190}, {}, true, {}},
            {"outside the rounded corner", {1, 1}, {}, false, {}},
    };
    DesktopPetController &controller = makeController();
    controller.start();
    ASSERT_NE(view(), nullptr);
    DesktopPetPanel *panel = controller.panel();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Back to a fixed place before the press point is mapped, since the global point depends
        // on where the last case left the panel.
        panel->move(200, 150);
        m_activations = 0;
        const QPoint start = view()->mapToGlobal(c.press);
        mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
        for (const QPoint &offset : c.moves)
            mouse(QEvent::MouseMove, start + offset, Qt::LeftButton);
        // The release comes at the last move's point, so it adds no movement. No button is held
        // any more at that time, hence NoButton.
        mouse(QEvent::MouseButtonRelease, start + (c.moves.isEmpty() ? QPoint() : c.moves.last()),
              Qt::NoButton);
        EXPECT_EQ(m_activations, c.clicks ? 1 : 0);
        EXPECT_EQ(panel->pos(), QPoint(200, 150) + c.moved);
    }

    // Each drag takes a fresh grip: a drag after a drag does not jump.
    panel->move(200, 150);
    const QPoint start = view()->mapToGlobal(QPoint(86, 100));
    mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
    mouse(QEvent::MouseMove, start + QPoint(50, 0), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, start + QPoint(50, 0), Qt::NoButton);
    // Still (200, 150): the first drag had a single move, which only took the grip.
    const QPoint afterFirst = panel->pos();
    mouse(QEvent::MouseButtonPress, start + QPoint(50, 0), Qt::LeftButton);
    mouse(QEvent::MouseMove, start + QPoint(60, 0), Qt::LeftButton);
    mouse(QEvent::MouseMove, start + QPoint(70, 0), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, start + QPoint(70, 0), Qt::NoButton);
    // The second drag takes its grip at 60 and ends at 70, which makes 10. Had the grip from the
    // first drag, taken at 50, been kept, the panel would have moved by 20.
    EXPECT_EQ(panel->pos(), afterFirst + QPoint(10, 0));
}

TEST_F(DesktopPetTest, ClickWithoutWindowActivatorDoesNothing)
{
    DesktopPetController &controller = makeController();
    // Set before start(), so the card never has anything to activate. The press and release must
    // pass without effect and leave the pet visible.
    controller.setWindowActivator({});
    controller.start();
    const QPoint at = view()->mapToGlobal(QPoint(86, 100));
    mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
    EXPECT_TRUE(controller.panel()->isVisible());
}

TEST_F(DesktopPetTest, AnimationRunsOnlyWhileThePetIsShown)
{
    DesktopPetController &controller = makeController();
    controller.start();
    ASSERT_NE(view(), nullptr);
    EXPECT_TRUE(view()->isAnimating());
    // At most 30 frames a second, to keep a decoration cheap. An interval of 33 ms gives 30.3 and
    // fails; 34 ms gives 29.4 and passes.
    EXPECT_LE(1000.0 / DesktopPetView::frameIntervalMs, 30.0);

    m_defaults->setValue(DesktopPetController::showsPetKey, false);
    ASSERT_TRUE(waitUntil([&] { return !controller.panel()->isVisible(); }));
    // Hiding has to stop the animation, or an invisible pet would go on using the processor.
    EXPECT_FALSE(view()->isAnimating());
    m_defaults->setValue(DesktopPetController::showsPetKey, true);
    ASSERT_TRUE(waitUntil([&] { return controller.panel()->isVisible(); }));
    EXPECT_TRUE(view()->isAnimating());
}

// Pixels of the mascot frame close to a colour.
int pixelsNear(const QImage &image, const QRect &area, const QColor &colour)
{
    int count = 0;
    // bottom() and right() of a QRect are the last row and column inside it, hence <=. The area is
    // in image pixels and must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Only fully opaque pixels count, within 6 per channel: for a red of 0x32 (50) that is
            // 44 to 56. This leaves out most blended edge pixels but allows for small rounding
            // differences.
            if (c.alpha() == 255 && qAbs(c.red() - colour.red()) <= 6
                && qAbs(c.green() - colour.green()) <= 6 && qAbs(c.blue() - colour.blue()) <= 6)
                ++count;
        }
    }
    return count;
}

TEST_F(DesktopPetTest, MascotComesFromTheResourceFolderElseSparklesStandIn)
{
    const QString bundled = DesktopPetController::bundledMascotPath();
    EXPECT_TRUE(bundled.endsWith(QStringLiteral("/Mascot/NimbraMascot.png")));
    const QImage picture(bundled);
    ASSERT_FALSE(picture.isNull()) << bundled.toStdString();

    // Pins the scheme, so the colours in the grabbed card do not depend on the desktop the test
    // runs on.
    Theme::shared().setSystemColorScheme(ColorScheme::light);
    const QColor cyan(0x32, 0xad, 0xe6);
    const QRect frame(26, 20, 120, 132); // the mascot's frame, roughly, in the card

    DesktopPetController &withMascot = makeController();
    withMascot.start();
    ASSERT_TRUE(view()->hasMascotImage());
    EXPECT_EQ(pixelsNear(view()->grab().toImage(), frame, cyan), 0);

    // The first controller and its panel go before the second is made; view() then refers to the
    // new card.
    m_controller.reset();
    DesktopPetController &without = makeController();
    // Given before start(), because the view is created there and must already find the picture
    // missing.
    without.setMascotPath(m_home.filePath(QStringLiteral("missing/NimbraMascot.png")));
    without.start();
    ASSERT_FALSE(view()->hasMascotImage());
    // More than 200 of the frame's 120 x 132 = 15840 pixels: enough to rule out stray matches
    // without fixing the exact shape.
    EXPECT_GT(pixelsNear(view()->grab().toImage(), frame, cyan), 200);
    Theme::shared().setSystemColorScheme(std::nullopt);
}

// With NIMBRA_RENDER_DIR set, writes the pet over a desktop-like backdrop in light, dark and
// reduced transparency, for looking at.
TEST_F(DesktopPetTest, TheCardFollowsTheDesktopsSchemeWhateverTheWindowImposes)
{
    DesktopPetController &controller = makeController();
    controller.start();
    DesktopPetPanel *panel = controller.panel();
    ASSERT_NE(panel, nullptr);
    // Reads the palette anew on each call, so one lambda serves after every switch.
    const auto windowLightness
            = [&] { return panel->palette().color(QPalette::Window).lightnessF(); };
    // The window's own look imposed either way; the desktop switches under it.
    for (const AppAppearance imposed : {AppAppearance::dark, AppAppearance::light}) {
        SCOPED_TRACE(toRaw(imposed).toStdString());
        // The imposed look is applied first and then stays while the system scheme goes dark,
        // light, dark. In each round, one of the two schemes contradicts it, and the panel has to
        // follow the system.
        Theme::shared().apply(imposed);
        Theme::shared().setSystemColorScheme(ColorScheme::dark);
        EXPECT_LT(windowLightness(), 0.5);
        Theme::shared().setSystemColorScheme(ColorScheme::light);
        EXPECT_GT(windowLightness(), 0.5) << "dark -> light";
        const QImage card = panel->view()->grab().toImage();
        // Row 4 in the middle column lies above the mascot's frame, so this is the card's own
        // background. It shows that the painted card follows, not just the palette.
        EXPECT_GT(QColor(card.pixel(card.width() / 2, 4)).lightnessF(), 0.5);
        Theme::shared().setSystemColorScheme(ColorScheme::dark);
        EXPECT_LT(windowLightness(), 0.5) << "light -> dark";
    }
    // The theme is shared by the whole process; the tests that follow must find it as it was.
    Theme::shared().apply(AppAppearance::system);
    Theme::shared().setSystemColorScheme(std::nullopt);
}

TEST_F(DesktopPetTest, RendersInEveryLook)
{
    // The pictures are for a person to look at. Without a folder the test is skipped, and it
    // compares nothing.
    const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_RENDER_DIR not set";
    DesktopPetController &controller = makeController();
    controller.start();
    struct Look {
        const char *name;
        ColorScheme scheme;
        bool reduceTransparency;
        const char *status;
    };
    // Both schemes with and without transparency. Each has a different status text, the last one
    // long enough to be cut off in the line.
    const std::vector<Look> looks = {
            {"light", ColorScheme::light, false, "正在待命"},
            {"dark", ColorScheme::dark, false, "正在思考与回答…"},
            {"reduced-light", ColorScheme::light, true, "正在准备生图能力…"},
            {"reduced-dark", ColorScheme::dark, true, "一段很长很长的状态文字会在一行里被截断"},
    };
    for (const Look &look : looks) {
        Theme::shared().setSystemColorScheme(look.scheme);
        AccessibilitySettings::shared().setReduceTransparency(look.reduceTransparency);
        controller.setStatusText(QString::fromUtf8(look.status));
        const QPixmap pet = controller.panel()->grab();
        // The image is sized in device pixels, 520 x 600 at a ratio of 2, and then given that
        // ratio, so the painting below can use logical units throughout.
        QImage image(QSize(260, 300) * int(pet.devicePixelRatio()), QImage::Format_ARGB32);
        image.setDevicePixelRatio(pet.devicePixelRatio());
        QPainter painter(&image);
        QLinearGradient backdrop(0, 0, 260, 300);
        backdrop.setColorAt(0, QColor(0x3b, 0x6e, 0xa8));
        backdrop.setColorAt(0.5, QColor(0xe0, 0x9a, 0x5b));
        backdrop.setColorAt(1, QColor(0x2d, 0x4a, 0x3a));
        painter.fillRect(QRect(0, 0, 260, 300), backdrop);
        // Centres the panel on the backdrop: (260 - 178) / 2 = 41 and (300 - 214) / 2 = 43.
        painter.drawPixmap(41, 43, pet);
        // The painter has to let go of the image before it is saved.
        painter.end();
        image.save(folder + QStringLiteral("/pet-") + QString::fromUtf8(look.name)
                   + QStringLiteral(".png"));
    }
    AccessibilitySettings::shared().setReduceTransparency(false);
    Theme::shared().setSystemColorScheme(std::nullopt);
}

} // namespace
