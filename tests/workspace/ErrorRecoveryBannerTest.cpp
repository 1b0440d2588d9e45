// The error banner: which recovery buttons an error calls for, in which order, and what screen
// readers hear.
#include "workspace/ErrorRecoveryBanner.h"

#include "design/PlainButton.h"

#include "support/TestSupport.h"

#include <QAccessible>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

// The texts of what shows between the message and the close button, in layout order.
QStringList shownBetween(const ErrorRecoveryBanner &banner)
{
    QStringList shown;
    QLayout *row = banner.layout();
    // Works by position: the first two items and the last one are skipped, so a row of seven items
    // is read from 2 to 5. An item added before the message would shift the range.
    for (int i = 2; i < row->count() - 1; ++i) {
        QWidget *widget = row->itemAt(i)->widget();
        // Spacers and nested layouts have no widget. isHidden() looks at the widget's own flag, so
        // the result doesn't depend on whether the banner itself is on screen.
        if (!widget || widget->isHidden())
            continue;
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            shown.append(button->text());
        else
            shown.append(widget->findChild<QLabel *>()->text());
    }
    return shown;
}

// A dependency error puts the download button first, or the progress text while installing, and
// retry comes after it. The last place is filled only when retry is possible, diagnostics are on
// and there is no dependency error; the vision flag then picks the photo install over the
// diagnostics check.
TEST(ErrorRecoveryBanner, ButtonsFollowTheFlags)
{
    struct Case {
        bool canRetry, dependency, installing, diagnostics, vision;
        QStringList shown;
    };
    const QString download = u"下载电脑助手能力"_s;
    const QString progress = u"正在下载电脑助手能力…"_s;
    // With all flags but installing set, the row gives download and retry: the dependency error
    // pushes out the photo install that the same flags would otherwise bring.
    const Case cases[] = {
            {false, false, false, true, true, {}},
            {false, false, true, true, false, {}}, // installing without a dependency error
            {false, true, false, true, true, {download}},
            {false, true, true, false, false, {progress}},
            {true, false, false, false, true, {u"重试"_s}},
            {true, false, false, true, true, {u"重试"_s, u"安装照片理解"_s}},
            {true, false, true, true, false, {u"重试"_s, u"检查能力"_s}},
            {true, true, false, true, true, {download, u"重试"_s}},
            {true, true, true, true, false, {progress, u"重试"_s}},
    };
    // One banner goes through all rows, so each state must also hide what the row before it
    // showed, as when the download button gives way to the progress text.
    ErrorRecoveryBanner banner;
    banner.show();
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.canRetry << c.dependency << c.installing << c.diagnostics << c.vision);
        banner.setState({.message = u"出错了"_s,
                         .canRetry = c.canRetry,
                         .isVisionError = c.vision,
                         .isComputerAssistantDependencyError = c.dependency,
                         .isInstallingComputerAssistantCapability = c.installing,
                         .showsDiagnostics = c.diagnostics});
        EXPECT_EQ(shownBetween(banner), c.shown);
        EXPECT_TRUE(banner.findChild<QWidget *>(u"bannerCloseButton"_s)->isVisible());
    }
}

TEST(ErrorRecoveryBanner, EachButtonReportsItsActionAndCloseLeavesTheBannerToItsOwner)
{
    ErrorRecoveryBanner banner;
    banner.show();
    QSignalSpy retry(&banner, &ErrorRecoveryBanner::retryRequested);
    QSignalSpy install(&banner, &ErrorRecoveryBanner::installRequested);
    QSignalSpy diagnostics(&banner, &ErrorRecoveryBanner::diagnosticsRequested);
    QSignalSpy dismiss(&banner, &ErrorRecoveryBanner::dismissRequested);
    // ASSERT_TRUE leaves only this lambda, not the test, so a missing button also shows up in the
    // counts below. Visibility is checked because click() would work on a hidden button too.
    auto click = [&](const char *name) {
        auto *button = banner.findChild<QAbstractButton *>(QString::fromLatin1(name));
        ASSERT_TRUE(button && button->isVisible()) << name;
        button->click();
    };
    banner.setState(
            {.message = u"x"_s, .canRetry = true, .isVisionError = true, .showsDiagnostics = true});
    click("bannerRetryButton");
    click("bannerInstallPhotosButton");
    // The photo install and the diagnostics check share one place, so reaching the second takes a
    // new state without the vision flag.
    banner.setState({.message = u"x"_s, .canRetry = true, .showsDiagnostics = true});
    click("bannerDiagnosticsButton");
    banner.setState({.message = u"x"_s, .isComputerAssistantDependencyError = true});
    click("bannerDownloadButton");
    click("bannerCloseButton");
    EXPECT_EQ(retry.size(), 1);
    EXPECT_EQ(install.size(), 2) << "download and photo install ask for the same install";
    EXPECT_EQ(diagnostics.size(), 1);
    EXPECT_EQ(dismiss.size(), 1);
    EXPECT_TRUE(banner.isVisible()) << "the owner hides it once the error is gone";
}

TEST(ErrorRecoveryBanner, ScreenReadersHearOneGroupNamedAfterTheError)
{
    ErrorRecoveryBanner banner;
    banner.show();
    // Holds tags, an ampersand and 300 more characters, so that reading it as markup or shortening
    // it would change the text compared below.
    const QString message = u"<b>模型</b> & 运行失败：" + QString(300, u'长');
    banner.setState({.message = message, .canRetry = true});
    // Kept for the whole test: the name is asked for again after the second setState and must
    // follow the new message.
    QAccessibleInterface *group = QAccessible::queryAccessibleInterface(&banner);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), u"错误："_s + message);
    auto *label = banner.findChild<QLabel *>(u"bannerMessage"_s);
    EXPECT_EQ(label->text(), message) << "never cut";
    // QLabel's default format guesses from the content and would render the tags in this message
    // as bold text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(
                      banner.findChild<QWidget *>(u"bannerCloseButton"_s))
                      ->text(QAccessible::Name),
              u"关闭错误提示"_s);
    // The symbol only decorates the message, so it is reported as invisible to assistive tools
    // although it is drawn on screen.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(
                        banner.findChild<QWidget *>(u"bannerWarningSymbol"_s))
                        ->state()
                        .invisible);

    // The prefix stays even with nothing after it, so the group keeps a name.
    banner.setState({});
    EXPECT_EQ(group->text(QAccessible::Name), u"错误："_s) << "an empty message";
}

} // namespace
} // namespace nimbra
