#pragma once

#include "platform/Codecs.h"
#include "storage/WorkspaceTypes.h"

#include <QString>
#include <QStringList>

#include <tl/expected.hpp>

#include <optional>

namespace nimbra {

enum class ConversationBackupError { invalidMarkdown, payloadTooLarge };

// The text shown to the user for the error.
QString errorDescription(ConversationBackupError error);

// A conversation as a Markdown document people can read, with the whole conversation embedded as
// base64 JSON in one HTML comment line so that it reads back without loss.
class ConversationExporter {
public:
    ConversationExporter() = delete;

    static constexpr auto backupMarker = "<!-- nimbra-backup-v1:";
    static constexpr qint64 maximumEmbeddedPayloadBytes = 16777216;

    static QString markdown(const ConversationThread &conversation);
    // Reads the first payload line that closes a document's head; a document without one is read
    // from its readable sections.
    static tl::expected<ConversationThread, ConversationBackupError> conversation(
            const QString &text);
    // A file name proposed from a title (which may come from a paired device): letters, marks,
    // digits, '-' and '_' only, runs of anything else as one '-', at most
    // maximumFilenameStemScalars before ".md", "Nimbra-对话" when nothing is left.
    static QString safeFilename(const QString &title);
    // Short enough that the name stays under the 255 bytes a file name may take, even in
    // four-byte scalars.
    static constexpr qsizetype maximumFilenameStemScalars = 60;

private:
    struct LegacyHeader {
        WorkspaceMessage::Role role;
        Date createdAt;
        qsizetype bodyStart;
    };

    // The base64 text may be twice the decoded limit, which covers its 4/3 growth.
    static constexpr qint64 maximumPayloadTextBytes = 2 * maximumEmbeddedPayloadBytes;

    static QString timestamp(Date date);
    // A view into `text`.
    static std::optional<QStringView> embeddedPayload(const QString &text);
    static tl::expected<ConversationThread, ConversationBackupError> legacyConversation(
            const QString &text);
    static std::optional<LegacyHeader> legacyHeader(qsizetype index, const QStringList &lines);
    static std::optional<WorkspaceMessage::Role> role(const QString &line);
};

} // namespace nimbra
