#pragma once

#include "chat/ChatTypes.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace nimbra {

// What a turn's history is chosen from besides its basis: the memory settings and the other
// conversations, as they were when the turn started.
struct MemorySnapshot {
    bool enabled = false;
    QString customMemory;
    QList<ConversationThread> conversations;
    QUuid selectedConversationID; // its messages come from the basis instead
};

// The text of a document that a stored message names without holding its text; none when it
// cannot be read. A large PDF or a workbook read through Python takes long, so it is only ever
// called in a job.
using StoredDocumentReader = std::function<std::optional<QString>(const QString &path)>;

// The request with its history and document text made for the source that answers it, unless
// they already are. Only the local runtime gets text read again from the files stored messages
// name: a file named by an imported backup must never travel to a cloud service.
FailedModelRequest madeForSource(FailedModelRequest request, bool localAnswer,
                                 const MemorySnapshot &memory,
                                 const StoredDocumentReader &readDocument);

} // namespace nimbra
