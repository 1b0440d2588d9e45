/*
 * Builds the form that sends a task to a phone and keeps it in step with the account controller,
 * which holds the form's values. A pick or an edit goes straight to a controller setter. The
 * controller's change signals all lead to refresh(), which rereads the whole state and updates the
 * widgets without writing anything back. send() reads the controller too, not the widgets, and
 * lets a synchronisation run first for the action that opens a conversation. The controller is
 * held weakly, so each handler tests it before use.
 */
#include "account/ui/PhoneTaskCard.h"

#include "account/AccountSyncController.h"
#include "account/ui/AccountSettingsParts.h"
#include "design/ActivityIndicator.h"
#include "design/GlassButton.h"
#include "design/SymbolIcons.h"
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"
#include "platform/Codecs.h"
#include "platform/RawEnum.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// The order matters: row i of the action picker is phoneActions[i], and refreshSymbols() relies on
// that to find the symbol of a row.
constexpr auto phoneActions = allCases<RemotePhoneAction>();

// The answer modes a phone can be switched to, with the value stored for each.
const std::array<std::pair<const char16_t *, const char16_t *>, 4> answerModes = {{
        {u"正常回答", u"assistant"},
        {u"算术与推理", u"reasoning"},
        {u"我们的模型", u"native"},
        {u"手机 Agent", u"agent"},
}};

// A single-line field that keeps Return to itself: in the settings window Return would otherwise
// press "完成" and close the window while the user is typing a task.
class TaskField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    // The base class runs first, so returnPressed is still emitted. It leaves Return and the
    // keypad's Enter unaccepted, and an unaccepted key event travels on to the parent widgets;
    // accepting it afterwards ends it here.
    void keyPressEvent(QKeyEvent *event) override
    {
        QLineEdit::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            event->accept();
    }
};

// Appends a title, a combo box and a stretch to `row` and returns the combo box, still empty. The
// widgets belong to `parent`; the caller has to place the row. The title's object name derives
// from the picker's: "targetPicker" gives "targetPickerLabel".
QComboBox *picker(const QString &title, const QString &objectName, QWidget *parent,
                  QHBoxLayout *row)
{
    auto *label = accountSettings::label(title, objectName + QStringLiteral("Label"), parent,
                                         TextStyle::body, ColorRole::primary);
    label->setWordWrap(false);
    auto *combo = new QComboBox(parent);
    combo->setObjectName(objectName);
    combo->setAccessibleName(title);
    // The phones are filled in and replaced after the card is built, so the width has to follow
    // the items beyond the first showing.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo->setMaximumWidth(360); // device names come from the phone
    label->setBuddy(combo);
    row->addWidget(label);
    row->addWidget(combo);
    row->addStretch(1);
    return combo;
}

} // namespace

PhoneTaskCard::PhoneTaskCard(AccountSyncController &account, AccountSyncAction syncAction,
                             SelectedConversation selectedConversation, QWidget *parent)
    : SettingsCard(QStringLiteral("发送到 iPhone Agent"),
                   QStringLiteral("iphone.and.arrow.forward"), parent),
      m_account(&account),
      m_syncAction(std::move(syncAction)),
      m_selectedConversation(std::move(selectedConversation))
{
    using namespace accountSettings;
    setObjectName(QStringLiteral("phoneTaskCard"));

    auto *targetRow = new QHBoxLayout;
    m_target = picker(QStringLiteral("目标 iPhone"), QStringLiteral("targetPicker"), this,
                      targetRow);
    addRow(targetRow);
    auto *actionRow = new QHBoxLayout;
    m_action = picker(QStringLiteral("操作"), QStringLiteral("actionPicker"), this, actionRow);
    // The raw value stored with each item is what refresh() searches for and what the activated
    // handler turns back into an action. The icons start empty and are filled by refreshSymbols().
    for (RemotePhoneAction action : phoneActions)
        m_action->addItem(QIcon(), displayName(action), toRaw(action));
    addRow(actionRow);

    // The input row the action asks for; hidden for actions without one.
    m_input = new QStackedWidget(this);
    m_input->setObjectName(QStringLiteral("taskInput"));
    m_conversationNote = label(QStringLiteral("将在手机打开当前选中的对话。"),
                               QStringLiteral("conversationNote"), m_input);
    m_modeRow = new QWidget(m_input);
    auto *modeLayout = new QHBoxLayout(m_modeRow);
    modeLayout->setContentsMargins(0, 0, 0, 0);
    m_mode = picker(QStringLiteral("手机回答模式"), QStringLiteral("modePicker"), m_modeRow,
                    modeLayout);
    for (const auto &[title, value] : answerModes)
        m_mode->addItem(QString::fromUtf16(title), QString::fromUtf16(value));
    m_value = new TaskField(m_input);
    m_value->setObjectName(QStringLiteral("taskValueField"));
    m_input->addWidget(m_conversationNote);
    m_input->addWidget(m_modeRow);
    m_input->addWidget(m_value);
    addRow(m_input);

    // The send row.
    auto *sendRow = new QHBoxLayout;
    m_send = new GlassButton(QStringLiteral("发送到手机"), /*prominent*/ true, this);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setSymbol(QStringLiteral("paperplane.fill"));
    // In a dialog an auto-default button can be pressed by Return; sending should take a
    // deliberate click.
    m_send->setAutoDefault(false);
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, this);
    m_spinner->setObjectName(QStringLiteral("sendSpinner"));
    m_spinner->setAccessibleName(QStringLiteral("正在发送"));
    sendRow->addWidget(m_send);
    sendRow->addWidget(m_spinner);
    sendRow->addStretch(1);
    addRow(sendRow);

    m_status = new SymbolTextLabel(QString(), QString(), this);
    m_status->setObjectName(QStringLiteral("taskStatus"));
    m_status->setTextStyle(TextStyle::caption);
    m_status->setColorRole(ColorRole::secondary);
    m_status->setSymbolHeight(SymbolTextLabel::SymbolHeight::ascent);
    m_status->setWordWrap(true);
    addRow(m_status);
    m_taskLine = selectableValue(QStringLiteral("taskLine"), this, TextStyle::caption2,
                                 ColorRole::secondary);
    addRow(m_taskLine);
    addRow(label(QStringLiteral("任务会显示目标、来源和内容，手机确认后执行。不支持任意触控、Shell "
                                "或后台控制其他应用。"),
                 QStringLiteral("taskNote"), this));

    // Writes come from the user's own picks and typing only.
    connect(m_target, &QComboBox::activated, this, [this](int index) {
        // activated is emitted only for a user's choice, unlike currentIndexChanged, so the index
        // that refresh() sets never comes back as a write.
        if (m_account && index >= 0)
            m_account->setSelectedPhoneID(m_target->itemData(index).toUuid());
    });
    connect(m_action, &QComboBox::activated, this, [this](int index) {
        const auto action = fromRaw<RemotePhoneAction>(m_action->itemData(index).toString());
        // A value that matches no action leaves the controller's action as it was.
        if (m_account && action)
            m_account->setRemoteAction(*action);
    });
    connect(m_mode, &QComboBox::activated, this, [this](int index) {
        if (m_account && index >= 0)
            m_account->setRemoteMode(m_mode->itemData(index).toString());
    });
    // textEdited, unlike textChanged, stays silent on setText(), so refresh() can fill the field
    // without echoing the text to the controller.
    connect(m_value, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_account)
            m_account->setRemoteTaskValue(text);
    });
    connect(m_send, &QAbstractButton::clicked, this, &PhoneTaskCard::send);
    connect(&Theme::shared(), &Theme::changed, this, &PhoneTaskCard::refreshSymbols);

    // The loop needs signals of one type, which these share. Each triggers the full refresh(), so
    // a new piece of controller state shown on the card needs its signal added here.
    for (auto signal :
         {&AccountSyncController::devicesChanged, &AccountSyncController::selectedPhoneIDChanged,
          &AccountSyncController::remoteActionChanged,
          &AccountSyncController::remoteTaskValueChanged, &AccountSyncController::remoteModeChanged,
          &AccountSyncController::isWorkingChanged, &AccountSyncController::taskStatusChanged,
          &AccountSyncController::latestPhoneTaskChanged})
        connect(&account, signal, this, &PhoneTaskCard::refresh);
    // Both run once by hand because no signal has announced the initial state; the icons need the
    // action items added above.
    refreshSymbols();
    refresh();
}

void PhoneTaskCard::refreshSymbols()
{
    // The colour is drawn into the icons, so they have to be made again whenever the theme
    // changes.
    const QColor color = Theme::shared().colors().primaryLabel;
    for (int i = 0; i < m_action->count(); ++i)
        m_action->setItemIcon(i, SymbolIcons::icon(symbolName(phoneActions[size_t(i)]), color));
}

QString PhoneTaskCard::taskLine(const DeviceTask &task)
{
    // An id starting with 12345678 gives "任务 12345678 · ", followed by the action as the task
    // stores it, not its display name.
    return QStringLiteral("任务 ") + codec::uuidString(task.id).left(8) + QStringLiteral(" · ")
            + task.action + QStringLiteral(" · ") + QStringLiteral("等待手机确认后才会执行");
}

QString PhoneTaskCard::placeholder(RemotePhoneAction action)
{
    // refresh() also takes an empty result to mean that the action has no text field. A new action
    // that needs typed input must get a text here, or its field is not brought up.
    switch (action) {
    case RemotePhoneAction::send_prompt: return QStringLiteral("要在手机发送的问题");
    case RemotePhoneAction::open_nimbra_url: return QStringLiteral("nimbra:// 链接");
    case RemotePhoneAction::run_shortcut: return QStringLiteral("已安装快捷指令的准确名称");
    default: return {};
    }
}

void PhoneTaskCard::refresh()
{
    if (!m_account)
        return;
    const AccountSyncController &account = *m_account;

    {
        // Targets: the phones that run tasks; no entry stands for "none".
        const QSignalBlocker blocker(m_target);
        const QList<DeviceSummary> phones = account.iPhones();
        // The list counts as unchanged only if the number, order, ids and names all match; a
        // renamed phone with the same id therefore rebuilds it. Otherwise the items stay
        // untouched, as most refreshes have nothing to do with the phones.
        bool same = m_target->count() == phones.size();
        for (qsizetype i = 0; same && i < phones.size(); ++i)
            same = m_target->itemData(int(i)).toUuid() == phones[i].id
                    && m_target->itemText(int(i)) == phones[i].name;
        if (!same) {
            m_target->clear();
            for (const DeviceSummary &phone : phones)
                m_target->addItem(phone.name, phone.id);
        }
        const std::optional<QUuid> &selected = account.selectedPhoneID();
        // With no selection, or a selected phone that is not in the list, the index is -1 and the
        // picker shows no entry. The controller's selection is not changed by this.
        m_target->setCurrentIndex(selected ? m_target->findData(*selected) : -1);
    }
    {
        const QSignalBlocker blocker(m_action);
        m_action->setCurrentIndex(m_action->findData(toRaw(account.remoteAction())));
    }
    {
        const QSignalBlocker blocker(m_mode);
        // A mode that is not among answerModes gives -1 and leaves the picker blank.
        m_mode->setCurrentIndex(m_mode->findData(account.remoteMode()));
    }

    // The page follows the action: run_shortcut has a placeholder and gets the text field, while
    // set_mode has none and gets the mode row. new_chat and start_voice match no branch, so the
    // previous page stays current but hidden.
    const RemotePhoneAction action = account.remoteAction();
    const QString fieldPlaceholder = placeholder(action);
    if (action == RemotePhoneAction::open_conversation)
        m_input->setCurrentWidget(m_conversationNote);
    else if (action == RemotePhoneAction::set_mode)
        m_input->setCurrentWidget(m_modeRow);
    else if (!fieldPlaceholder.isEmpty())
        m_input->setCurrentWidget(m_value);
    // An empty page still takes room: an action without input hides the row.
    m_input->setVisible(action != RemotePhoneAction::new_chat
                        && action != RemotePhoneAction::start_voice);
    m_value->setPlaceholderText(fieldPlaceholder);
    m_value->setAccessibleName(fieldPlaceholder);
    // Typing reaches the controller and can come back here through remoteTaskValueChanged. The
    // texts are equal by then, and skipping setText() keeps the cursor where the user is typing
    // instead of moving it to the end.
    if (m_value->text() != account.remoteTaskValue()) {
        const QSignalBlocker blocker(m_value);
        m_value->setText(account.remoteTaskValue());
    }

    // Disabled while the controller works, so a second click cannot start another send meanwhile.
    m_send->setEnabled(!account.isWorking() && account.selectedPhoneID().has_value());
    m_spinner->setVisible(account.isWorking());

    const std::optional<DeviceTask> &task = account.latestPhoneTask();
    const QString &status = account.taskStatus();
    m_status->setText(status);
    // The clock appears only while the latest task awaits confirmation; any other status, or no
    // task at all, shows the check mark.
    m_status->setSymbol(task && task->status == QLatin1StringView("pending_confirmation")
                                ? QStringLiteral("clock.badge.checkmark")
                                : QStringLiteral("checkmark.circle"));
    m_status->setVisible(!status.isEmpty());
    m_taskLine->setText(task ? taskLine(*task) : QString());
    m_taskLine->setVisible(task.has_value());
}

void PhoneTaskCard::send()
{
    if (!m_account)
        return;
    // Everything the send needs is taken now: the rest runs on the controller, also when the
    // settings window has closed by then.
    const QPointer<AccountSyncController> account = m_account;
    // Asked at the click, so a selection changed during the synchronisation does not alter what is
    // sent.
    const std::optional<QUuid> conversation
            = m_selectedConversation ? m_selectedConversation() : std::nullopt;
    // Captures the weak pointer and the conversation but not `this`, which may be gone when the
    // callback runs.
    const auto queue = [account, conversation] {
        if (account)
            account->queuePhoneTask(conversation);
    };
    // Without a sync action, opening a conversation is queued directly like the other actions.
    if (account->remoteAction() != RemotePhoneAction::open_conversation || !m_syncAction) {
        queue();
        return;
    }
    m_syncAction([account, queue] {
        // A synchronisation that left an account error stops the send.
        if (!account || account->errorMessage())
            return;
        queue();
    });
}

} // namespace nimbra
