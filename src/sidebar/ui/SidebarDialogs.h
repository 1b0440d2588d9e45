#pragma once

#include <QDialog>

class QLineEdit;
class QMessageBox;

namespace nimbra {

class ConversationListModel;

// The rename dialog: "重命名对话", a field bound both ways to the list's rename draft, "取消" and
// "保存". "保存" renames the conversation the list names as being renamed (the list trims, cuts to
// 80 scalars and refuses an empty name); however the dialog closes, the request ends.
class RenameConversationDialog : public QDialog {
    Q_OBJECT
public:
    RenameConversationDialog(ConversationListModel &conversations, QWidget *parent);

    QLineEdit *field() const { return m_field; }

private:
    ConversationListModel &m_conversations;
    QLineEdit *m_field;
};

// The delete confirmation: "删除“<title>”？" and "此操作无法撤销。", then "删除" and "取消". "删除"
// deletes the conversation the list names as awaiting deletion; however it closes, the request
// ends.
QMessageBox *makeDeleteConfirmation(ConversationListModel &conversations, QWidget *parent);

// The title the confirmation names: the conversation's, or "这段对话" when it is not there.
QString deletingTitle(const ConversationListModel &conversations);

} // namespace nimbra
