#include "storage/WorkspaceJson.h"

namespace nimbra {

using namespace json;

namespace {

template<typename E>
E readEnum(Element element, std::string_view what)
{
    const auto value = fromRaw<E>(asString(element, what));
    if (!value)
        fail(QString::fromLatin1(what.data(), qsizetype(what.size()))
             + QStringLiteral(": unknown value"));
    return *value;
}

void writeUuid(JsonWriter &writer, const QUuid &uuid)
{
    writer.value(codec::uuidString(uuid));
}

void writeUrl(JsonWriter &writer, const QUrl &url)
{
    writer.value(codec::fileUrlString(url));
}

} // namespace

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

WorkspaceAttachment readWorkspaceAttachment(Element element)
{
    const Object object = asObject(element, "attachment");
    return WorkspaceAttachment{
            .id = asUuid(requiredField(object, "id"), "id"),
            .url = asUrl(requiredField(object, "url"), "url"),
            .name = asString(requiredField(object, "name"), "name"),
            .isImage = asBool(requiredField(object, "isImage"), "isImage"),
    };
}

WorkspaceMessage readWorkspaceMessage(Element element)
{
    const Object object = asObject(element, "message");
    WorkspaceMessage message{
            .id = asUuid(requiredField(object, "id"), "id"),
            .role = readEnum<WorkspaceMessage::Role>(requiredField(object, "role"), "role"),
            .text = asString(requiredField(object, "text"), "text"),
            .createdAt = asDouble(requiredField(object, "createdAt"), "createdAt"),
    };
    if (auto value = optionalField(object, "attachmentURL"))
        message.attachmentURL = asUrl(*value, "attachmentURL");
    if (auto value = optionalField(object, "attachmentName"))
        message.attachmentName = asString(*value, "attachmentName");
    if (auto value = optionalField(object, "attachmentIsImage"))
        message.attachmentIsImage = asBool(*value, "attachmentIsImage");
    if (auto value = optionalField(object, "additionalAttachments")) {
        QList<WorkspaceAttachment> attachments;
        for (Element item : asArray(*value, "additionalAttachments"))
            attachments.append(readWorkspaceAttachment(item));
        message.additionalAttachments = std::move(attachments);
    }
    if (auto value = optionalField(object, "modelContext"))
        message.modelContext = asString(*value, "modelContext");
    if (auto value = optionalField(object, "syncedAttachmentNames"))
        message.syncedAttachmentNames = asStringList(*value, "syncedAttachmentNames");
    return message;
}

ConversationThread readConversationThread(Element element)
{
    const Object object = asObject(element, "conversation");
    ConversationThread conversation{
            .id = asUuid(requiredField(object, "id"), "id"),
            .title = asString(requiredField(object, "title"), "title"),
            .createdAt = asDouble(requiredField(object, "createdAt"), "createdAt"),
            .updatedAt = asDouble(requiredField(object, "updatedAt"), "updatedAt"),
            .messages = {},
    };
    const Array messages = asArray(requiredField(object, "messages"), "messages");
    conversation.messages.reserve(qsizetype(messages.size()));
    for (Element item : messages)
        conversation.messages.append(readWorkspaceMessage(item));
    return conversation;
}

WorkspacePreferences readWorkspacePreferences(Element element)
{
    const Object object = asObject(element, "preferences");
    WorkspacePreferences preferences{
            .appearance
            = readEnum<AppAppearance>(requiredField(object, "appearance"), "appearance"),
            .showTimestamps = asBool(requiredField(object, "showTimestamps"), "showTimestamps"),
            .sendKeyBehavior = readEnum<SendKeyBehavior>(requiredField(object, "sendKeyBehavior"),
                                                         "sendKeyBehavior"),
            .defaultMode
            = readEnum<AnswerMode>(requiredField(object, "defaultMode"), "defaultMode"),
            .accent = readEnum<BrandAccent>(requiredField(object, "accent"), "accent"),
            .responseLanguageCode = QStringLiteral("system"),
            .agentWorkspacePath = std::nullopt,
    };
    if (auto value = optionalField(object, "responseLanguageCode"))
        preferences.responseLanguageCode = asString(*value, "responseLanguageCode");
    if (auto value = optionalField(object, "agentWorkspacePath"))
        preferences.agentWorkspacePath = asString(*value, "agentWorkspacePath");
    return preferences;
}

WorkspaceState readWorkspaceState(Element element)
{
    const Object object = asObject(element, "workspace");
    WorkspaceState state{
            .version = asInt64(requiredField(object, "version"), "version"),
            .conversations = {},
            .selectedConversationID
            = asUuid(requiredField(object, "selectedConversationID"), "selectedConversationID"),
            .memoryEnabled = asBool(requiredField(object, "memoryEnabled"), "memoryEnabled"),
            .customMemory = asString(requiredField(object, "customMemory"), "customMemory"),
            .preferences = readWorkspacePreferences(requiredField(object, "preferences")),
    };
    const Array conversations = asArray(requiredField(object, "conversations"), "conversations");
    state.conversations.reserve(qsizetype(conversations.size()));
    for (Element item : conversations)
        state.conversations.append(readConversationThread(item));
    return state;
}

tl::expected<WorkspaceState, DecodingError> decodeWorkspaceState(QByteArrayView bytes)
{
    return decode<WorkspaceState>(bytes, [](Element root) { return readWorkspaceState(root); });
}

tl::expected<ConversationThread, DecodingError> decodeConversationThread(QByteArrayView bytes)
{
    return decode<ConversationThread>(bytes,
                                      [](Element root) { return readConversationThread(root); });
}

} // namespace nimbra
