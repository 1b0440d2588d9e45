#pragma once

#include "storage/WorkspaceEnums.h"
#include "storage/WorkspaceTypes.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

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

// Everything needed to run a request, and to run it again after it failed.
struct FailedModelRequest {
    QUuid conversationID;
    QString message;
    std::optional<QUrl> imageURL;
    AnswerMode mode = AnswerMode::assistant;
    QList<WorkspaceMessage> history;
    bool webSearchEnabled = false;
    bool deepThinkingEnabled = false;
    std::optional<QString> documentContext;

    bool operator==(const FailedModelRequest &) const = default;
};

// Whether the window shows the sidebar beside the chat pane.
enum class ColumnVisibility { all, detailOnly };

} // namespace nimbra
