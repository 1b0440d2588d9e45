#pragma once

#include "runtime/ModelTurn.h"
#include "storage/WorkspaceEnums.h"
#include "storage/WorkspaceTypes.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

namespace nimbra {

// A pending attachment of the composer: a picture (the controller's own copy) or a document (the
// user's file, with its extracted text).
struct PhotoAttachment {
    QUuid id = codec::newUuid();
    QString path;
    QString filename;
    std::optional<QString> documentText;

    bool isImage() const { return !documentText.has_value(); }
    QUrl url() const { return QUrl::fromLocalFile(path); }
    bool operator==(const PhotoAttachment &) const = default;
};

// What a request's history and document text are made from, so that they can be made again for
// another answer source.
struct ModelHistoryBasis {
    enum class Kind {
        none, // no history, and document text only from the composer's attachments
        sent, // the composer's send: recent messages, or what memory selects
        regenerated, // a reply asked for again: earlier messages with memory on, and the question's
                     // own document text
    };
    Kind kind = Kind::none;
    QList<WorkspaceMessage> earlier; // the conversation's messages before the question
    WorkspaceMessage question;

    bool operator==(const ModelHistoryBasis &) const = default;
};

// Everything needed to run a request, and to run it again after it failed: the conversation the
// answer goes to, the turn, and what the turn's history and document text are made from.
struct FailedModelRequest {
    QUuid conversationID;
    ModelTurn turn;
    // The source the turn's history and document text were made for; none until they are made.
    // Only the local runtime gets text read again from files that stored messages name, so a
    // request that another source answers (a retry after the user changed the source) is made
    // again from `basis` first.
    std::optional<bool> forLocalAnswer;
    ModelHistoryBasis basis;

    bool operator==(const FailedModelRequest &) const = default;
};

// Where a part of the chat shows a message to the user, or takes it away (none): the one error
// line above the composer.
using ErrorReport = std::function<void(const std::optional<QString> &message)>;

} // namespace nimbra
