/*
 * Builds the two dialogs that answer a rename or a delete request held by the conversation list.
 * Neither keeps an ID of its own: the ID is read from the list at the moment the user confirms,
 * and the action runs before the dialog finishes, because finishing clears the request. Both
 * delete themselves on closing, so a holder needs a guarded pointer.
 */
#include "sidebar/ui/SidebarDialogs.h"

#include "chat/ConversationListModel.h"
#include "design/SheetWindow.h"
#include "design/TextStyle.h"
#include "sidebar/SidebarTexts.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

RenameConversationDialog::RenameConversationDialog(ConversationListModel &conversations,
                                                   QWidget *parent)
    : QDialog(parent, sheetWindowFlags), m_conversations(conversations)
{
    setObjectName(QStringLiteral("renameDialog"));
    setWindowTitle(sidebarText::renameTitle);
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(10);
    auto *title = new QLabel(sidebarText::renameTitle, this);
    title->setFont(textStyle::font(TextStyle::headline));
    layout->addWidget(title);
    auto *message = new QLabel(sidebarText::renameMessage, this);
    message->setFont(textStyle::font(TextStyle::callout));
    layout->addWidget(message);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("renameField"));
    m_field->setPlaceholderText(sidebarText::renamePlaceholder);
    m_field->setAccessibleName(sidebarText::renamePlaceholder);
    m_field->setText(conversations.renameDraft());
    // The old name starts selected, so typing replaces it.
    m_field->selectAll();
    m_field->setMinimumWidth(260);
    layout->addWidget(m_field);
    // textEdited reports the user's typing but not setText(), so a draft written into the field by
    // the handler below is not sent back to the list.
    connect(m_field, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_conversations.setRenameDraft(text); });
    connect(&conversations, &ConversationListModel::renameDraftChanged, this, [this] {
        // Typing comes back here as a draft change. Setting the same text again would move the
        // cursor to the end, so a letter typed mid-name would throw the user out of place.
        if (m_field->text() != m_conversations.renameDraft())
            m_field->setText(m_conversations.renameDraft());
    });

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("renameCancelButton"));
    QPushButton *save = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
    save->setObjectName(QStringLiteral("renameSaveButton"));
    save->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // With no request left the rename is skipped and the dialog still closes. accept() has to
        // come last, since it leads to the finished handler that empties the ID.
        if (const auto id = m_conversations.renamingConversationID())
            m_conversations.renameConversation(*id, m_conversations.renameDraft());
        accept();
    });
    // finished follows both accept() and reject(), so saving, cancelling and Escape all end the
    // request here.
    connect(this, &QDialog::finished, this,
            [this] { m_conversations.setRenamingConversationID(std::nullopt); });
}

QString deletingTitle(const ConversationListModel &conversations)
{
    const auto &id = conversations.deletingConversationID();
    if (!id)
        return sidebarText::unknownConversationTitle;
    // A negative row means that the list no longer holds the conversation, for instance because it
    // was removed while the box was open.
    const int row = conversations.rowOf(*id);
    return row < 0 ? sidebarText::unknownConversationTitle
                   : conversations.conversations().at(row).title;
}

// Returns the box unopened and owned by `parent`. The handlers keep a reference to
// `conversations`, which must outlive the box.
QMessageBox *makeDeleteConfirmation(ConversationListModel &conversations, QWidget *parent)
{
    auto *box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The title is the user's text; with automatic detection, one that contains markup could be
    // rendered instead of shown as typed.
    box->setTextFormat(Qt::PlainText);
    const QString title = sidebarText::deleteConfirmationTitle(deletingTitle(conversations));
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(sidebarText::deleteMessage);
    QPushButton *remove = box->addButton(QStringLiteral("删除"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("deleteConfirmButton"));
    QPushButton *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("deleteCancelButton"));
    // Enter and Escape both land on cancelling, so deleting takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Told before the box closes, while the request still names the conversation.
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [&conversations, remove](QAbstractButton *clicked) {
                         // buttonClicked reports the cancel button too, hence the comparison.
                         if (clicked != remove)
                             return;
                         if (const auto id = conversations.deletingConversationID())
                             conversations.deleteConversation(*id);
                     });
    QObject::connect(box, &QDialog::finished, box,
                     [&conversations] { conversations.setDeletingConversationID(std::nullopt); });
    return box;
}

} // namespace nimbra
