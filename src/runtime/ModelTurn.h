#pragma once

#include "storage/WorkspaceEnums.h"
#include "storage/WorkspaceTypes.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace nimbra {

// What one turn asks of a model, whichever source answers it.
struct ModelTurn {
    // The user's request (with the voice call's suffix during a call), without the skill's wrapper,
    // which only the local runtime gets.
    QString message;
    std::optional<QUrl> imageURL; // a picture to read, or the input of an image edit
    AnswerMode mode = AnswerMode::assistant;
    QList<WorkspaceMessage> history; // the earlier messages given as context, oldest first
    bool webSearchEnabled = false;
    bool deepThinkingEnabled = false;
    std::optional<QString> documentContext; // the text of the attached documents

    bool operator==(const ModelTurn &) const = default;
};

} // namespace nimbra
