/*
 * Puts the update card into a narrow column and checks its texts, buttons, symbol, accessible name
 * and the cutting of long texts. A release decoded from a test manifest becomes the card's
 * content, CardHost lays it out and counts its two actions, and the child widgets are then looked
 * up by object name. One test ties the card to an update service instead, where a check shows it
 * and a dismissal hides it.
 */
#include "updates/ui/SidebarUpdateCard.h"

#include "design/Theme.h"
#include "updates/AppUpdateService.h"
#include "updates/ui/LineLimitedLabel.h"

#include "UpdateHarness.h"

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

AppRelease release(bool mandatory = false)
{
    // The flag is set after decoding, so both variants share their other fields. The dereference
    // needs manifest(1234) to decode.
    AppRelease result = *AppRelease::decode(manifest(1234));
    result.mandatory = mandatory;
    return result;
}

// A card in a sidebar-wide column, shown offscreen, with its two actions counted.
struct CardHost {
    explicit CardHost(SidebarUpdateCard::Content content)
    {
        column.resize(260, 400);
        auto *layout = new QVBoxLayout(&column);
        layout->setContentsMargins(10, 10, 10, 10);
        // Both callbacks capture this, so a host must stay where it was built. The column is the
        // card's parent and deletes it.
        card = new SidebarUpdateCard(
                std::move(content), [this] { ++installs; }, [this] { ++dismissals; }, &column);
        layout->addWidget(card);
        layout->addStretch(1);
        column.show();
        // Runs pending layout events, so that button positions and wrapped lines can be read right
        // after construction.
        QCoreApplication::processEvents();
    }

    template<typename T>
    T *find(const char *name) const
    {
        // Subclasses match too, so titleLine is found both as QLabel and as LineLimitedLabel. A
        // wrong name or type gives null.
        return card->findChild<T *>(QString::fromLatin1(name));
    }
    // Visibility is taken relative to the card, so a widget inside a hidden section counts as
    // hidden.
    bool shows(const char *name) const { return find<QWidget>(name)->isVisibleTo(card); }

    QWidget column;
    SidebarUpdateCard *card = nullptr;
    int installs = 0;
    int dismissals = 0;
};

} // namespace

TEST(SidebarUpdateCard, OffersUpdatingNowAndPuttingOffUnlessMandatory)
{
    struct Case {
        bool mandatory;
        bool dismissShown;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        CardHost host({release(c.mandatory)});
        auto *install = host.find<QPushButton>("installButton");
        auto *dismiss = host.find<QPushButton>("dismissButton");
        EXPECT_EQ(install->text(), u"立即更新");
        EXPECT_EQ(dismiss->text(), u"稍后");
        EXPECT_TRUE(host.shows("actionRow"));
        EXPECT_FALSE(host.shows("downloadSection"));
        EXPECT_TRUE(install->isVisibleTo(host.card));
        EXPECT_EQ(dismiss->isVisibleTo(host.card), c.dismissShown) << c.mandatory;
        EXPECT_EQ(host.card->symbol(), u"arrow.down.app.fill");

        QTest::mouseClick(install, Qt::LeftButton);
        EXPECT_EQ(host.installs, 1);
        if (c.dismissShown) {
            EXPECT_LT(install->x(), dismiss->x()) << "install first";
            // From the keyboard as well.
            dismiss->setFocus();
            QTest::keyClick(dismiss, Qt::Key_Space);
            EXPECT_EQ(host.dismissals, 1);
        }
    }
}

TEST(SidebarUpdateCard, WhileDownloadingShowsProgressAndNoButton)
{
    struct Case {
        double progress;
        const char *percent;
    };
    // The percent is cut down, not rounded: 0.29 * 100 falls just under 29 in binary floating
    // point and gives 28%, 0.57 gives 56% in the same way, and 51.2 gives 51%. The bar is compared
    // with a rounded value instead.
    const Case cases[] = {{0, "0%"}, {1, "100%"}, {0.29, "28%"}, {0.57, "56%"}, {0.512, "51%"}};
    for (const Case &c : cases) {
        // The status says 42% whatever the progress is, which shows that it is passed through
        // while percentLabel is worked out from the number.
        CardHost host({release(), true, c.progress, QStringLiteral("正在下载 42%")});
        EXPECT_FALSE(host.shows("actionRow")) << "neither put off nor cancelled from here";
        EXPECT_TRUE(host.shows("downloadSection"));
        EXPECT_EQ(host.card->symbol(), u"arrow.down.circle.fill");
        EXPECT_EQ(host.find<QLabel>("downloadingLabel")->text(), u"正在下载");
        EXPECT_EQ(host.find<QLabel>("percentLabel")->text(), QString::fromLatin1(c.percent));
        auto *bar = host.find<QProgressBar>("progressBar");
        EXPECT_EQ(bar->value(), qRound(c.progress * bar->maximum()));
        EXPECT_EQ(host.find<QLabel>("statusLine")->text(), u"正在下载 42%") << "verbatim";
        EXPECT_EQ(host.find<QLabel>("notice")->text(), u"后台已发送更新通知");
    }
}

TEST(SidebarUpdateCard, TitleLineAndLabelAsTheReleaseGivesThem)
{
    // Grouping separators are the locale's; the build never takes them.
    const QLocale before;
    // A grouped 1234 would read 1,234 in this locale. The default is process-wide, so it is put
    // back once the card has made its texts, before a failed ASSERT could leave the test.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    CardHost host({release()});
    QLocale::setDefault(before);
    EXPECT_EQ(host.find<QLabel>("titleLine")->text(), u"Nimbra 春季更新 · 2.4（1234）");
    EXPECT_EQ(host.find<QLabel>("headline")->text(), u"发现新版本");
    EXPECT_EQ(host.find<QLabel>("notice")->text(), u"后台已发送更新通知");

    QAccessibleInterface *card = QAccessible::queryAccessibleInterface(host.card);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->text(QAccessible::Name), u"发现 Nimbra 新版本 2.4") << "the version only";
    EXPECT_EQ(card->role(), QAccessible::Grouping);
    EXPECT_GT(card->childCount(), 0) << "texts and buttons stay reachable";

    // Outside text is shown as it is, never as markup.
    AppRelease marked = release();
    marked.title = QStringLiteral("<b>粗体</b> &amp;");
    host.card->setContent({marked});
    EXPECT_EQ(host.find<QLabel>("titleLine")->textFormat(), Qt::PlainText);
    EXPECT_EQ(host.find<QLabel>("statusLine")->textFormat(), Qt::PlainText);
    // The lines are joined because the title may wrap; only the start is compared because version
    // and build follow it.
    EXPECT_TRUE(host.find<LineLimitedLabel>("titleLine")
                        ->visibleLines()
                        .join(QString())
                        .startsWith(u"<b>粗体</b> &amp;"));
}

TEST(SidebarUpdateCard, LongTextsAreCutToTheirLines)
{
    AppRelease verbose = release();
    verbose.title = QStringLiteral("一个很长的版本标题，").repeated(12);
    // The card gets 240 pixels, 260 less two margins of 10, far too few for 120 title characters
    // in two lines or 160 status characters in one.
    CardHost host({verbose, true, 0.5, QStringLiteral("状态").repeated(80)});
    const QStringList title = host.find<LineLimitedLabel>("titleLine")->visibleLines();
    ASSERT_EQ(title.size(), 2);
    EXPECT_TRUE(title.last().endsWith(u'…'));
    const QStringList status = host.find<LineLimitedLabel>("statusLine")->visibleLines();
    ASSERT_EQ(status.size(), 1);
    EXPECT_TRUE(status.last().endsWith(u'…'));

    host.card->setContent({release()});
    EXPECT_EQ(host.find<LineLimitedLabel>("titleLine")->visibleLines().size(), 1)
            << "a short title takes one line";
}

TEST(SidebarUpdateCard, AHugeTitleIsShownFromABoundedPrefix)
{
    // As long as the feed may make them: the manifest's cap is 1 MiB.
    AppRelease huge = release();
    huge.title = QStringLiteral("很长的标题").repeated(200 * 1024 / 5);
    // The title's 204,800 characters take 3 bytes each in UTF-8, or 614,400. With 102,400 digits
    // of version that makes 716,800 bytes, under the cap of 1,048,576.
    huge.version = QStringLiteral("9").repeated(100 * 1024);
    CardHost host({huge});
    // This is the text before it is cut to lines, so the limit below covers what must be laid out,
    // not just what is seen.
    const QString shown = host.find<QLabel>("titleLine")->text();
    EXPECT_LT(shown.size(), 1000) << "the label is given a prefix";
    EXPECT_TRUE(shown.startsWith(huge.title.left(100)));
    const QStringList lines = host.find<LineLimitedLabel>("titleLine")->visibleLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.last().endsWith(u'…'));
    EXPECT_LT(SidebarUpdateCard::accessibleLabel(huge).size(), 1000);

    // A cut never splits a character outside the basic plane.
    huge.title = QStringLiteral("a") + QStringLiteral("😀").repeated(100 * 1024);
    // Each emoji is two UTF-16 units. The leading letter puts the high halves at odd indexes, so a
    // careless prefix of even length would end on a lone high half.
    host.card->setContent({huge});
    const QString cut = host.find<QLabel>("titleLine")->text();
    for (qsizetype i = 0; i < cut.size(); ++i) {
        // Cutting a prefix can only orphan a high half, so low ones need no check.
        if (cut.at(i).isHighSurrogate()) {
            EXPECT_TRUE(i + 1 < cut.size() && cut.at(i + 1).isLowSurrogate()) << i;
        }
    }
}

TEST(SidebarUpdateCard, FollowsItsService)
{
    // Declared before the sidebar, so that the card is destroyed before the service it follows.
    UpdateHarness harness;
    QWidget sidebar;
    auto *layout = new QVBoxLayout(&sidebar);
    auto *card = new SidebarUpdateCard(*harness.service, &sidebar);
    layout->addWidget(card);
    sidebar.resize(260, 300);
    sidebar.show();
    EXPECT_FALSE(card->isVisible()) << "nothing announced";

    harness.announce(201);
    ASSERT_TRUE(harness.check());
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("titleLine"))->text(),
              u"Nimbra 春季更新 · 2.4（201）");

    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("dismissButton")),
                      Qt::LeftButton);
    EXPECT_FALSE(card->isVisible());
    // The build number is stored, not just a flag, so a later build can be told from the one put
    // off.
    EXPECT_EQ(harness.defaults.value(QStringLiteral("dismissedAppReleaseBuild")).toLongLong(), 201);
}

// With NIMBRA_RENDER_DIR set, writes the card idle, mandatory and downloading, light and dark.
TEST(SidebarUpdateCard, Render)
{
    const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_RENDER_DIR not set";
    struct Look {
        const char *name;
        SidebarUpdateCard::Content content;
    };
    AppRelease longTitle = release();
    longTitle.title
            = QStringLiteral("Nimbra 春季更新：更快的本地模型与更稳的同步，以及许多细节改进");
    AppRelease hugeTitle = release();
    hugeTitle.title = QStringLiteral("很长的标题").repeated(200 * 1024);
    const Look looks[] = {{"idle", {release()}},
                          {"mandatory", {release(true)}},
                          {"long-title", {longTitle}},
                          {"huge-title", {hugeTitle}},
                          {"downloading", {release(), true, 0.57, QStringLiteral("正在下载 56%")}}};
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        Theme::shared().apply(appearance);
        for (const Look &look : looks) {
            CardHost host(look.content);
            host.column.setAutoFillBackground(true);
            // Of the 40 extra pixels, 20 are the column's margins. Events run again so that the
            // new size is in place before the grab.
            host.column.resize(260, host.card->sizeHint().height() + 40);
            QCoreApplication::processEvents();
            host.column.grab().save(
                    folder + QStringLiteral("/update-card-") + QString::fromLatin1(look.name)
                    + (appearance == AppAppearance::light ? QStringLiteral("-light.png")
                                                          : QStringLiteral("-dark.png")));
        }
    }
    // The theme is shared by the whole process, so tests that run later get the light one back.
    Theme::shared().apply(AppAppearance::light);
}
