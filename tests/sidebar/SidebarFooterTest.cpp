// The footer: the multi-select bar's bulk delete and Markdown backup, the capability row, the pet
// companion, the account bar and its popover; and the update card's slot at the column's top.
#include "SidebarHarness.h"
#include "design/ActivityIndicator.h"
#include "design/ColorRole.h"
#include "design/ElidedLabel.h"
#include "design/GlassSurface.h"
#include "design/PlainButton.h"
#include "design/Theme.h"
#include "sidebar/SidebarTexts.h"
#include "sidebar/ui/AccountFooterMenu.h"
#include "sidebar/ui/SidebarFooter.h"
#include "sidebar/ui/SidebarParts.h"
#include "sidebar/ui/TransitionSlot.h"
#include "storage/ConversationExporter.h"
#include "updates/UpdateHarness.h"
#include "settings/TextFit.h"
#include "updates/ui/SidebarUpdateCard.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <optional>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

// Stored oldest first, which the tests rely on when they pick by index. The first two have a
// message each and the third has none, so rows with and without a message are both present.
QList<ConversationThread> threeWithPreviews(const QDateTime &now)
{
    return {thread(QStringLiteral("周报"), now.addDays(-2), {QStringLiteral("进度")}),
            thread(QStringLiteral("旅行计划"), now.addSecs(-3600), {QStringLiteral("去杭州")}),
            thread(QStringLiteral("刚才"), now.addSecs(-60))};
}

// Looks up a descendant by object name, at any depth. A null parent or a missing name records a
// failure that prints the name, and null is returned.
template<typename Widget>
Widget *child(QWidget *parent, const char *name)
{
    auto *found = parent ? parent->findChild<Widget *>(QLatin1StringView(name)) : nullptr;
    EXPECT_NE(found, nullptr) << name;
    return found;
}

} // namespace

TEST(SidebarFooter, SelectionBarDeletesTheTickedConversations)
{
    SidebarHarness harness;
    harness.make(threeWithPreviews(harness.now));
    ConversationListModel &list = harness.list();
    QWidget *bar = child<QWidget>(harness.sidebar.get(), "selectionBar");
    EXPECT_FALSE(bar->isVisible());

    // Selecting with nothing ticked: the bar is shown, but stays disabled until there is something
    // to act on.
    list.setIsSelectingConversations(true);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(bar->isEnabled());
    // "删除" has the destructive look in either appearance.
    auto *bulkDelete = child<QPushButton>(bar, "bulkDeleteButton");
    // The theme is shared by the whole process, and the palette is read right after the change,
    // without running the event loop. Light comes last and stays in force for the rest of the
    // test.
    for (const AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        Theme::shared().apply(appearance);
        EXPECT_EQ(bulkDelete->palette().color(QPalette::Active, QPalette::ButtonText),
                  colorForRole(ColorRole::red));
    }
    EXPECT_EQ(child<QLabel>(bar, "selectionCount")->text(), QStringLiteral("已选 0 项"));
    // The capability row stays below the bar.
    EXPECT_TRUE(child<QWidget>(harness.sidebar.get(), "capabilityRow")->isVisible());

    // Ticks 周报 and 刚才, which leaves 旅行计划 as the one title expected after the bulk delete.
    list.toggleConversationSelection(list.conversations().at(0).id);
    list.toggleConversationSelection(list.conversations().at(2).id);
    EXPECT_TRUE(bar->isEnabled());
    EXPECT_EQ(child<QLabel>(bar, "selectionCount")->text(), QStringLiteral("已选 2 项"));
    child<QPushButton>(bar, "bulkDeleteButton")->click();
    harness.settle();
    EXPECT_EQ(harness.titles(), QStringList{QStringLiteral("旅行计划")});
    EXPECT_FALSE(list.isSelectingConversations());
    EXPECT_FALSE(bar->isVisible());

    // A ticked conversation deleted on its own takes its tick with it.
    list.beginConversationSelection(list.conversations().at(0).id);
    // beginConversationSelection() ticks the conversation it is given, hence the count of 1
    // without a toggle.
    EXPECT_EQ(child<QLabel>(bar, "selectionCount")->text(), QStringLiteral("已选 1 项"));
    list.deleteConversation(list.conversations().at(0).id);
    EXPECT_EQ(child<QLabel>(bar, "selectionCount")->text(), QStringLiteral("已选 0 项"));
    EXPECT_FALSE(bar->isEnabled());
}

TEST(SidebarFooter, SelectionBarBacksUpTheTickedConversationsAsMarkdown)
{
    SidebarHarness harness;
    harness.make(threeWithPreviews(harness.now));
    ConversationListModel &list = harness.list();
    // Index 1 is ticked before index 0, the reverse of the stored order, so a backup written in
    // ticking order would fail the comparison below.
    list.beginConversationSelection(list.conversations().at(1).id);
    list.toggleConversationSelection(list.conversations().at(0).id);
    const QString target = harness.chat.home.filePath(QStringLiteral("备份.md"));
    // Where the save panel will say to write once it is answered. The click below leaves the
    // request waiting, and answer() completes it.
    harness.chat.panels->saveLocation = target;

    child<QPushButton>(harness.sidebar.get(), "bulkBackupButton")->click();
    ASSERT_EQ(harness.chat.panels->waiting(), 1);
    EXPECT_EQ(harness.chat.panels->requests.last().proposedName,
              QStringLiteral("Nimbra-批量备份.md"));
    harness.chat.panels->answer();
    // In stored order, whatever order they were ticked in.
    const QString expected = ConversationExporter::markdown(list.conversations().at(0))
            + QStringLiteral("\n\n---\n\n")
            + ConversationExporter::markdown(list.conversations().at(1));
    // The file must equal the two exports joined by a Markdown rule between blank lines, with
    // nothing before or after them.
    EXPECT_EQ(QString::fromUtf8(readAll(target)), expected);
    EXPECT_FALSE(list.isSelectingConversations());
    EXPECT_EQ(list.conversations().size(), 3);
}

TEST(SidebarFooter, CapabilityRowFollowsTheReadinessAndOpensTheAnswerSettings)
{
    SidebarHarness harness;
    harness.make(threeWithPreviews(harness.now));
    LocalCapabilities &capabilities = harness.chat.controller->capabilities();
    auto *row = child<QPushButton>(harness.sidebar.get(), "capabilityRow");
    auto *title = child<ElidedLabel>(row, "capabilityTitle");
    EXPECT_EQ(capabilities.overallCapabilityReadiness(), CapabilityReadiness::checking);
    EXPECT_EQ(title->fullText(), QStringLiteral("正在检查本地能力"));
    EXPECT_TRUE(row->findChild<ActivityIndicator *>()->isVisible());
    EXPECT_EQ(row->findChild<ActivityIndicator *>()->size(), QSize(9, 9));

    // The stand-in runtime's probe answers.
    ASSERT_TRUE(waitUntil(
            [&] {
                // Any result but checking will do, since the title is then compared with the text
                // for whatever readiness came out.
                return capabilities.overallCapabilityReadiness() != CapabilityReadiness::checking;
            },
            30000));
    EXPECT_EQ(title->fullText(),
              sidebarText::capabilityFooterTitle(capabilities.overallCapabilityReadiness()));
    EXPECT_FALSE(row->findChild<ActivityIndicator *>()->isVisible());
    // Screen readers get the full title, even where the label has to shorten what it shows.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name),
              title->fullText());

    row->click();
    EXPECT_EQ(harness.opened, QList<SettingsSection>{SettingsSection::answers});
}

TEST(SidebarFooter, PetCompanionNeedsTheSwitchAndThePicture)
{
    // An empty stored value means the key was not written at all, which is different from false:
    // it leaves the default in charge.
    struct Case {
        const char *name;
        std::optional<bool> stored;
        bool pictureExists;
        bool shown;
    };
    const Case cases[] = {
            {"default off", std::nullopt, true, false},
            {"switched on", true, true, true},
            {"switched off", false, true, false},
            {"picture missing", true, false, false},
    };
    for (const Case &c : cases) {
        SidebarHarness harness;
        // Picture path and switch are both set before make(), because the sidebar built there is
        // checked straight away, without waiting for a later change.
        if (!c.pictureExists)
            harness.mascotPath = harness.chat.home.filePath(QStringLiteral("none.png"));
        if (c.stored)
            harness.chat.defaults.setValue(AccountFooterMenu::showsPetKey, *c.stored);
        harness.make(threeWithPreviews(harness.now));
        EXPECT_EQ(harness.sidebar->findChild<QWidget *>(QStringLiteral("petCompanion")) != nullptr,
                  c.shown)
                << c.name;
    }

    // The switch of the menu shows it at once, and hides it; it fades and scales in and out.
    SidebarHarness harness;
    harness.make(threeWithPreviews(harness.now));
    auto *slot = child<TransitionSlot>(harness.sidebar.get(), "petSlot");
    harness.chat.defaults.setValue(AccountFooterMenu::showsPetKey, true);
    // The widget is there as soon as the value changes, while the slot is still at the start of
    // its transition.
    EXPECT_NE(harness.sidebar->findChild<QWidget *>(QStringLiteral("petCompanion")), nullptr);
    EXPECT_TRUE(slot->isTransitioning());
    ASSERT_TRUE(waitUntil([&] { return !slot->isTransitioning(); }));
    QWidget *card = harness.sidebar->findChild<QWidget *>(QStringLiteral("petCompanion"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->height(), slot->height());
    harness.chat.defaults.setValue(AccountFooterMenu::showsPetKey, false);
    // On its way out the slot still shows it.
    EXPECT_TRUE(slot->isVisible());
    EXPECT_TRUE(slot->isTransitioning());
    // Deferred deletes are run by hand so that the widget itself is gone while the slot is still
    // on its way out: what the slot shows then does not depend on the widget.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(harness.sidebar->findChild<QWidget *>(QStringLiteral("petCompanion")), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !slot->isVisible(); }));

    // The desktop pet registers its default after the sidebar read the key: the companion
    // follows, from the first launch on.
    SidebarHarness firstLaunch;
    firstLaunch.make(threeWithPreviews(firstLaunch.now));
    ASSERT_EQ(firstLaunch.sidebar->findChild<QWidget *>(QStringLiteral("petCompanion")), nullptr);
    // Registers a default without storing a value. The sidebar, built while the companion was off,
    // has to react to this as it does to a stored change.
    firstLaunch.chat.defaults.registerDefaults({{AccountFooterMenu::showsPetKey, true}});
    EXPECT_NE(firstLaunch.sidebar->findChild<QWidget *>(QStringLiteral("petCompanion")), nullptr);
}

TEST(SidebarFooter, AccountBarOpensThePopoverAndItsActionsCloseIt)
{
    SidebarHarness harness;
    harness.make(threeWithPreviews(harness.now));
    ConversationSidebar &sidebar = *harness.sidebar;
    auto *account = child<QPushButton>(&sidebar, "accountButton");
    // Signed out: the product's name.
    EXPECT_EQ(child<ElidedLabel>(account, "accountName")->fullText(), QStringLiteral("Nimbra"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(account)->text(QAccessible::Name),
              QStringLiteral("Nimbra"));

    account->click();
    EXPECT_TRUE(sidebar.isShowingAccountMenu());
    QWidget *popover = sidebar.footer()->accountPopover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    // The press that closes a popup may be replayed to the widget below it. On the account button
    // that would open the menu again right after closing it; the attribute stops the replay.
    EXPECT_TRUE(popover->testAttribute(Qt::WA_NoMouseReplay));
    EXPECT_EQ(child<QWidget>(popover, "accountMenu")->width(), 320);

    // Each navigation action closes the popover first, then opens its section.
    struct Case {
        const char *row;
        // Empty for a row that is not expected to open a section; then the copied text is checked
        // instead.
        std::optional<SettingsSection> section;
        bool copies;
    };
    const Case cases[] = {{"connectPhoneRow", SettingsSection::connections, false},
                          {"settingsRow", SettingsSection::general, false},
                          {"inviteRow", std::nullopt, true}};
    for (const Case &c : cases) {
        // The first pass finds the menu open from the click above; each action closes it, so the
        // later passes open it again.
        if (!sidebar.isShowingAccountMenu())
            sidebar.setIsShowingAccountMenu(true);
        // Fetched anew in each pass, since a closed popover is deleted and the pointer from the
        // pass before must not be used.
        popover = sidebar.footer()->accountPopover();
        ASSERT_NE(popover, nullptr) << c.row;
        harness.opened.clear();
        harness.copied.clear();
        child<QAbstractButton>(popover, c.row)->click();
        EXPECT_FALSE(sidebar.isShowingAccountMenu()) << c.row;
        if (c.section) {
            EXPECT_EQ(harness.opened, QList<SettingsSection>{*c.section}) << c.row;
        }
        if (c.copies) {
            EXPECT_EQ(harness.copied, QStringList{sidebarText::inviteText()});
        }
    }
    // Closing leaves the popover to a deferred delete, which is run here so that the footer's
    // pointer can be seen to become null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(sidebar.footer()->accountPopover(), nullptr);

    // Closed from outside (Escape), the flag follows.
    account->click();
    popover = sidebar.footer()->accountPopover();
    ASSERT_NE(popover, nullptr);
    // Hiding the popover directly takes the place of Escape: the sidebar's own setter is not
    // involved, yet its flag must not stay true.
    popover->hide();
    EXPECT_FALSE(sidebar.isShowingAccountMenu());

    // Help and voice leave the flag alone.
    account->click();
    harness.opened.clear();
    child<QAbstractButton>(&sidebar, "helpButton")->click();
    child<QAbstractButton>(&sidebar, "voiceButton")->click();
    // Exactly one section was opened, by the help button; the voice button is counted separately
    // and opens none.
    EXPECT_EQ(harness.opened, QList<SettingsSection>{SettingsSection::about});
    EXPECT_EQ(harness.voiceCalls, 1);
    EXPECT_TRUE(sidebar.isShowingAccountMenu());
    // A second press on the account button closes it.
    account->click();
    EXPECT_FALSE(sidebar.isShowingAccountMenu());
}

TEST(SidebarFooter, UpdateCardFillsTheSlotAboveTheHeaderWhileAReleaseIsOffered)
{
    // 201 is announced to a service set up with 100. Announcing alone shows nothing in the
    // sidebar: the release becomes visible after check().
    UpdateHarness updates(QStringLiteral("100"));
    updates.announce(201);
    SidebarHarness harness;
    ConversationSidebar &sidebar
            = harness.make(threeWithPreviews(harness.now), updates.service.get());
    QWidget *slot = sidebar.updateSlot();
    auto *card = slot->findChild<SidebarUpdateCard *>();
    // The card lives in the slot from the start; it is the slot's visibility that tells whether a
    // release is offered.
    ASSERT_NE(card, nullptr);
    // Nothing offered yet: the brand header is at the very top.
    EXPECT_FALSE(slot->isVisible());
    EXPECT_EQ(child<QWidget>(&sidebar, "sidebarHeader")->y(), 0);

    ASSERT_TRUE(updates.check());
    ASSERT_TRUE(updates.service->visibleRelease().has_value());
    // It comes down from the column's top edge: the slot grows while the header moves down.
    auto *transition = qobject_cast<TransitionSlot *>(slot);
    ASSERT_NE(transition, nullptr);
    EXPECT_TRUE(slot->isVisible());
    EXPECT_TRUE(transition->isTransitioning());
    // Positions are read after the transition has ended, since the slot's height and the header's
    // place change while it runs.
    ASSERT_TRUE(waitUntil([&] { return !transition->isTransitioning(); }));
    harness.settle();
    EXPECT_TRUE(slot->isVisible());
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(slot->y(), 0);
    EXPECT_EQ(card->geometry().topLeft(), QPoint(10, 10));
    // The header is pushed down by the card and the 10 pixels above it, hence by more than the
    // card's height.
    EXPECT_GT(child<QWidget>(&sidebar, "sidebarHeader")->y(), card->height());

    // Put off: it goes back up, and the slot empties again.
    updates.service->dismissCurrentRelease();
    // Dismissed, the slot stays visible until its transition is done, so the wait below is for it
    // to hide.
    EXPECT_TRUE(slot->isVisible());
    EXPECT_TRUE(transition->isTransitioning());
    ASSERT_TRUE(waitUntil([&] { return !slot->isVisible(); }));
    harness.settle();
    EXPECT_EQ(child<QWidget>(&sidebar, "sidebarHeader")->y(), 0);
}

TEST(SidebarFooter, ALongAccountNameEndsInAnEllipsis)
{
    SidebarHarness harness;
    harness.make(threeWithPreviews(harness.now));
    ConversationSidebar &sidebar = *harness.sidebar;
    sidebar.resize(ConversationSidebar::columnMinimumWidth, 640);
    auto *account = child<QPushButton>(&sidebar, "accountButton");
    auto *name = child<ElidedLabel>(account, "accountName");
    const QString longName = QStringLiteral("一个非常非常长的账户名称用来检查省略号是否出现");
    name->setFullText(longName);
    harness.settle();
    // Cut at the end with "…" inside the button, never mid-glyph at its edge; heard whole.
    EXPECT_TRUE(name->text().endsWith(QStringLiteral("…"))) << name->text().toStdString();
    // text() is what the label shows, cut to fit, and so it is the one to measure; the accessible
    // name keeps the whole.
    EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->contentsRect().width());
    EXPECT_LE(name->geometry().right(), account->rect().right());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(name)->text(QAccessible::Name), longName);
    // The voice and help buttons keep their room.
    for (const char *other : {"voiceButton", "helpButton"}) {
        auto *button = child<QAbstractButton>(&sidebar, other);
        // Getting no less than the size hint means the long name gives way, not the buttons beside
        // it.
        EXPECT_GE(button->width(), button->sizeHint().width()) << other;
    }
    // A short name is shown whole.
    name->setFullText(QStringLiteral("Nimbra"));
    EXPECT_EQ(name->text(), QStringLiteral("Nimbra"));
}

// At the desktop's text size the brand's name and tagline, "选择" and "新对话" are whole at every
// width the column takes.
TEST(SidebarLook, TheHeaderKeepsItsTextsWholeAtLargeText)
{
    // 0.0 leaves the desktop's own size in place; for the other two the size is set before the
    // sidebar is built and lasts for one pass.
    for (const qreal points : {0.0, 16.0, 20.0}) {
        for (const int width :
             {ConversationSidebar::columnMinimumWidth, ConversationSidebar::columnIdealWidth,
              ConversationSidebar::columnMaximumWidth}) {
            SCOPED_TRACE(std::to_string(points) + " pt, " + std::to_string(width) + " px");
            std::optional<AppFontSize> size;
            if (points > 0)
                size.emplace(points);
            SidebarHarness harness;
            ConversationSidebar &sidebar = harness.make();
            sidebar.resize(width, 640);
            harness.settle();
            auto *header = sidebar.findChild<QWidget *>(QStringLiteral("sidebarHeader"));
            ASSERT_TRUE(header);
            // Compared with an empty list instead of counted, so that a failure prints the
            // entries.
            EXPECT_EQ(cutTexts(header), QStringList());
        }
    }
}

TEST(SidebarLook, ColumnFollowsTheSchemeAndKeepsItsWidth)
{
    SidebarHarness harness;
    QList<ConversationThread> conversations = threeWithPreviews(harness.now);
    harness.make(conversations);
    ConversationSidebar &sidebar = *harness.sidebar;
    EXPECT_EQ(sidebar.sizeHint().width(), ConversationSidebar::columnIdealWidth);
    EXPECT_EQ(sidebar.minimumWidth(), ConversationSidebar::columnMinimumWidth);
    EXPECT_EQ(sidebar.maximumWidth(), ConversationSidebar::columnMaximumWidth);
    // An unread row, a ticked row with its selection bar, and the companion bring more of the
    // column into the pictures below.
    harness.list().markUnread(harness.list().conversations().at(1).id);
    harness.list().beginConversationSelection(harness.list().conversations().at(0).id);
    harness.chat.defaults.setValue(AccountFooterMenu::showsPetKey, true);
    harness.settle();

    // Light and dark differ where the column's own fill shows (just under the header).
    double lightness[2] = {};
    const AppAppearance schemes[] = {AppAppearance::light, AppAppearance::dark};
    for (int i = 0; i < 2; ++i) {
        Theme::shared().apply(schemes[i]);
        harness.settle();
        const QImage image = sidebar.grab().toImage();
        ASSERT_FALSE(image.isNull());
        // Sampled two pixels from the left edge and halfway down, where the column's own fill is
        // expected rather than text or icons.
        lightness[i] = image.pixelColor(2, image.height() / 2).lightnessF();
        // NIMBRA_SNAPSHOTS=<folder> keeps the pictures for a look.
        if (const QString folder = qEnvironmentVariable("NIMBRA_SNAPSHOTS"); !folder.isEmpty()) {
            const QString scheme = i ? QStringLiteral("dark") : QStringLiteral("light");
            image.save(folder + QStringLiteral("/sidebar-") + scheme + QStringLiteral(".png"));
            // The popover is opened after the column was measured and closed again before the next
            // scheme, so it plays no part in the comparison.
            sidebar.setIsShowingAccountMenu(true);
            if (QWidget *popover = sidebar.footer()->accountPopover())
                popover->grab().save(folder + QStringLiteral("/menu-") + scheme
                                     + QStringLiteral(".png"));
            sidebar.setIsShowingAccountMenu(false);
        }
    }
    // The theme outlives this test, so light is put back for what follows.
    Theme::shared().apply(AppAppearance::light);
    EXPECT_GT(lightness[0], lightness[1]);
}

TEST(SidebarLook, TheColumnFollowsASwitchFromDarkToLight)
{
    // A sidebar built in dark and switched to light looks as one built in light: no colour of
    // the dark appearance stays behind.
    Theme::shared().apply(AppAppearance::dark);
    // Built while dark is in force: a colour fixed during construction would then still show after
    // the switch.
    SidebarHarness switched;
    switched.make(threeWithPreviews(switched.now));
    Theme::shared().apply(AppAppearance::light);
    switched.settle();
    SidebarHarness fresh;
    fresh.make(threeWithPreviews(fresh.now));

    // Cuts a widget's area out of the sidebar instead of grabbing the widget alone, so that what
    // is painted behind it is compared too. mapTo() turns its corner into the sidebar's
    // coordinates.
    const auto region = [](SidebarHarness &harness, const char *name) {
        QWidget *widget = child<QWidget>(harness.sidebar.get(), name);
        const QRect area(widget->mapTo(harness.sidebar.get(), QPoint(0, 0)), widget->size());
        return harness.sidebar->grab(area).toImage();
    };
    for (const char *name : {"footerDivider", "accountButton", "voiceButton", "helpButton",
                             "sidebarHeader", "selectButton"}) {
        EXPECT_EQ(region(switched, name), region(fresh, name)) << name;
    }
    // Text colours, label by label.
    const auto labels = [](SidebarHarness &harness) {
        // Uses the role each label draws its text with. The lists are compared position by
        // position, which works because both sidebars are built the same way.
        QList<QColor> colors;
        for (QLabel *label : harness.sidebar->findChildren<QLabel *>())
            colors.append(label->palette().color(QPalette::Active, label->foregroundRole()));
        return colors;
    };
    EXPECT_EQ(labels(switched), labels(fresh));
}

TEST(SidebarLook, MaterialAndTones)
{
    SidebarHarness harness;
    harness.make(threeWithPreviews(harness.now));
    ConversationSidebar &sidebar = *harness.sidebar;
    // The column is the window's colour under the ultra-thin material, in either appearance.
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        Theme::shared().apply(appearance);
        harness.settle();
        const QImage image = sidebar.grab().toImage();
        const QColor shown = image.pixelColor(2, image.height() / 2);
        // Both colours are read after apply(), so they belong to the appearance under test.
        const QColor base = Theme::shared().colors().window;
        const QColor over = glass::fill(glass::Material::ultraThin);
        // Lays the material's colour over the window's by its opacity: a base of 200 under 100 at
        // an alpha of 0.5 gives 200 + (−100) × 0.5 = 150. The tolerance of 1 below allows for
        // rounding.
        const auto blend = [&](int b, int o) { return qRound(b + (o - b) * over.alphaF()); };
        EXPECT_NEAR(shown.red(), blend(base.red(), over.red()), 1) << int(appearance);
        EXPECT_NEAR(shown.green(), blend(base.green(), over.green()), 1) << int(appearance);
        EXPECT_NEAR(shown.blue(), blend(base.blue(), over.blue()), 1) << int(appearance);
    }
    Theme::shared().apply(AppAppearance::light);
    // The search's clear button is drawn in the tertiary tone.
    EXPECT_EQ(child<PlainButton>(&sidebar, "clearSearchButton")->tone(),
              PlainButton::Tone::tertiary);
}

TEST(SidebarLook, LargeTextInTheNarrowestColumnCutsNoText)
{
    // A 16 pt desktop font, the column at the width it asks for in a 900 × 600 window.
    const QFont before = QApplication::font();
    QFont large = before;
    large.setPointSizeF(16);
    QApplication::setFont(large);
    {
        SidebarHarness harness;
        UpdateHarness updates(QStringLiteral("100"));
        updates.announce(201);
        // Companion, update card and selection bar are all shown together, which leaves the column
        // little height to spare for its texts.
        harness.chat.defaults.setValue(AccountFooterMenu::showsPetKey, true);
        ConversationSidebar &sidebar
                = harness.make(threeWithPreviews(harness.now), updates.service.get());
        ASSERT_TRUE(updates.check());
        harness.list().beginConversationSelection(harness.list().conversations().at(0).id);
        sidebar.resize(ConversationSidebar::columnIdealWidth, 600);
        harness.settle();
        auto *slot = qobject_cast<TransitionSlot *>(sidebar.updateSlot());
        // The slot must have reached its final height first; the second settle() then lets the
        // layout follow before anything is measured.
        ASSERT_TRUE(waitUntil([&] { return !slot->isTransitioning(); }));
        harness.settle();
        if (const QString folder = qEnvironmentVariable("NIMBRA_SNAPSHOTS"); !folder.isEmpty())
            sidebar.grab().save(folder + QStringLiteral("/sidebar-16pt.png"));

        // Every text is whole where it stands (one-line labels may end in "…"), and no control
        // reaches past its parent.
        for (QWidget *widget : sidebar.findChildren<QWidget *>()) {
            // Hidden widgets need not have a current layout, and a window's geometry is in screen
            // coordinates, so it cannot be compared with a parent's rectangle.
            if (!widget->isVisible() || widget->isWindow())
                continue;
            const std::string name = widget->objectName().isEmpty()
                    ? std::string(widget->metaObject()->className())
                    : widget->objectName().toStdString();
            const QRect inParent = widget->parentWidget()->rect();
            if (qobject_cast<QLabel *>(widget) || qobject_cast<QAbstractButton *>(widget)
                || qobject_cast<QLineEdit *>(widget)) {
                EXPECT_TRUE(inParent.contains(widget->geometry())) << name;
            }
            if (auto *label = qobject_cast<QLabel *>(widget); label && !label->text().isEmpty()) {
                EXPECT_GE(label->height(), label->fontMetrics().height()) << name;
                // One-line and line-limited labels end in "…" by design.
                if (!qobject_cast<ElidedLabel *>(label) && !label->wordWrap()
                    && !label->inherits("nimbra::LineLimitedLabel")) {
                    // A plain one-line label needs its text's full advance inside the margins.
                    // Wrapping labels are left out because their width does not have to hold the
                    // whole text in one line.
                    EXPECT_GE(label->contentsRect().width(),
                              label->fontMetrics().horizontalAdvance(label->text()))
                            << name;
                }
            }
            if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
                EXPECT_GE(button->height(), button->minimumSizeHint().height()) << name;
                // The lesser of the two widths is enough. With a text of 40 pixels and a hint of
                // 80, 48 will do; with a hint of 44, 44 will.
                if (!button->text().isEmpty()) {
                    // Its own size, or at least the text and a little padding.
                    EXPECT_GE(button->width(),
                              std::min(button->sizeHint().width(),
                                       button->fontMetrics().horizontalAdvance(button->text()) + 8))
                            << name;
                }
            }
            if (auto *field = qobject_cast<QLineEdit *>(widget)) {
                EXPECT_GE(field->height(), field->fontMetrics().height() + 2) << name;
            }
        }
    }
    QApplication::setFont(before);
}
