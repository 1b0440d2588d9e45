/*
 * Plain value types that nest into the saved workspace: a state holds conversations, a
 * conversation holds messages, and a message holds its attachments. They are copied and compared
 * member by member, ids and dates included, so two separately created default messages differ.
 * Nothing here enforces limits or checks that the members agree with each other.
 */
#pragma once

#include "platform/Codecs.h"
#include "storage/WorkspaceEnums.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace nimbra {

// One attached file.
struct WorkspaceAttachment {
    QUuid id = codec::newUuid();
    QUrl url;
    QString name;
    bool isImage = false;

    bool operator==(const WorkspaceAttachment &) const = default;
};

// The primary attachment is spread over the imageURL and attachment fields, and further ones sit
// in additionalAttachments; attachments() joins both, so readers need not know the split.
struct WorkspaceMessage {
    enum class Role { user, assistant };

    QUuid id = codec::newUuid();
    Role role = Role::user;
    QString text;
    Date createdAt = codec::now();
    std::optional<QUrl> imageURL; // shown while the application runs; never stored
    std::optional<QUrl> attachmentURL;
    std::optional<QString> attachmentName;
    std::optional<bool> attachmentIsImage;
    std::optional<QList<WorkspaceAttachment>> additionalAttachments;
    std::optional<QString> modelContext;
    std::optional<QStringList> syncedAttachmentNames;

    // Compares the stored fields only. The lists from two attachments() calls on one message with
    // a primary attachment differ, because its id is new each time.
    bool operator==(const WorkspaceMessage &) const = default;

    // The primary attachment (a fresh id on every call) followed by the additional ones.
    QList<WorkspaceAttachment> attachments() const;
};

// Pairs each role with its text form; a new role needs an entry here as well.
template<>
struct RawValues<WorkspaceMessage::Role> {
    static constexpr std::array cases = {
            std::pair{WorkspaceMessage::Role::user, "user"},
            std::pair{WorkspaceMessage::Role::assistant, "assistant"},
    };
};

struct ConversationThread {
    QUuid id = codec::newUuid();
    QString title = defaultTitle();
    Date createdAt = codec::now();
    Date updatedAt = codec::now();
    QList<WorkspaceMessage> messages;

    bool operator==(const ConversationThread &) const = default;

    // Also what suggestedTitle returns for a text without words.
    static QString defaultTitle() { return QStringLiteral("新对话"); }
    // The words of the text joined by single spaces, at most 28 scalars plus "…".
    static QString suggestedTitle(const QString &text);
};

struct WorkspacePreferences {
    AppAppearance appearance = AppAppearance::system;
    bool showTimestamps = false;
    SendKeyBehavior sendKeyBehavior = SendKeyBehavior::returnKey;
    AnswerMode defaultMode = AnswerMode::assistant;
    BrandAccent accent = BrandAccent::teal;
    QString responseLanguageCode = QStringLiteral("system");
    std::optional<QString> agentWorkspacePath;

    bool operator==(const WorkspacePreferences &) const = default;

    static const WorkspacePreferences &defaults();
};

struct WorkspaceState {
    qint64 version = 1;
    QList<ConversationThread> conversations;
    // Null until assigned; nothing in this type ties it to an entry of `conversations`.
    QUuid selectedConversationID;
    bool memoryEnabled = false;
    QString customMemory;
    WorkspacePreferences preferences;

    bool operator==(const WorkspaceState &) const = default;
};

} // namespace nimbra
