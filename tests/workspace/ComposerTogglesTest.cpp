// The computer assistant's switch and the capsule switches: their state is the owner's, they
// report clicks, and screen readers hear their state.
#include "design/AccessibilitySettings.h"
#include "workspace/ComputerAssistantButton.h"
#include "workspace/EnhancementButton.h"

#include "support/TestSupport.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

QString accessible(QWidget *widget, QAccessible::Text text)
{
    QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(widget);
    return interface ? interface->text(text) : QString();
}

TEST(ComposerToggles, AClickOnlyReportsAndTheOwnerSetsTheState)
{
    AccessibilitySettings settings;
    ComputerAssistantButton assistant(settings);
    EnhancementButton web(u"联网搜索"_s, u"globe"_s);
    for (ComposerToggle *toggle :
         {static_cast<ComposerToggle *>(&assistant), static_cast<ComposerToggle *>(&web)}) {
        toggle->show();
        QSignalSpy clicked(toggle, &QAbstractButton::clicked);
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(2, toggle->height() / 2));
        EXPECT_EQ(clicked.size(), 1) << "the whole shape, padding included, takes the click";
        EXPECT_FALSE(toggle->isSelected());
        EXPECT_EQ(accessible(toggle, QAccessible::Value), u"已关闭"_s);
        toggle->setSelected(true);
        EXPECT_EQ(accessible(toggle, QAccessible::Value), u"已开启"_s);
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(toggle)->state().checked);

        // Disabled: the state still reads as it is, and clicks do nothing.
        toggle->setEnabled(false);
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_EQ(clicked.size(), 1);
        EXPECT_EQ(accessible(toggle, QAccessible::Value), u"已开启"_s);
    }
    EXPECT_EQ(accessible(&assistant, QAccessible::Name), u"电脑助手插件"_s);
    EXPECT_EQ(assistant.toolTip(), u"统一使用对话、生图和电脑操作"_s);
    EXPECT_EQ(accessible(&web, QAccessible::Name), u"联网搜索"_s);
}

// Qt's AT-SPI bridge hands a screen reader the checked state of a check box, not of a push
// button: each switch is a check box whose state is the owner's, and either of its actions is a
// click that leaves the state to the owner.
TEST(ComposerToggles, AScreenReaderMeetsACheckBoxWithTheOwnersState)
{
    AccessibilitySettings settings;
    ComputerAssistantButton assistant(settings);
    EnhancementButton web(u"联网搜索"_s, u"globe"_s);
    EnhancementButton thinking(u"深度思考"_s, u"brain.head.profile"_s);
    for (ComposerToggle *toggle :
         {static_cast<ComposerToggle *>(&assistant), static_cast<ComposerToggle *>(&web),
          static_cast<ComposerToggle *>(&thinking)}) {
        SCOPED_TRACE(toggle->accessibleName().toStdString());
        toggle->show();
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(toggle);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->role(), QAccessible::CheckBox);
        for (const bool selected : {false, true, false}) {
            toggle->setSelected(selected);
            EXPECT_TRUE(face->state().checkable);
            EXPECT_EQ(bool(face->state().checked), selected);
        }
        QAccessibleActionInterface *actions = face->actionInterface();
        ASSERT_TRUE(actions);
        QSignalSpy clicked(toggle, &QAbstractButton::clicked);
        for (const QString &action : {QAccessibleActionInterface::toggleAction(),
                                      QAccessibleActionInterface::pressAction()})
            actions->doAction(action);
        EXPECT_EQ(clicked.size(), 2);
        EXPECT_FALSE(toggle->isSelected());
    }
}

TEST(ComposerToggles, ADisabledToggleIsDimmedAndStillShowsItsState)
{
    AccessibilitySettings settings;
    ComputerAssistantButton assistant(settings);
    EnhancementButton thinking(u"深度思考"_s, u"brain.head.profile"_s);
    for (ComposerToggle *toggle :
         {static_cast<ComposerToggle *>(&assistant), static_cast<ComposerToggle *>(&thinking)}) {
        toggle->resize(toggle->sizeHint());
        const QImage off = toggle->grab().toImage();
        toggle->setSelected(true);
        const QImage on = toggle->grab().toImage();
        toggle->setEnabled(false);
        const QImage dimmedOn = toggle->grab().toImage();
        toggle->setSelected(false);
        const QImage dimmedOff = toggle->grab().toImage();
        EXPECT_NE(dimmedOn, on);
        EXPECT_NE(dimmedOff, off);
        EXPECT_NE(dimmedOn, dimmedOff);
        toggle->setEnabled(true);
        EXPECT_EQ(toggle->grab().toImage(), off);
    }
}

TEST(ComposerToggles, TheAssistantSwitchFollowsReduceMotionAndTakesTheStateWhileHidden)
{
    AccessibilitySettings settings;
    ComputerAssistantButton button(settings);
    // Hidden: nothing to animate, the look is the state at once.
    button.setSelected(true);
    EXPECT_EQ(button.selectionProgress(), 1.0);
    EXPECT_DOUBLE_EQ(button.shadowOpacity(), 0.22);
    button.setSelected(false);
    EXPECT_EQ(button.shadowOpacity(), 0.0) << "no glow while off";

    EXPECT_EQ(button.pressDurationMs(), 264);
    EXPECT_EQ(button.selectionDurationMs(), 330);
    settings.setReduceMotion(true);
    EXPECT_EQ(button.pressDurationMs(), 80);
    EXPECT_EQ(button.selectionDurationMs(), 120);

    // Reduce Motion keeps the press: the button still shrinks to 0.92.
    button.show();
    QTest::mousePress(&button, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return button.pressProgress() >= 0.999; }));
    EXPECT_NEAR(button.currentScale(), 0.92, 0.001);
    QTest::mouseRelease(&button, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return button.pressProgress() <= 0.001; }));
}

} // namespace
} // namespace nimbra
