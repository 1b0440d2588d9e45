// Theme, display texts, date texts, desktop settings, text styles and the symbol table.
#include "design/ColorRole.h"
#include "design/DesktopSettingsPortal.h"
#include "design/DisplayTexts.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "messages/ImageEditAction.h"
#include "settings/SettingsSection.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDBusVariant>
#include <QFontInfo>
#include <QSignalSpy>
#include <QCheckBox>
#include <QLabel>
#include <QMap>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

#include <cmath>

using namespace nimbra;

TEST(ThemeTest, SchemesCarryTheirConstantsAndTheAccentBecomesTheHighlight)
{
    struct Case {
        ColorScheme scheme;
        QRgb controlBackground;
        float primaryAlpha, secondaryAlpha;
    };
    // The tolerance below absorbs the rounding of alpha in QColor, yet still tells a hairline of
    // 0.10 × 0.55 = 0.055 from the separator's 0.10.
    for (const Case &c : {Case{ColorScheme::light, qRgb(0xff, 0xff, 0xff), 0.85f, 0.50f},
                          Case{ColorScheme::dark, qRgb(0x1e, 0x1e, 0x1e), 0.85f, 0.55f}}) {
        const ThemeColors colors = ThemeColors::forScheme(c.scheme);
        EXPECT_EQ(colors.controlBackground.rgba(), c.controlBackground);
        EXPECT_EQ(colors.textBackground, colors.controlBackground);
        EXPECT_NEAR(colors.primaryLabel.alphaF(), c.primaryAlpha, 0.01);
        EXPECT_NEAR(colors.secondaryLabel.alphaF(), c.secondaryAlpha, 0.01);
        EXPECT_NEAR(colors.separator.alphaF(), 0.10, 0.01);
        EXPECT_NEAR(colors.hairline().alphaF(), 0.10 * 0.55, 0.01);
        EXPECT_LT(colors.regularMaterial.alpha(), 255) << "the material is translucent";
        EXPECT_LT(colors.thinMaterial.alpha(), colors.regularMaterial.alpha());

        const QColor orange = nimbraDesign::accentColor(BrandAccent::orange);
        const QPalette palette = Theme::palette(c.scheme, orange);
        EXPECT_EQ(palette.color(QPalette::Highlight), orange);
        EXPECT_EQ(palette.color(QPalette::Link), orange);
        // Both sides are yes-or-no values, so each line checks both schemes: the window is in the
        // darker half exactly when the scheme is dark, and the text in the lighter half exactly
        // then.
        EXPECT_EQ(palette.color(QPalette::Window).lightnessF() < 0.5,
                  c.scheme == ColorScheme::dark);
        EXPECT_EQ(palette.color(QPalette::Text).lightnessF() > 0.5, c.scheme == ColorScheme::dark);
    }
}

TEST(ThemeTest, SystemAppearanceFollowsTheDesktopWhileLightAndDarkImposeTheirOwn)
{
    // The object is local but its effect is not: apply() sets the style and palette of the whole
    // application, so the test ends by applying the system appearance and teal again.
    Theme theme;
    QSignalSpy changed(&theme, &Theme::changed);
    theme.apply(AppAppearance::system, BrandAccent::teal);
    // Fusion, under the design's own indicators.
    const auto *proxy = qobject_cast<const QProxyStyle *>(QApplication::style());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->baseStyle()->name().toLower(), u"fusion");
    EXPECT_EQ(theme.colorScheme(), ColorScheme::light) << "no desktop preference: light";

    // Stands in for the desktop reporting its preference. With the system appearance applied, the
    // application's palette follows at once.
    theme.setSystemColorScheme(ColorScheme::dark);
    EXPECT_EQ(theme.colorScheme(), ColorScheme::dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Base), QColor(0x1e, 0x1e, 0x1e));

    // Imposing light changes the scheme in use only. The desktop's own preference is remembered
    // beside it, and systemPalette() is still built from that.
    theme.apply(AppAppearance::light);
    EXPECT_EQ(theme.colorScheme(), ColorScheme::light);
    EXPECT_EQ(theme.systemColorScheme(), ColorScheme::dark);
    EXPECT_EQ(theme.systemPalette().color(QPalette::Base), QColor(0x1e, 0x1e, 0x1e))
            << "the pet keeps the system's look";

    // Counting on from here shows two things: the desktop's switch from dark to light adds no
    // signal while light is imposed, and a new accent adds exactly one.
    const qsizetype before = changed.size();
    theme.setSystemColorScheme(ColorScheme::light);
    EXPECT_EQ(changed.size(), before) << "an imposed scheme does not change with the desktop";

    theme.setAccent(BrandAccent::blue);
    EXPECT_EQ(changed.size(), before + 1);
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight),
              nimbraDesign::accentColor(BrandAccent::blue));
    theme.apply(AppAppearance::system, BrandAccent::teal);
}

TEST(ThemeTest, ColoursGivenByRoleFollowTheSchemeOnceGiven)
{
    // Widgets given a role follow the shared theme, so this test drives that one and hands it back
    // in the system appearance at the end.
    Theme::shared().apply(AppAppearance::light);
    QLabel secondary;
    applyColorRole(&secondary, ColorRole::secondary);
    QLabel red;
    applyColorRole(&red, ColorRole::primary);
    applyColorRole(&red, ColorRole::red); // given again: the last role holds
    // Coloured otherwise since: left alone.
    QLabel other;
    applyColorRole(&other, ColorRole::secondary);
    // The label's palette is replaced after the role was given, and from then on the theme must
    // not paint over it.
    QPalette custom = other.palette();
    custom.setColor(QPalette::WindowText, Qt::magenta);
    other.setPalette(custom);

    // Dark comes first because light is already applied: both passes are then real changes of
    // scheme.
    for (const AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        SCOPED_TRACE(toRaw(appearance).toStdString());
        Theme::shared().apply(appearance);
        const ThemeColors &colors = Theme::shared().colors();
        EXPECT_EQ(secondary.palette().color(QPalette::WindowText), colors.secondaryLabel);
        // The other label is checked through WindowText, this one through ButtonText: a role
        // colours both, so the same call serves labels and push buttons.
        EXPECT_EQ(red.palette().color(QPalette::ButtonText), colors.red);
        EXPECT_EQ(other.palette().color(QPalette::WindowText), QColor(Qt::magenta));
    }
    Theme::shared().apply(AppAppearance::system);
}

TEST(ThemeTest, CheckBoxesAndRadioButtonsStandOutInEitherScheme)
{
    // The outline of an unticked box, and the tick of a ticked one, against the window around it.
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        Theme::shared().apply(appearance);
        // Read after apply(), since each appearance brings its own window colour to measure
        // against.
        const QColor window = QApplication::palette().color(QPalette::Window);
        for (const bool radio : {false, true}) {
            for (const bool on : {false, true}) {
                SCOPED_TRACE(toRaw(appearance).toStdString() + (radio ? " radio" : " check")
                             + (on ? " on" : " off"));
                std::unique_ptr<QAbstractButton> button;
                if (radio)
                    button = std::make_unique<QRadioButton>(QStringLiteral("选项"));
                else
                    button = std::make_unique<QCheckBox>(QStringLiteral("选项"));
                button->setChecked(on);
                // The button is never shown and belongs to no layout, so it has to be given its
                // size by hand.
                button->resize(button->sizeHint());
                QStyleOptionButton option;
                // Copies the widget's state, rectangle and font metrics into the option, so the
                // style answers for this very button.
                option.initFrom(button.get());
                const QRect indicator = button->style()->subElementRect(
                        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator,
                        &option, button.get());
                // grab() draws the widget without showing it. The indicator's rectangle is in
                // widget coordinates, which match the image's pixels at a device pixel ratio of 1.
                const QImage image = button->grab().toImage();
                // The largest difference in lightness anywhere in the indicator. One clear pixel
                // is enough, so the thin outline of an empty box counts as much as a filled one.
                qreal contrast = 0;
                for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
                    for (int x = indicator.left(); x <= indicator.right(); ++x) {
                        const QColor pixel(image.pixel(x, y));
                        contrast = std::max(
                                contrast,
                                qreal(std::abs(pixel.lightnessF() - window.lightnessF())));
                    }
                }
                // For example, in a window of lightness 0.9 some pixel of the indicator must be at
                // 0.65 or darker.
                EXPECT_GE(contrast, 0.25);
            }
        }
    }
    Theme::shared().apply(AppAppearance::system);
}

// At a large text size the check box and radio button indicators are larger than at the usual
// one, and are drawn to fill the room the style gives them.
TEST(ThemeTest, CheckBoxAndRadioIndicatorsGrowWithTheText)
{
    Theme::shared().apply(AppAppearance::light);
    const QFont usual = QApplication::font();
    // The comparison needs two different sizes: a usual font of 16 points would give both passes
    // the same key in the map, and the growth check would compare a side with itself.
    ASSERT_LE(usual.pointSizeF(), 13);
    for (const bool radio : {false, true}) {
        // Side of the indicator in pixels, by the point size it was measured at.
        QMap<qreal, int> sides;
        for (const qreal points : {usual.pointSizeF(), 16.0}) {
            SCOPED_TRACE(std::string(radio ? "radio " : "check ") + std::to_string(points));
            QFont font = usual;
            font.setPointSizeF(points);
            // Set on the application before the button is made, so that the button and its size
            // hint already use it.
            QApplication::setFont(font);
            std::unique_ptr<QAbstractButton> button;
            if (radio)
                button = std::make_unique<QRadioButton>(QStringLiteral("选项"));
            else
                button = std::make_unique<QCheckBox>(QStringLiteral("选项"));
            button->resize(button->sizeHint());
            QStyleOptionButton option;
            option.initFrom(button.get());
            const QRect indicator = button->style()->subElementRect(
                    radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option,
                    button.get());
            EXPECT_EQ(indicator.width(), indicator.height());
            EXPECT_LE(indicator.height(), button->height());
            sides[points] = indicator.width();
            // The outline reaches the indicator's edges: what is drawn spans it.
            const QImage image = button->grab().toImage();
            const QColor window = QApplication::palette().color(QPalette::Window);
            // Starts empty and grows to the smallest rectangle around the pixels that stand out;
            // uniting with an empty rectangle gives the other one.
            QRect drawn;
            for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
                for (int x = indicator.left(); x <= indicator.right(); ++x) {
                    // A difference of 0.1 or less is taken for background, so faint smoothing at
                    // the edges does not count as drawn.
                    if (std::abs(QColor(image.pixel(x, y)).lightnessF() - window.lightnessF())
                        > 0.1)
                        drawn |= QRect(x, y, 1, 1);
                }
            }
            // Two pixels of slack over the whole width, such as one at either edge; the height
            // gets the same.
            EXPECT_GE(drawn.width(), indicator.width() - 2);
            EXPECT_GE(drawn.height(), indicator.height() - 2);
        }
        QApplication::setFont(usual);
        // Growth in step with the text, less one pixel for rounding. A side of 16 at 13 points
        // must reach 16 × 16 / 13 = 19.7, rounded to 20, less one: 19. A smaller usual font would
        // grow by more, so the bound holds for it too.
        EXPECT_GE(sides[16.0], qRound(sides[usual.pointSizeF()] * 16 / 13.0) - 1)
                << (radio ? "radio" : "check");
        // This adds something for very small sides: 4 × 16 / 13 rounds to 5, less one is 4, and an
        // indicator that did not grow would pass the line above.
        EXPECT_GT(sides[16.0], sides[usual.pointSizeF()]);
    }
    Theme::shared().apply(AppAppearance::system);
}

namespace {

// Relative luminance as WCAG computes it: the channels are made linear, then weighted. The weights
// add up to 1, so black gives 0 and white 1.
qreal luminance(QRgb rgb)
{
    const auto channel = [](int value) {
        const qreal c = value / 255.0;
        // Channel values up to 10 take the straight part (10 / 255 = 0.0392); from 11 on the power
        // curve applies.
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb))
            + 0.0722 * channel(qBlue(rgb));
}

// The contrast ratio of the text's strongest pixel against what lies under it: the button drawn
// with its text and drawn again without it.
qreal textContrast(QAbstractButton &button)
{
    const QString text = button.text();
    const QImage withText = button.grab().toImage();
    // The button must have been given its size beforehand, as the caller below does. The size then
    // stays while the text is away, and a position means the same place in both images.
    button.setText(QString());
    const QImage without = button.grab().toImage();
    button.setText(text);
    // 1 is the ratio of two equal colours and the lowest there is. It is also the result when no
    // pixel differs, so a button whose text is not drawn at all fails the caller's check.
    qreal best = 1;
    for (int y = 0; y < withText.height(); ++y) {
        for (int x = 0; x < withText.width(); ++x) {
            const QRgb ink = withText.pixel(x, y);
            const QRgb under = without.pixel(x, y);
            if (ink == under)
                continue;
            // The 0.05 belongs to the WCAG ratio and keeps the division finite for black: white on
            // black gives 1.05 / 0.05 = 21.
            const qreal a = luminance(ink) + 0.05;
            const qreal b = luminance(under) + 0.05;
            // The larger value is divided by the smaller, so light text on dark and dark text on
            // light are measured alike.
            best = std::max(best, std::max(a, b) / std::min(a, b));
        }
    }
    return best;
}

} // namespace

TEST(ThemeTest, DestructiveButtonsStayLegibleHoveredPressedAndAsTheDefault)
{
    // A push button in the destructive red, as settings, the sidebar and dialogs give it, in
    // each state the pointer and the keyboard give it.
    struct State {
        const char *name;
        bool hovered, isDefault, pressed;
    };
    const State states[] = {{"rest", false, false, false},
                            {"hovered", true, false, false},
                            {"default", false, true, false},
                            {"default hovered", true, true, false},
                            {"pressed", true, false, true}};
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        // The accent becomes the palette's highlight, so a state painted with it puts a different
        // colour under the same red text.
        for (const BrandAccent accent : {BrandAccent::teal, BrandAccent::orange}) {
            Theme::shared().apply(appearance, accent);
            for (const State &state : states) {
                SCOPED_TRACE(toRaw(appearance).toStdString() + " " + toRaw(accent).toStdString()
                             + " " + state.name);
                QPushButton button(QStringLiteral("删除"));
                applyColorRole(&button, ColorRole::red);
                button.setDefault(state.isDefault);
                // Stands in for the pointer: the style option reads this attribute to decide
                // whether the button is hovered.
                button.setAttribute(Qt::WA_UnderMouse, state.hovered);
                // Only the look of a pressed button; no press or click is signalled.
                button.setDown(state.pressed);
                button.resize(button.sizeHint());
                // A widget is otherwise polished when it is first shown, which never happens here;
                // the style gets its say before the button is drawn.
                button.ensurePolished();
                // Text of luminance 0.10 needs at least 0.40 under it: 0.45 / 0.15 = 3. Because
                // the strongest pixel counts, smoothed letter edges do not pull the result down.
                EXPECT_GE(textContrast(button), 3.0);
            }
        }
    }
    Theme::shared().apply(AppAppearance::system, BrandAccent::teal);
}

TEST(DisplayTextsTest, FixedTextsAndSymbolsOfTheSharedEnumerations)
{
    struct Mode {
        AnswerMode mode;
        // Plain literals, so the table needs no conversions; the checks wrap them in QStringView
        // to compare the text and not the pointers.
        const char16_t *displayName, *shortName, *symbol, *hint;
    };
    const Mode modes[] = {
            {AnswerMode::assistant, u"正常回答", u"日常", u"sparkles",
             u"文字 2.2 GB · 照片 3.1 GB"},
            {AnswerMode::reasoning, u"算术与推理", u"推理", u"function", u"首次约 4.3 GB"},
            {AnswerMode::native, u"我们的模型", u"实验", u"cpu", u"约 61 MB"},
            {AnswerMode::image, u"生图", u"生图", u"paintbrush.pointed", u"首次约 1.1 GB"},
            {AnswerMode::agent, u"电脑助手", u"助手", u"computermouse.fill", u"使用日常模型"},
    };
    for (const Mode &m : modes) {
        EXPECT_EQ(answerMode::displayName(m.mode), QStringView(m.displayName));
        EXPECT_EQ(answerMode::shortName(m.mode), QStringView(m.shortName));
        EXPECT_EQ(answerMode::symbolName(m.mode), QStringView(m.symbol));
        EXPECT_EQ(answerMode::downloadHint(m.mode), QStringView(m.hint));
        // Each mode must have a summary, but only the assistant's wording is pinned, further down.
        EXPECT_FALSE(answerMode::summary(m.mode).isEmpty());
    }
    // Pins the exact separator, the middle dot U+00B7, which is easily mixed up with other dots
    // that look the same.
    EXPECT_TRUE(answerMode::downloadHint(AnswerMode::assistant).contains(QChar(0x00b7)));
    EXPECT_EQ(answerMode::summary(AnswerMode::assistant), u"适合日常文字、问答和照片理解");

    // Following the system means having no scheme of its own; the empty optional leaves the choice
    // to the desktop's preference.
    EXPECT_EQ(appAppearance::colorScheme(AppAppearance::system), std::nullopt);
    EXPECT_EQ(appAppearance::colorScheme(AppAppearance::light), ColorScheme::light);
    EXPECT_EQ(appAppearance::colorScheme(AppAppearance::dark), ColorScheme::dark);
    EXPECT_EQ(appAppearance::displayName(AppAppearance::system), u"跟随系统");
    EXPECT_EQ(sendKeyBehavior::displayName(SendKeyBehavior::returnKey), u"回车键发送");
    // The enumerator speaks of a command key, but the text shown must name Ctrl.
    EXPECT_EQ(sendKeyBehavior::displayName(SendKeyBehavior::commandReturn), u"Ctrl 回车键发送");
    EXPECT_EQ(brandAccent::displayName(BrandAccent::teal), u"青绿");
    EXPECT_EQ(nimbraDesign::accentColor(BrandAccent::teal), QColor::fromRgbF(0, 0.52f, 0.60f));
    EXPECT_EQ(nimbraDesign::accentColor(BrandAccent::blue), QColor::fromRgbF(0.12f, 0.42f, 0.92f));
}

TEST(DisplayTextsTest, DateTextsUseTheCalendarsDaysAndTheGivenLocale)
{
    // The current time and the dates below are all made from local time, so the day boundaries
    // fall where the machine's own time zone puts them.
    const QDateTime now(QDate(2024, 3, 15), QTime(14, 30), Qt::LocalTime);
    const auto at = [](QDate day, QTime time) {
        return codec::fromUnixSeconds(QDateTime(day, time, Qt::LocalTime).toSecsSinceEpoch());
    };
    struct Case {
        const char *what;
        Date date;
        const char16_t *chinese, *english;
    };
    // Calendar days decide, not hours elapsed. Yesterday's first minute is 38 h 30 min before now
    // and still reads 昨天, while one minute earlier is already a date. Later today shows a time
    // although it lies ahead, and tomorrow shows a date although it is under ten hours away. A
    // date in an earlier year is shown without its year.
    const Case cases[] = {
            {"midnight today", at(QDate(2024, 3, 15), QTime(0, 0)), u"00:00", nullptr},
            {"later today", at(QDate(2024, 3, 15), QTime(23, 59)), u"23:59", nullptr},
            {"last minute of yesterday", at(QDate(2024, 3, 14), QTime(23, 59)), u"昨天", u"昨天"},
            {"first minute of yesterday", at(QDate(2024, 3, 14), QTime(0, 0)), u"昨天", u"昨天"},
            {"day before yesterday", at(QDate(2024, 3, 13), QTime(23, 59)), u"3月13日", u"Mar 13"},
            {"tomorrow", at(QDate(2024, 3, 16), QTime(0, 1)), u"3月16日", u"Mar 16"},
            {"an earlier year", at(QDate(2021, 12, 31), QTime(8, 0)), u"12月31日", u"Dec 31"},
    };
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    for (const Case &c : cases) {
        EXPECT_EQ(conversationRelativeText(c.date, now, chinese), QStringView(c.chinese)) << c.what;
        // Today's cases leave the English text out, so only the Chinese form of a time is checked
        // for them. 昨天 is expected in either locale.
        if (c.english) {
            EXPECT_EQ(conversationRelativeText(c.date, now, english), QStringView(c.english))
                    << c.what;
        }
    }
    const Date lastWeek = at(QDate(2024, 3, 8), QTime(9, 5));
    EXPECT_EQ(messageTimeText(lastWeek, chinese), u"09:05");
    // A message shows its time alone, even a week later. The expected English text comes from
    // QLocale itself, since its exact spelling depends on the locale data Qt carries.
    EXPECT_EQ(messageTimeText(lastWeek, english),
              english.toString(QTime(9, 5), QLocale::ShortFormat));
}

TEST(DesktopSettingsTest, PortalSettingsMapToSchemeAndAccessibility)
{
    using Settings = DesktopSettingsPortal::Settings;
    using Values = DesktopSettingsPortal::Values;
    const QString appearance = QStringLiteral("org.freedesktop.appearance");
    // The GNOME font is one text whose last word is the size: "Noto Sans CJK SC Bold 10.5" gives
    // 10.5, whatever style words come before it.
    const QString gnome = QStringLiteral("org.gnome.desktop.interface");
    const QString kde = QStringLiteral("org.kde.kdeglobals.General");
    // GNOME's key only. The KDE cases use "font", a comma-separated list with the point size in
    // second place: "Noto Sans,10,-1,5,50" gives 10.
    const QString font = QStringLiteral("font-name");
    const auto wrapped = [](const QVariant &value) {
        return QVariant::fromValue(QDBusVariant(value)); // as older portals send them
    };
    struct Case {
        const char *what;
        Settings settings;
        // In order: scheme, reduced transparency, reduced motion, font size. What a case leaves
        // out keeps its default, so {} means that nothing was learned.
        Values expected;
    };
    // High contrast is expected to come out as reduced transparency, and a wrapped value must be
    // unwrapped until a plain one is left. GNOME's text scale multiplies its font size: 12 × 1.25
    // = 15 and 12 × 0.75 = 9. A factor of 40 is ignored by itself and leaves 12, but 60 × 2 = 120
    // is a size out of range and leaves none. A factor without a font gives nothing to scale.
    const Case cases[] = {
            {"nothing known", {}, {}},
            {"prefers dark",
             {{appearance, {{QStringLiteral("color-scheme"), 1u}}}},
             {ColorScheme::dark}},
            {"prefers light, wrapped twice",
             {{appearance, {{QStringLiteral("color-scheme"), wrapped(wrapped(2u))}}}},
             {ColorScheme::light}},
            {"no preference", {{appearance, {{QStringLiteral("color-scheme"), 0u}}}}, {}},
            {"high contrast",
             {{appearance, {{QStringLiteral("contrast"), 1u}}}},
             {std::nullopt, true, false}},
            {"GNOME high contrast",
             {{QStringLiteral("org.gnome.desktop.a11y.interface"),
               {{QStringLiteral("high-contrast"), true}}}},
             {std::nullopt, true, false}},
            {"reduced motion",
             {{appearance, {{QStringLiteral("reduced-motion"), 1u}}}},
             {std::nullopt, false, true}},
            {"GNOME animations off",
             {{QStringLiteral("org.gnome.desktop.interface"),
               {{QStringLiteral("enable-animations"), wrapped(false)}}}},
             {std::nullopt, false, true}},
            {"GNOME animations on",
             {{QStringLiteral("org.gnome.desktop.interface"),
               {{QStringLiteral("enable-animations"), true}}}},
             {}},
            {"KDE without animations",
             {{QStringLiteral("org.kde.kdeglobals.KDE"),
               {{QStringLiteral("AnimationDurationFactor"), 0.0}}}},
             {std::nullopt, false, true}},
            {"GNOME interface font",
             {{gnome, {{font, wrapped(QStringLiteral("Cantarell 11"))}}}},
             {std::nullopt, false, false, 11.0}},
            {"GNOME font with styles and a fractional size",
             {{gnome, {{font, QStringLiteral("Noto Sans CJK SC Bold 10.5")}}}},
             {std::nullopt, false, false, 10.5}},
            {"KDE general font",
             {{kde, {{QStringLiteral("font"), QStringLiteral("Noto Sans,10,-1,5,50,0,0,0,0,0")}}}},
             {std::nullopt, false, false, 10.0}},
            {"GNOME before KDE",
             {{gnome, {{font, QStringLiteral("Cantarell 12")}}},
              {kde, {{QStringLiteral("font"), QStringLiteral("Noto Sans,10,-1,5,50")}}}},
             {std::nullopt, false, false, 12.0}},
            {"GNOME Large Text",
             {{gnome,
               {{font, QStringLiteral("Cantarell 12")},
                {QStringLiteral("text-scaling-factor"), wrapped(1.25)}}}},
             {std::nullopt, false, false, 15.0}},
            {"GNOME text scaled down",
             {{gnome,
               {{font, QStringLiteral("Cantarell 12")},
                {QStringLiteral("text-scaling-factor"), 0.75}}}},
             {std::nullopt, false, false, 9.0}},
            {"an absurd text scale",
             {{gnome,
               {{font, QStringLiteral("Cantarell 12")},
                {QStringLiteral("text-scaling-factor"), 40.0}}}},
             {std::nullopt, false, false, 12.0}},
            {"a text scale that makes the size absurd",
             {{gnome,
               {{font, QStringLiteral("Cantarell 60")},
                {QStringLiteral("text-scaling-factor"), 2.0}}}},
             {}},
            {"a text scale without a font",
             {{gnome, {{QStringLiteral("text-scaling-factor"), 2.0}}}},
             {}},
            {"a font without a size", {{gnome, {{font, QStringLiteral("Cantarell")}}}}, {}},
            {"a size in pixels", {{gnome, {{font, QStringLiteral("Cantarell 15px")}}}}, {}},
            {"an absurd size", {{gnome, {{font, QStringLiteral("Cantarell 900")}}}}, {}},
            {"a tiny size", {{gnome, {{font, QStringLiteral("Cantarell 2")}}}}, {}},
            {"not a text", {{gnome, {{font, 11}}}}, {}},
    };
    for (const Case &c : cases) {
        // interpret() works on the settings handed to it, so the test needs no session bus and no
        // portal.
        const Values values = DesktopSettingsPortal::interpret(c.settings);
        EXPECT_EQ(values.colorScheme, c.expected.colorScheme) << c.what;
        EXPECT_EQ(values.reduceTransparency, c.expected.reduceTransparency) << c.what;
        EXPECT_EQ(values.reduceMotion, c.expected.reduceMotion) << c.what;
        // Sizes can be compared exactly, because the products used in the cases, 15 and 9, have no
        // rounding error in binary.
        EXPECT_EQ(values.fontPointSize, c.expected.fontPointSize) << c.what;
    }
}

TEST(TextStyleTest, SizesScaleWithTheApplicationFont)
{
    QFont base = QApplication::font();
    // At 13 points the styles have their nominal sizes, such as 26 for the large title and 12 for
    // the callout; other base sizes scale them by base / 13.
    base.setPointSizeF(13);
    EXPECT_DOUBLE_EQ(textStyle::font(TextStyle::largeTitle, base).pointSizeF(), 26);
    EXPECT_DOUBLE_EQ(textStyle::font(TextStyle::callout, base).pointSizeF(), 12);
    base.setPointSizeF(10);
    // 22 × 10 / 13 is about 16.92, which has no exact binary form, hence the tolerance.
    EXPECT_NEAR(textStyle::font(TextStyle::title, base).pointSizeF(), 22 * 10 / 13.0, 0.01);
    EXPECT_EQ(textStyle::font(TextStyle::headline, base).weight(), QFont::Bold);
    EXPECT_EQ(textStyle::font(TextStyle::body, base).weight(), QFont::Normal);
    // A weight that is asked for replaces the style's own.
    EXPECT_EQ(textStyle::font(TextStyle::caption2, base, QFont::DemiBold).weight(),
              QFont::DemiBold);
    // QFontInfo describes the font really found on the machine, not the one requested, so a family
    // that fell back to a proportional font would fail.
    EXPECT_TRUE(QFontInfo(textStyle::monospaced()).fixedPitch());
}

TEST(TextStyleTest, NoStyleRendersBelowAReadableSizeForCJK)
{
    // Qt's own default is 9 points: the caption styles would render at about 9 pixels.
    struct Case {
        qreal body;
        TextStyle style;
        // Whether the minimum pixel size has to lift the style above its plain scaled size.
        bool floored;
    };
    // Both sides of the limit are covered: at a 9 point body the callout, 12 × 9 / 13 = 8.3
    // points, is still large enough and stays as it is, while the smaller styles are lifted. The
    // large title gets by even with a 6 point body, at 12 points.
    const Case cases[] = {
            {9, TextStyle::caption2, true},   {9, TextStyle::caption, true},
            {9, TextStyle::footnote, true},   {9, TextStyle::subheadline, true},
            {9, TextStyle::callout, false},   {11, TextStyle::caption, false},
            {13, TextStyle::caption2, false}, {6, TextStyle::largeTitle, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.body << " pt body, style " << int(c.style));
        QFont base = QApplication::font();
        base.setPointSizeF(c.body);
        const QFont font = textStyle::font(c.style, base);
        EXPECT_GE(QFontInfo(font).pixelSize(), textStyle::minimumPixelSize);
        // pointSize() only scales; font() applies the minimum on top. A lifted style must come out
        // strictly larger than this, and the others exactly equal, so readable sizes are left
        // alone.
        const qreal scaled = textStyle::pointSize(c.style, c.body);
        if (c.floored)
            EXPECT_GT(font.pointSizeF(), scaled);
        else
            EXPECT_DOUBLE_EQ(font.pointSizeF(), scaled);
    }
    QFont small = QApplication::font();
    small.setPointSizeF(9);
    const QFont restore = QApplication::font();
    // monospaced() is given no base font here, so the application's own font has to be made small,
    // and is put back afterwards.
    QApplication::setFont(small);
    EXPECT_GE(QFontInfo(textStyle::monospaced(TextStyle::caption2)).pixelSize(),
              textStyle::minimumPixelSize);
    QApplication::setFont(restore);
}

TEST(SymbolIconsTest, EverySymbolTheProductNamesHasAThemeIcon)
{
    QStringList used;
    // Walking the table of cases covers each mode listed there, so one added later is checked
    // without touching this test; the loops below do the same for their enumerations.
    for (const auto &[mode, raw] : RawValues<AnswerMode>::cases)
        used << answerMode::symbolName(mode);
    for (const auto &[skill, raw] : RawValues<AgentSkill>::cases)
        used << agentSkill::symbol(skill);
    for (const auto &[capability, raw] : RawValues<LocalCapability>::cases)
        used << localCapability::symbolName(capability);
    for (const auto &[section, raw] : RawValues<SettingsSection>::cases)
        used << settingsSection::symbolName(section);
    for (const auto &[action, raw] : RawValues<ImageEditAction>::cases)
        used << imageEditAction::symbolName(action);
    // The rest of this window's views name these directly.
    used << QStringLiteral("doc.on.doc") << QStringLiteral("brain.head.profile")
         << QStringLiteral("chevron.up") << QStringLiteral("chevron.down")
         << QStringLiteral("doc.badge.arrow.down") << QStringLiteral("doc.fill")
         << QStringLiteral("arrow.up.forward.app") << QStringLiteral("person.crop.circle")
         << QStringLiteral("play.fill") << QStringLiteral("iphone.and.arrow.forward");
    // Two steps make the proof: each name in use is in the table, and each name in the table has
    // an icon in the theme. The second also covers table entries that no view uses.
    const QStringList table = SymbolIcons::symbolNames();
    for (const QString &symbol : used)
        EXPECT_TRUE(table.contains(symbol)) << symbol.toStdString();
    for (const QString &symbol : table) {
        EXPECT_TRUE(SymbolIcons::hasThemeIcon(symbol))
                << symbol.toStdString() << " -> "
                << SymbolIcons::themeIconName(symbol).toStdString()
                << " is not in the Adwaita theme";
    }
}

TEST(SymbolIconsTest, IconsTakeTheAskedColourAndUnknownNamesStillDraw)
{
    // Collects the colours of fully opaque pixels only. Smoothed edges are partly transparent, and
    // their colour can shift in rounding when the image is converted.
    const auto colours = [](const QPixmap &pixmap) {
        QSet<QRgb> seen;
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    seen.insert(image.pixel(x, y));
        return seen;
    };
    const QSet<QRgb> red = colours(SymbolIcons::pixmap(QStringLiteral("doc.on.doc"), 32, Qt::red));
    EXPECT_EQ(red, QSet<QRgb>{qRgb(255, 0, 0)}) << "the grey symbolic icon is recoloured";

    // Makes sure the name is really unknown, so that the next call does take the fallback.
    EXPECT_FALSE(SymbolIcons::hasThemeIcon(QStringLiteral("no.such.symbol")));
    const QPixmap fallback = SymbolIcons::pixmap(QStringLiteral("no.such.symbol"), 24, Qt::blue, 2);
    // 24 units at a scale of 2 are 48 pixels; size() counts device pixels.
    EXPECT_EQ(fallback.size(), QSize(48, 48));
    // Being equal to a set of one colour also proves that something opaque was drawn: a blank
    // pixmap would give an empty set.
    EXPECT_EQ(colours(fallback), QSet<QRgb>{qRgb(0, 0, 255)});
    EXPECT_FALSE(SymbolIcons::icon(QStringLiteral("gear"), Qt::black).pixmap(16).isNull());
}
