/*
 * Writes the workspace types as JSON and reads them back. The writeJson overloads nest from state
 * to conversation to message to attachment, and the read functions mirror them.
 * decodeWorkspaceState does not use the plain nested route: it first reads the outer object and
 * notes where each conversation lies, then decodes the conversations in parallel and joins them in
 * document order. Those notes are views into the input buffer, so the buffer must stay in place
 * until the last conversation is decoded. Limits, version and selection are not checked here but
 * in WorkspacePersistenceStore.
 */
#include "storage/WorkspaceJson.h"

#include "platform/Parallel.h"

#include <QThread>

#include <algorithm>
#include <vector>

namespace nimbra {

using namespace json;

namespace {

// Writes the value alone; the caller must have written the key just before.
void writeUuid(JsonWriter &writer, const QUuid &uuid)
{
    writer.value(codec::uuidString(uuid));
}

void writeUrl(JsonWriter &writer, const QUrl &url)
{
    writer.value(codec::fileUrlString(url));
}

} // namespace

// The statements stand in alphabetical order of their keys, which gives the sorted output. A new
// field belongs at its sorted place, here and in the other overloads.
void writeJson(JsonWriter &writer, const WorkspaceAttachment &attachment)
{
    writer.beginObject();
    writer.key("id");
    writeUuid(writer, attachment.id);
    writer.key("isImage").value(attachment.isImage);
    writer.key("name").value(attachment.name);
    writer.key("url");
    writeUrl(writer, attachment.url);
    writer.endObject();
}

void writeJson(JsonWriter &writer, const WorkspaceMessage &message)
{
    writer.beginObject();
    // An absent list leaves the key out, while a list that is present but empty is written as [].
    // The two states thus stay distinct in the file.
    if (message.additionalAttachments) {
        writer.key("additionalAttachments").beginArray();
        for (const auto &attachment : *message.additionalAttachments)
            writeJson(writer, attachment);
        writer.endArray();
    }
    if (message.attachmentIsImage)
        writer.key("attachmentIsImage").value(*message.attachmentIsImage);
    if (message.attachmentName)
        writer.key("attachmentName").value(*message.attachmentName);
    if (message.attachmentURL) {
        writer.key("attachmentURL");
        writeUrl(writer, *message.attachmentURL);
    }
    writer.key("createdAt").value(message.createdAt);
    writer.key("id");
    writeUuid(writer, message.id);
    if (message.modelContext)
        writer.key("modelContext").value(*message.modelContext);
    writer.key("role").value(toRaw(message.role));
    if (message.syncedAttachmentNames) {
        writer.key("syncedAttachmentNames").beginArray();
        for (const auto &name : *message.syncedAttachmentNames)
            writer.value(name);
        writer.endArray();
    }
    writer.key("text").value(message.text);
    writer.endObject();
}

void writeJson(JsonWriter &writer, const ConversationThread &conversation)
{
    writer.beginObject();
    writer.key("createdAt").value(conversation.createdAt);
    writer.key("id");
    writeUuid(writer, conversation.id);
    writer.key("messages").beginArray();
    for (const auto &message : conversation.messages)
        writeJson(writer, message);
    writer.endArray();
    writer.key("title").value(conversation.title);
    writer.key("updatedAt").value(conversation.updatedAt);
    writer.endObject();
}

void writeJson(JsonWriter &writer, const WorkspacePreferences &preferences)
{
    writer.beginObject();
    writer.key("accent").value(toRaw(preferences.accent));
    // The one optional key of this object. responseLanguageCode is always written, although the
    // reader also accepts a file without it.
    if (preferences.agentWorkspacePath)
        writer.key("agentWorkspacePath").value(*preferences.agentWorkspacePath);
    writer.key("appearance").value(toRaw(preferences.appearance));
    writer.key("defaultMode").value(toRaw(preferences.defaultMode));
    writer.key("responseLanguageCode").value(preferences.responseLanguageCode);
    writer.key("sendKeyBehavior").value(toRaw(preferences.sendKeyBehavior));
    writer.key("showTimestamps").value(preferences.showTimestamps);
    writer.endObject();
}

void writeJson(JsonWriter &writer, const WorkspaceState &state)
{
    writer.beginObject();
    writer.key("conversations").beginArray();
    for (const auto &conversation : state.conversations)
        writeJson(writer, conversation);
    writer.endArray();
    writer.key("customMemory").value(state.customMemory);
    writer.key("memoryEnabled").value(state.memoryEnabled);
    writer.key("preferences");
    writeJson(writer, state.preferences);
    writer.key("selectedConversationID");
    writeUuid(writer, state.selectedConversationID);
    writer.key("version").value(state.version);
    writer.endObject();
}

WorkspaceAttachment readWorkspaceAttachment(Value &value)
{
    // The values set here are placeholders: all four fields are required, so a successful read
    // replaces each of them.
    WorkspaceAttachment attachment{.id = {}, .url = {}, .name = {}, .isImage = false};
    readObject(value, "attachment", required("id", attachment.id), required("url", attachment.url),
               required("name", attachment.name), required("isImage", attachment.isImage));
    return attachment;
}

WorkspaceMessage readWorkspaceMessage(Value &value)
{
    WorkspaceMessage message{
            .id = {}, .role = WorkspaceMessage::Role::user, .text = {}, .createdAt = 0};
    // A null optional reads as absent.
    readObject(value, "message", required("id", message.id), required("role", message.role),
               required("text", message.text), required("createdAt", message.createdAt),
               optional("attachmentURL", message.attachmentURL),
               optional("attachmentName", message.attachmentName),
               optional("attachmentIsImage", message.attachmentIsImage),
               optional("additionalAttachments", message.additionalAttachments,
                        listOf(readWorkspaceAttachment)),
               optional("modelContext", message.modelContext),
               optional("syncedAttachmentNames", message.syncedAttachmentNames));
    return message;
}

ConversationThread readConversationThread(Value &value)
{
    ConversationThread conversation{
            .id = {}, .title = {}, .createdAt = 0, .updatedAt = 0, .messages = {}};
    readObject(value, "conversation", required("id", conversation.id),
               required("title", conversation.title), required("createdAt", conversation.createdAt),
               required("updatedAt", conversation.updatedAt),
               required("messages", conversation.messages, listOf(readWorkspaceMessage)));
    return conversation;
}

WorkspacePreferences readWorkspacePreferences(Value &value)
{
    // Starts from the default member values, because an optional key that is absent leaves its
    // field as it is.
    WorkspacePreferences preferences;
    // Absent or null: "system" for the language, no agent workspace.
    readObject(value, "preferences", required("appearance", preferences.appearance),
               required("showTimestamps", preferences.showTimestamps),
               required("sendKeyBehavior", preferences.sendKeyBehavior),
               required("defaultMode", preferences.defaultMode),
               required("accent", preferences.accent),
               optional("responseLanguageCode", preferences.responseLanguageCode),
               optional("agentWorkspacePath", preferences.agentWorkspacePath));
    return preferences;
}

namespace {

// Reads a workspace object; `readConversations` reads the value of each "conversations" key.
template<typename ReadConversations>
WorkspaceState readWorkspaceStateWith(Value &value, ReadConversations &&readConversations)
{
    WorkspaceState state;
    // The version is only read, not judged; the store compares it with 1 after decoding. Likewise
    // the selected ID may name no conversation until normalized has run.
    readObject(value, "workspace", required("version", state.version),
               required("conversations", [&](Value &field) { readConversations(field, state); }),
               required("selectedConversationID", state.selectedConversationID),
               required("memoryEnabled", state.memoryEnabled),
               required("customMemory", state.customMemory),
               required("preferences", state.preferences, readWorkspacePreferences));
    return state;
}

// Where each conversation's text starts and ends in the document, in document order. A key that
// occurs twice counts with its last value, but every conversation of both must be readable.
struct ConversationTexts {
    // Views into the document's bytes, not copies: they are valid only as long as that buffer is
    // neither freed nor moved.
    std::vector<std::string_view> texts;
    size_t kept = 0; // the last "conversations" value starts here
};

} // namespace

WorkspaceState readWorkspaceState(Value &value)
{
    return readWorkspaceStateWith(value, [](Value &field, WorkspaceState &state) {
        // Runs once for each "conversations" key, so clearing first makes the last one win.
        state.conversations.clear();
        field.forEachItem("conversations", [&](Value &item) {
            state.conversations.append(readConversationThread(item));
        });
    });
}

tl::expected<WorkspaceState, DecodingError> decodeWorkspaceState(QByteArrayView bytes,
                                                                 qsizetype paddedCapacity,
                                                                 int threads)
{
    // The conversations hold nearly all of the bytes. The document is read in two steps: first
    // everything but the conversations, noting where each conversation's text lies; then each
    // conversation as a document of its own, on several threads for a large file. The second
    // step checks what the first passed over, so together they check every byte once, and the
    // verdict is the same whatever the number of threads: the first failure in document order.
    QByteArray padded;
    // Without enough readable bytes behind the document, it is copied and followed by spaces. The
    // default capacity of 0 always leads here. bytes then points into the copy but keeps its old
    // length, so the padding does not count as content. The copy is declared outside this block
    // because the conversation texts point into it.
    if (paddedCapacity < bytes.size() + json::readAheadPadding) {
        padded.reserve(bytes.size() + json::readAheadPadding);
        padded.append(bytes.data(), bytes.size()).append(json::readAheadPadding, ' ');
        bytes = QByteArrayView(padded.constData(), bytes.size());
        paddedCapacity = padded.size();
    }
    // End of the readable memory, padding included. A conversation's text ends no later than the
    // document, so at least readAheadPadding bytes follow it and it can be parsed in place.
    const char *const end = bytes.data() + paddedCapacity;

    ConversationTexts conversations;
    std::optional<WorkspaceState> outer;
    {
        // Its buffers (the size of the file) are given back before the conversations are read.
        json::DocumentReader reader;
        auto done = reader.read(
                bytes,
                [&](Value &root) {
                    outer = readWorkspaceStateWith(root, [&](Value &field, WorkspaceState &) {
                        // Set anew at each "conversations" key to the number of texts noted so
                        // far, so it ends as the index of the first text under the last key.
                        conversations.kept = conversations.texts.size();
                        field.forEachItem("conversations", [&](Value &item) {
                            conversations.texts.push_back(item.objectText("conversation"));
                        });
                    });
                },
                paddedCapacity);
        if (!done)
            return tl::unexpected(done.error());
    }
    WorkspaceState state = std::move(*outer);
    const std::vector<std::string_view> &texts = conversations.texts;
    if (threads <= 0)
        threads = bytes.size() >= (4 << 20) ? QThread::idealThreadCount() : 1;
    // Never more parts than conversations, and never fewer than one: 8 threads with 3
    // conversations give 3 parts, and an empty list gives one part with nothing to do.
    const qsizetype parts
            = std::max<qsizetype>(1, std::min<qsizetype>(threads, qsizetype(texts.size())));

    // Contiguous runs of about equal size, one per thread.
    std::vector<size_t> bounds(size_t(parts) + 1, texts.size());
    // Part p covers the texts from bounds[p] up to but not including bounds[p + 1]. The last bound
    // stays at texts.size(), so the runs cover every text once.
    bounds[0] = 0;
    const auto offset = [&](size_t i) { return qsizetype(texts[i].data() - bytes.data()); };
    if (!texts.empty()) {
        const qsizetype first = offset(0);
        const qsizetype total = offset(texts.size() - 1) + qsizetype(texts.back().size()) - first;
        size_t i = 0;
        for (qsizetype part = 1; part < parts; ++part) {
            // Cuts by bytes, not by count, and moves each cut to the next start of a conversation.
            // With texts at offsets 100, 250, 600 and 850, the last 50 bytes long, total is 800.
            // Four parts then cut at 300, 500 and 700, so bounds becomes 0, 2, 2, 3, 4. Part 1 is
            // empty, which the loop below allows.
            const qsizetype from = first + total * part / parts;
            while (i < texts.size() && offset(i) < from)
                ++i;
            bounds[size_t(part)] = i;
        }
    }

    // Sized before the threads start. Each part writes only its own slot here and in failures, so
    // no lock is needed as long as neither vector is resized.
    std::vector<QList<ConversationThread>> read(static_cast<size_t>(parts));
    // Each part stops at its first failure; the parts are in document order.
    std::vector<std::optional<DecodingError>> failures(static_cast<size_t>(parts));
    parallelFor(parts, [&](qsizetype part) {
        // One reader per part, reused for all its conversations and not shared between threads.
        json::DocumentReader reader;
        QList<ConversationThread> &list = read[size_t(part)];
        list.reserve(qsizetype(bounds[size_t(part) + 1] - bounds[size_t(part)]));
        for (size_t i = bounds[size_t(part)]; i < bounds[size_t(part) + 1]; ++i) {
            const std::string_view text = texts[i];
            auto done = reader.read(
                    QByteArrayView(text.data(), qsizetype(text.size())),
                    [&](Value &root) { list.append(readConversationThread(root)); },
                    end - text.data());
            if (!done) {
                failures[size_t(part)] = done.error();
                return;
            }
        }
    });
    // Scans by part number, not by the time of failure: an error in part 0 is reported even if
    // part 2 failed sooner. This keeps the result independent of scheduling.
    for (const auto &failure : failures) {
        if (failure)
            return tl::unexpected(*failure);
    }

    state.conversations.reserve(qsizetype(texts.size() - conversations.kept));
    // Without failures, the lists joined in order match texts one to one, so index is the position
    // in texts. If the key occurs twice, with 3 and then 2 conversations, kept is 3: indexes 0 to
    // 2 are dropped, and 3 and 4 are appended.
    size_t index = 0;
    for (QList<ConversationThread> &list : read) {
        for (ConversationThread &conversation : list) {
            if (index++ >= conversations.kept)
                state.conversations.append(std::move(conversation));
        }
        // Frees each list once it has been emptied, not all of them at the end.
        list = {};
    }
    return state;
}

tl::expected<ConversationThread, DecodingError> decodeConversationThread(QByteArrayView bytes)
{
    return decode<ConversationThread>(bytes,
                                      [](Value &root) { return readConversationThread(root); });
}

} // namespace nimbra
