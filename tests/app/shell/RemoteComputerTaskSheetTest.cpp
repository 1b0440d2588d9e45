// The phone task sheet: its texts, its two buttons, and no answer from the keyboard alone; in the
// window, closing it drops the request.
#include "app/shell/RemoteComputerTaskSheet.h"
#include "app/shell/SheetHost.h"
#include "app/shell/ShellHarness.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

DeviceTask phoneTask(std::optional<QString> application,
                     std::optional<QString> device = QStringLiteral("Lin 的 iPhone"))
{
    DeviceTask task;
    task.id = QUuid::createUuid();
    task.action = QStringLiteral("open_application");
    if (application)
        task.payload.insert(QStringLiteral("applicationName"), *application);
    task.sourceDeviceName = device;
    task.status = QStringLiteral("pending_confirmation");
    return task;
}

QString labelText(const QWidget &sheet, const char *name)
{
    const auto *label = sheet.findChild<QLabel *>(QLatin1StringView(name));
    return label ? label->text() : QStringLiteral("<none>");
}

} // namespace

TEST(RemoteComputerTaskSheetTest, ShowsTheRequestAsPlainTextOnFixedWidth)
{
    const struct {
        std::optional<QString> application;
        std::optional<QString> device;
        QString applicationLine;
        QString deviceLine; // "<none>": no such line
    } cases[] = {
            {QStringLiteral("Calculator"), QStringLiteral("Lin 的 iPhone"),
             QStringLiteral("打开应用：Calculator"), QStringLiteral("来自 Lin 的 iPhone")},
            {std::nullopt, QStringLiteral("iPhone"), QStringLiteral("打开应用：未知应用"),
             QStringLiteral("来自 iPhone")},
            {QString(), std::nullopt, QStringLiteral("打开应用："), QStringLiteral("<none>")},
            // Outside text: no markup, one line, no reordering.
            {QStringLiteral("<b>Calc</b>\nrm -rf ~\u202Eexe"), std::nullopt,
             QStringLiteral("打开应用：<b>Calc</b> rm -rf ~exe"), QStringLiteral("<none>")},
    };
    for (const auto &c : cases) {
        RemoteComputerTaskSheet sheet(phoneTask(c.application, c.device), {}, {});
        sheet.show();
        EXPECT_EQ(sheet.width(), 440);
        EXPECT_EQ(sheet.applicationLine(), c.applicationLine);
        EXPECT_EQ(labelText(sheet, "applicationLine"), c.applicationLine);
        EXPECT_EQ(sheet.findChild<QLabel *>(QStringLiteral("applicationLine"))->textFormat(),
                  Qt::PlainText);
        EXPECT_EQ(labelText(sheet, "deviceLine"), c.deviceLine);
        EXPECT_EQ(labelText(sheet, "title"), QStringLiteral("手机请求控制这台电脑"));
        EXPECT_EQ(labelText(sheet, "note"),
                  QStringLiteral("确认只允许本次明确显示的操作。你可以在设置中改成自动操控或完全"
                                 "允许；Linux 系统权限不会被绕过。"));
    }

    // A name longer than the sheet is cut at its end, on the same single line.
    RemoteComputerTaskSheet sheet(phoneTask(QStringLiteral("Very Long Application ").repeated(20)),
                                  {}, {});
    sheet.show();
    const QString shown = labelText(sheet, "applicationLine");
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(sheet.width(), 440);
}

TEST(RemoteComputerTaskSheetTest, OnlyAButtonAnswersAndEachRunsItsOwnAction)
{
    int approvals = 0, rejections = 0;
    RemoteComputerTaskSheet sheet(
            phoneTask(QStringLiteral("Calculator")), [&] { ++approvals; }, [&] { ++rejections; });
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    auto *reject = sheet.findChild<QPushButton *>(QStringLiteral("rejectButton"));
    auto *approve = sheet.findChild<QPushButton *>(QStringLiteral("approveButton"));
    ASSERT_TRUE(reject && approve);
    EXPECT_EQ(reject->text(), QStringLiteral("拒绝"));
    EXPECT_EQ(approve->text(), QStringLiteral("允许这一次"));
    // The refusing button's text is red.
    const QImage image = reject->grab().toImage();
    int red = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            red += pixel.red() > 200 && pixel.green() < 120 && pixel.blue() < 120;
        }
    }
    EXPECT_GT(red, 10);

    // Return, Enter and Space, wherever the focus starts, press nothing.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &sheet, key);
    for (QPushButton *button : {reject, approve}) {
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
        EXPECT_FALSE(button->hasFocus());
    }
    EXPECT_EQ(approvals + rejections, 0);
    EXPECT_EQ(finished.count(), 0);

    // The buttons do not close the sheet themselves.
    QTest::mouseClick(reject, Qt::LeftButton);
    EXPECT_EQ(rejections, 1);
    QTest::mouseClick(approve, Qt::LeftButton);
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(sheet.isVisible());

    // Escape only closes it.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(rejections, 1);
}

TEST(RemoteComputerTaskSheetTest, TheWindowShowsAPendingRequestAndDropsItWhenClosed)
{
    test::ShellHarness harness;
    RootWindow *window = harness.makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    AccountSyncController *account = window->controller()->accountController();
    const auto sheet = [&] {
        return qobject_cast<RemoteComputerTaskSheet *>(window->sheets()->currentDialog());
    };

    // Escape (or the close button): the request is dropped, neither approved nor rejected.
    const DeviceTask first = phoneTask(QStringLiteral("Calculator"));
    account->setPendingComputerTask(first);
    ASSERT_TRUE(test::waitUntil([&] { return sheet() != nullptr; }));
    EXPECT_EQ(sheet()->task(), first);
    EXPECT_TRUE(sheet()->isModal());
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    QTest::keyClick(sheet(), Qt::Key_Escape);
    EXPECT_FALSE(account->pendingComputerTask().has_value());
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_TRUE(account->computerTaskStatus().isEmpty()) << "nothing was reported as rejected";

    // A new request while one is shown replaces the sheet's content.
    account->setPendingComputerTask(phoneTask(QStringLiteral("Notes")));
    ASSERT_TRUE(test::waitUntil([&] { return sheet() != nullptr; }));
    const DeviceTask second = phoneTask(QStringLiteral("Terminal"));
    account->setPendingComputerTask(second);
    ASSERT_TRUE(test::waitUntil([&] { return sheet() && sheet()->task() == second; }));

    // The refuse button runs the controller's rejection, which clears the request and with it
    // the sheet.
    QTest::mouseClick(sheet()->findChild<QPushButton *>(QStringLiteral("rejectButton")),
                      Qt::LeftButton);
    EXPECT_FALSE(account->pendingComputerTask().has_value());
    EXPECT_EQ(sheet(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !account->computerTaskStatus().isEmpty(); }));
    EXPECT_EQ(account->computerTaskStatus(), QStringLiteral("无法更新手机任务状态"))
            << "signed out: the rejection was tried";
}
