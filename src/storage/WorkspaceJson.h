#pragma once

#include "platform/Errors.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "storage/WorkspaceTypes.h"

#include <QByteArray>

#include <tl/expected.hpp>

namespace nimbra {

// The one JSON form of the workspace types: keys are the field names (written sorted), UUIDs upper
// case, dates as seconds since 2001, file URLs as absolute strings, absent optionals left out and
// `imageURL` never written or read. One bad value makes the whole document unreadable.

void writeJson(json::JsonWriter &writer, const WorkspaceAttachment &attachment);
void writeJson(json::JsonWriter &writer, const WorkspaceMessage &message);
void writeJson(json::JsonWriter &writer, const ConversationThread &conversation);
void writeJson(json::JsonWriter &writer, const WorkspacePreferences &preferences);
void writeJson(json::JsonWriter &writer, const WorkspaceState &state);

template<typename T>
QByteArray encodeJson(const T &value, qsizetype reserve = 0)
{
    json::JsonWriter writer(reserve);
    writeJson(writer, value);
    return writer.take();
}

WorkspaceAttachment readWorkspaceAttachment(json::Value &value);
WorkspaceMessage readWorkspaceMessage(json::Value &value);
ConversationThread readConversationThread(json::Value &value);
WorkspacePreferences readWorkspacePreferences(json::Value &value);
WorkspaceState readWorkspaceState(json::Value &value);

// `paddedCapacity`: see json::readDocument. `threads`: how many threads read the conversations (0:
// one per core from 4 MiB on, else one). The result never depends on it.
tl::expected<WorkspaceState, DecodingError> decodeWorkspaceState(QByteArrayView bytes,
                                                                 qsizetype paddedCapacity = 0,
                                                                 int threads = 0);
tl::expected<ConversationThread, DecodingError> decodeConversationThread(QByteArrayView bytes);

} // namespace nimbra
