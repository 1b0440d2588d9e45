// The window's sheets: one at a time in attach order, flags written back when the user closes a
// sheet, the after-close step on every close, and sheets without a view passed over.
#include "app/shell/SheetHost.h"
#include "support/TestSupport.h"

#include <QDialog>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// Three flag-bound sheets over one window; `log` records the write-backs and after-close steps.
class SheetHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(400, 300);
        window.show();
        for (const QString &name : {QStringLiteral("camera"), QStringLiteral("viewless"),
                                    QStringLiteral("phone"), QStringLiteral("settings")}) {
            flags.insert(name, false);
            host->attach({
                    .name = name,
                    .isWanted = [this, name] { return flags.value(name); },
                    .key = [this, name] { return keys.value(name); },
                    .make = name == u"viewless"
                            ? std::function<QDialog *(QWidget *)>()
                            : [](QWidget *parent) -> QDialog * { return new QDialog(parent); },
                    .dismissed =
                            [this, name] {
                                flags[name] = false;
                                log.append(name + QStringLiteral(" dismissed"));
                                host->refresh();
                            },
                    .afterClose = [this, name] { log.append(name + QStringLiteral(" closed")); },
            });
        }
    }

    void set(const QString &name, bool value)
    {
        flags[name] = value;
        host->refresh();
    }

    QWidget window;
    SheetHost *host = new SheetHost(&window);
    QMap<QString, bool> flags;
    QMap<QString, QString> keys;
    QStringList log;
};

} // namespace

TEST_F(SheetHostTest, OneSheetAtATimeAndTheNextInAttachOrderAfterIt)
{
    set(QStringLiteral("settings"), true);
    EXPECT_TRUE(host->currentName().isEmpty()) << "nothing is shown before the window is";

    host->setActive(true);
    ASSERT_EQ(host->currentName(), QStringLiteral("settings"));
    QDialog *settings = host->currentDialog();
    EXPECT_EQ(settings->windowModality(), Qt::WindowModal);
    EXPECT_EQ(settings->parentWidget(), &window);

    // Wanted meanwhile: they wait, even the one attached earlier.
    set(QStringLiteral("phone"), true);
    set(QStringLiteral("camera"), true);
    EXPECT_EQ(host->currentDialog(), settings);

    // The user closes it: the flag is written back, then the first waiting one in attach order.
    settings->reject();
    EXPECT_EQ(
            log,
            (QStringList{QStringLiteral("settings dismissed"), QStringLiteral("settings closed")}));
    EXPECT_FALSE(flags.value(QStringLiteral("settings")));
    EXPECT_EQ(host->currentName(), QStringLiteral("camera"));

    // The flag goes false elsewhere: the host closes it without writing back.
    log.clear();
    set(QStringLiteral("camera"), false);
    EXPECT_EQ(log, QStringList{QStringLiteral("camera closed")});
    EXPECT_EQ(host->currentName(), QStringLiteral("phone"));

    // A new item for the same sheet closes the old one and shows the new one.
    QDialog *before = host->currentDialog();
    keys[QStringLiteral("phone")] = QStringLiteral("second");
    host->refresh();
    EXPECT_EQ(host->currentName(), QStringLiteral("phone"));
    EXPECT_NE(host->currentDialog(), before);
    EXPECT_TRUE(flags.value(QStringLiteral("phone"))) << "a replaced item is not dropped";

    host->currentDialog()->accept();
    EXPECT_TRUE(host->currentName().isEmpty());
}

TEST_F(SheetHostTest, ASheetWithoutAViewKeepsItsFlagAndHoldsNothingUp)
{
    host->setActive(true);
    set(QStringLiteral("viewless"), true);
    EXPECT_TRUE(host->currentName().isEmpty());
    set(QStringLiteral("phone"), true);
    EXPECT_EQ(host->currentName(), QStringLiteral("phone"));
    EXPECT_TRUE(flags.value(QStringLiteral("viewless")));
    EXPECT_TRUE(log.isEmpty());
}
