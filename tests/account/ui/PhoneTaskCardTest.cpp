// The phone task card: its form bound to the controller, the input the controller refuses, the
// send for "打开对话" after a synchronisation, and a send that outlives the card, over a real
// controller, the stand-in account service and a paired phone.
#include "account/ui/AccountPageFixture.h"

#include "account/ui/AccountErrorLabel.h"
#include "account/ui/PhoneTaskCard.h"
#include "design/GlassButton.h"
#include "design/SymbolTextLabel.h"
#include "platform/Codecs.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountPageFixture;
using test::child;
using test::HubPeer;
using test::shown;
using test::waitUntil;

// Signs in, pairs one phone and builds a settings page with its task card, so a test starts at a
// card that is ready to send. The helpers work the card's widgets rather than the controller,
// which keeps the binding between the two under test. The account, the service harness and the
// held synchronisations come from the base.
class TaskFixture : public AccountPageFixture {
public:
    TaskFixture()
    {
        // The page is made last, so the card under test starts with a phone already paired.
        // Pairing needs the signed-in account, hence the order.
        signIn();
        pairPhone(phone, u"iPhone"_s, test::agentPhone);
        page = makePage();
        card = page->phoneTaskCard();
    }

    // Picks an entry from the keyboard, as a user without a mouse does.
    void choose(const char *pickerName, const QString &text)
    {
        // An unknown text fails here, before a key is sent. These ASSERTs leave only this helper;
        // the calling test goes on with whatever entry the picker then shows.
        auto *picker = child<QComboBox>(*card, pickerName);
        ASSERT_NE(picker->findText(text), -1) << text.toStdString();
        picker->setFocus();
        // Home gives a known starting point whatever was picked before, then Down walks to the
        // entry: the third one takes two presses. The bound on i ends the walk after count()
        // presses, so a picker that ignores keys fails the check below instead of looping for
        // good.
        QTest::keyClick(picker, Qt::Key_Home);
        for (int i = 0; i < picker->count() && picker->currentText() != text; ++i)
            QTest::keyClick(picker, Qt::Key_Down);
        ASSERT_EQ(picker->currentText(), text);
    }

    QLineEdit *field() const { return child<QLineEdit>(*card, "taskValueField"); }
    GlassButton *sendButton() const { return child<GlassButton>(*card, "sendButton"); }
    QString error() const
    {
        // The error line is looked up in the page, not in the card. Its text counts only while the
        // line is visible; a hidden line reads as no error, whatever text it still holds.
        const auto *line = page->findChild<AccountErrorLabel *>(u"errorLine"_s);
        return line->isVisible() ? line->text() : QString();
    }
    // Sends and waits until the controller has dealt with it.
    void send()
    {
        sendButton()->click();
        // The click may return before the exchange with the service is over, so both ends are
        // polled: no synchronisation still held back and no request running. With holdSync set
        // this would time out, which is why the last test clicks the button itself.
        ASSERT_TRUE(waitUntil([&] { return !account.isWorking() && heldSync.isEmpty(); }, 15000));
    }

    // The base is built first, so the harness can already give its address here. Members go in
    // reverse order: the page is destroyed before the phone, and both before the account and the
    // service they use.
    HubPeer phone{harness.hubURL()};
    std::unique_ptr<AccountSyncSettingsPage> page;
    // Borrowed from the page. Whoever resets or replaces the page must set this again, since the
    // helpers dereference it unchecked.
    PhoneTaskCard *card = nullptr;
};

TEST(PhoneTaskCard, EachActionAsksForItsInputAndTheControllerChecksIt)
{
    TaskFixture fixture;
    AccountSyncController &account = fixture.account;
    // "打开对话" takes its conversation from here, not from the form. Without a value that case would
    // be refused.
    fixture.selectedConversation = QUuid::createUuid();

    // One pass through the form: pick the action, fill in its row, send, then compare either the
    // error or the payload. An empty error means the task must go out.
    struct Case {
        QString action;
        const char *input; // the row shown: "", "conversationNote", "modePicker", "field"
        QString placeholder;
        QString typed;
        QString mode; // picked in the mode picker when not empty
        QString error; // empty: sent
        QMap<QString, QString> payload;
    };
    // The payload carries the id as text, so the expected value goes through the same codec.
    const QString conversation = codec::uuidString(*fixture.selectedConversation);
    // The cases share one controller and run in order, so each starts from what the last one left.
    // That is wanted: a refused text stays in the field, and the case after it has to replace that
    // text.
    const std::vector<Case> cases = {
            {u"新建对话"_s, "", {}, {}, {}, {}, {}},
            {u"打开对话"_s,
             "conversationNote",
             {},
             {},
             {},
             {},
             {{u"conversationID"_s, conversation}}},
            {u"切换回答模式"_s,
             "modePicker",
             {},
             {},
             u"手机 Agent"_s,
             {},
             {{u"mode"_s, u"agent"_s}}},
            {u"填写并发送问题"_s,
             "field",
             u"要在手机发送的问题"_s,
             u"   "_s,
             {},
             u"问题应为 1–2000 个字符。"_s,
             {}},
            {u"填写并发送问题"_s,
             "field",
             u"要在手机发送的问题"_s,
             u"  明天下雨吗？ "_s,
             {},
             {},
             {{u"prompt"_s, u"明天下雨吗？"_s}}},
            {u"打开语音对话"_s, "", {}, {}, {}, {}, {}},
            {u"打开 Nimbra 链接"_s,
             "field",
             u"nimbra:// 链接"_s,
             u"https://example.com"_s,
             {},
             u"只能发送 nimbra:// 链接。"_s,
             {}},
            {u"打开 Nimbra 链接"_s,
             "field",
             u"nimbra:// 链接"_s,
             u"NIMBRA://chat/new"_s,
             {},
             {},
             {{u"url"_s, u"NIMBRA://chat/new"_s}}},
            {u"运行指定快捷指令"_s,
             "field",
             u"已安装快捷指令的准确名称"_s,
             u"a/b"_s,
             {},
             u"请输入 1–80 个字符的快捷指令名称。"_s,
             {}},
            {u"运行指定快捷指令"_s,
             "field",
             u"已安装快捷指令的准确名称"_s,
             u"晨间 日程_1.0"_s,
             {},
             {},
             {{u"name"_s, u"晨间 日程_1.0"_s}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action.toStdString() + " / " + c.typed.toStdString());
        fixture.choose("actionPicker", c.action);
        const QString input = QLatin1StringView(c.input);
        // The container around the input rows is hidden as a whole for actions that need no input,
        // such as "新建对话".
        EXPECT_EQ(shown(*fixture.card, "taskInput"), !input.isEmpty());
        if (!input.isEmpty()) {
            // The text row is found by its field's object name; the other entries in the table
            // already are object names.
            const char *page = input == u"field"_s ? "taskValueField" : c.input;
            EXPECT_TRUE(shown(*fixture.card, page)) << page;
        }
        if (input == u"field"_s) {
            EXPECT_EQ(fixture.field()->placeholderText(), c.placeholder);
            EXPECT_EQ(test::accessibleName(fixture.field()), c.placeholder);
            fixture.field()->setFocus();
            // Typing has to replace what a refused case left behind. Without the selection, the
            // question after the refused "   " would start with those three blanks and the next
            // check would fail.
            fixture.field()->selectAll();
            test::type(fixture.field(), c.typed);
            // The controller holds the text exactly as typed. Trimming happens only on sending: "
            // 明天下雨吗？ " is stored with its blanks and arrives in the payload as "明天下雨吗？".
            EXPECT_EQ(account.remoteTaskValue(), c.typed);
        }
        if (!c.mode.isEmpty())
            fixture.choose("modePicker", c.mode);

        // A copy, so that it still holds the earlier task after send() has given the controller a
        // new one.
        const std::optional<DeviceTask> before = account.latestPhoneTask();
        fixture.send();
        EXPECT_EQ(fixture.error(), c.error);
        if (!c.error.isEmpty()) {
            // Refused: nothing sent, the earlier task stays without its status line.
            EXPECT_EQ(account.latestPhoneTask(), before);
            EXPECT_FALSE(shown(*fixture.card, "taskStatus"));
            // The refused text stays for the user to correct; only a sent task empties it.
            EXPECT_EQ(account.remoteTaskValue(), c.typed);
            continue;
        }
        const std::optional<DeviceTask> &task = account.latestPhoneTask();
        ASSERT_TRUE(task.has_value());
        EXPECT_EQ(task->targetDeviceID, fixture.phone.deviceID);
        EXPECT_EQ(task->payload, c.payload);
        // Asked of the paired phone by the task's id, which shows that the task went through the
        // service and is not just a record in the controller.
        EXPECT_EQ(fixture.phone.taskStatus(task->id), u"pending_confirmation"_s);
        EXPECT_EQ(child<SymbolTextLabel>(*fixture.card, "taskStatus")->text(),
                  u"已发送到手机 · 等待手机确认"_s);
        EXPECT_EQ(child<SymbolTextLabel>(*fixture.card, "taskStatus")->symbol(),
                  u"clock.badge.checkmark"_s);
        // The line shortens the id to its first eight characters and shows the action in its wire
        // form, as the controller's task holds it.
        EXPECT_EQ(test::labelText(*fixture.card, "taskLine"),
                  u"任务 "_s + codec::uuidString(task->id).left(8) + u" · "_s + task->action
                          + u" · 等待手机确认后才会执行"_s);
        // The field exists even while its row is hidden, so this holds for actions without text
        // input too.
        EXPECT_TRUE(fixture.field()->text().isEmpty()) << "a sent task empties the input";
    }
}

TEST(PhoneTaskCard, FormValuesLiveInTheControllerAndRedrawsWriteNothing)
{
    TaskFixture fixture;
    AccountSyncController &account = fixture.account;
    auto *target = child<QComboBox>(*fixture.card, "targetPicker");
    const std::pair<const char *, QString> pickers[] = {
            {"targetPicker", u"目标 iPhone"_s},
            {"actionPicker", u"操作"_s},
            {"modePicker", u"手机回答模式"_s},
    };
    for (const auto &[name, title] : pickers) {
        QComboBox *picker = child<QComboBox>(*fixture.card, name);
        EXPECT_EQ(picker->accessibleName(), title);
        EXPECT_EQ(test::accessibleLabel(picker), title);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(picker);
        // Assistive technology reads the value separately from the name: the name is the fixed
        // title, the value has to follow the picked entry.
        EXPECT_EQ(accessible->text(QAccessible::Value), picker->currentText()) << name;
    }
    EXPECT_EQ(test::accessibleName(fixture.sendButton()), u"发送到手机"_s);
    ASSERT_EQ(target->count(), 1);
    EXPECT_EQ(target->currentText(), u"iPhone"_s);

    // The three text inputs share one value.
    fixture.choose("actionPicker", u"填写并发送问题"_s);
    fixture.field()->setFocus();
    test::type(fixture.field(), u"你好"_s);
    // Switching between two text actions changes the placeholder and leaves the text alone.
    fixture.choose("actionPicker", u"运行指定快捷指令"_s);
    EXPECT_EQ(fixture.field()->text(), u"你好"_s);
    EXPECT_EQ(fixture.field()->placeholderText(), u"已安装快捷指令的准确名称"_s);

    // A page opened later shows the same form.
    const auto later = fixture.makePage();
    EXPECT_EQ(later->phoneTaskCard()->findChild<QComboBox *>(u"actionPicker"_s)->currentText(),
              u"运行指定快捷指令"_s);
    EXPECT_EQ(later->phoneTaskCard()->findChild<QLineEdit *>(u"taskValueField"_s)->text(),
              u"你好"_s);

    // No target: no selection shown and no send; redraws meanwhile keep it that way.
    account.setSelectedPhoneID(std::nullopt);
    EXPECT_EQ(target->currentIndex(), -1);
    EXPECT_FALSE(fixture.sendButton()->isEnabled());
    // The spies start after the target was cleared, so that change is not counted.
    QSignalSpy writes(&account, &AccountSyncController::selectedPhoneIDChanged);
    QSignalSpy actionWrites(&account, &AccountSyncController::remoteActionChanged);
    // Any change of the controller redraws the card. Refilling the pickers must not be taken for a
    // choice by the user, or the cleared target and the action would be written back.
    account.setErrorMessage(u"x"_s);
    HubPeer second(fixture.harness.hubURL());
    fixture.pairPhone(second, u"第二台 iPhone"_s, test::agentPhone);
    // refreshDevices itself picks the first phone again: that is the controller's one write.
    EXPECT_LE(writes.size(), 1);
    EXPECT_EQ(actionWrites.size(), 0);
    ASSERT_EQ(target->count(), 2);
    // Entries carry the phone's id as their data. Comparing by id keeps the check independent of
    // the order in which the phones are listed.
    EXPECT_EQ(target->currentIndex(), target->findData(*account.selectedPhoneID()));

    // Picking the other phone writes it.
    fixture.choose("targetPicker", u"第二台 iPhone"_s);
    EXPECT_EQ(account.selectedPhoneID(), second.deviceID);
    EXPECT_TRUE(fixture.sendButton()->isEnabled());
}

TEST(PhoneTaskCard, ReturnInTheFieldStaysInTheField)
{
    TaskFixture fixture;
    // The card in a dialog with a default button, as in the settings window.
    QDialog dialog;
    auto *layout = new QVBoxLayout(&dialog);
    // The dialog now owns a page that the fixture's unique_ptr owns as well. The last line of the
    // test takes it out again; nothing in between may leave the test early, or the page would be
    // deleted twice.
    fixture.page->setParent(&dialog);
    layout->addWidget(fixture.page.get());
    auto *done = new QPushButton(u"完成"_s, &dialog);
    // A QDialog passes an unhandled Return on to its default button, so a field that let the key
    // through would close the dialog and be counted by the spy.
    done->setDefault(true);
    layout->addWidget(done);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    QObject::connect(done, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.show();

    fixture.choose("actionPicker", u"填写并发送问题"_s);
    fixture.field()->setFocus();
    QTest::keyClick(fixture.field(), Qt::Key_Return);
    EXPECT_EQ(accepted.size(), 0);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(fixture.account.latestPhoneTask().has_value()) << "Return sends nothing";
    // The dialog is destroyed before the fixture. Detached here, the page is left to its
    // unique_ptr alone.
    fixture.page->setParent(nullptr);
}

TEST(PhoneTaskCard, OpeningAConversationSyncsFirstAndSendsEvenWhenTheCardIsGone)
{
    TaskFixture fixture;
    AccountSyncController &account = fixture.account;
    fixture.choose("actionPicker", u"打开对话"_s);

    struct Case {
        const char *when;
        std::optional<QUuid> conversation;
        std::optional<QString> errorAfterSync;
        bool closePageFirst;
        QString expectedError; // empty: sent
    };
    const QUuid selected = QUuid::createUuid();
    const std::vector<Case> cases = {
            {"no conversation selected", std::nullopt, std::nullopt, false,
             u"请先选择要在手机打开的对话。"_s},
            {"the sync left an account error", selected, u"账户暂时离线"_s, false,
             u"账户暂时离线"_s},
            {"sent after the settings window closed", selected, std::nullopt, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        // A case that follows one which closed the page gets a new page and card. The action needs
        // no new choice, since the form's values live in the controller.
        if (!fixture.page) {
            fixture.page = fixture.makePage();
            fixture.card = fixture.page->phoneTaskCard();
        }
        account.setErrorMessage(std::nullopt);
        fixture.selectedConversation = c.conversation;
        // Makes the fixture keep the end of the synchronisation in heldSync instead of running it,
        // so the test can act between the tap and the send.
        fixture.holdSync = true;
        const int runs = fixture.syncRuns;
        const std::optional<DeviceTask> before = account.latestPhoneTask();

        fixture.sendButton()->click();
        // The synchronisation starts in every case, even with no conversation selected; the
        // refusal is only looked for after it has ended.
        ASSERT_EQ(fixture.syncRuns, runs + 1);
        ASSERT_EQ(fixture.heldSync.size(), 1);
        // The conversation is the one selected at the tap, whatever is selected by the time the
        // synchronisation ends.
        fixture.selectedConversation = QUuid::createUuid();
        EXPECT_FALSE(account.isWorking()) << "nothing is sent before the sync ends";
        if (c.closePageFirst) {
            // The card is destroyed while the end of the synchronisation is still outstanding.
            // What runs later must therefore not depend on the card, and the task must still go
            // out.
            fixture.page.reset();
            fixture.card = nullptr;
        }
        // Set while the synchronisation is pending, as one that failed would leave it. The send
        // has to stop at this error and keep its text.
        if (c.errorAfterSync)
            account.setErrorMessage(*c.errorAfterSync);
        fixture.holdSync = false;
        // Taken out of the list first and then called, so the list is already empty while the send
        // runs. Holding was switched off just before, so a further synchronisation would not be
        // kept back.
        fixture.heldSync.takeFirst()();
        ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }, 15000));

        EXPECT_EQ(account.errorMessage().value_or(QString()), c.expectedError);
        if (!c.expectedError.isEmpty()) {
            EXPECT_EQ(account.latestPhoneTask(), before);
            continue;
        }
        ASSERT_TRUE(account.latestPhoneTask().has_value());
        EXPECT_NE(account.latestPhoneTask(), before);
        EXPECT_EQ(account.latestPhoneTask()->action, u"open_conversation"_s);
        // The id from the time of the tap, not the random one selected since. Likewise, the case
        // without a conversation is still refused although one is selected by now.
        EXPECT_EQ(account.latestPhoneTask()->payload.value(u"conversationID"_s),
                  codec::uuidString(selected));
    }
}

} // namespace
} // namespace nimbra
