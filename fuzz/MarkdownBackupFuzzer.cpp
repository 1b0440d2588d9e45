// Markdown backups: whatever the text, a conversation read from it writes and reads back unchanged;
// and a conversation made from the input (its title and texts anything at all) reads back as
// itself, whatever its title or texts plant in the document.
#include "support/FuzzSupport.h"

#include "storage/ConversationExporter.h"

using namespace nimbra;

namespace {

void checkRoundTrip(const ConversationThread &conversation)
{
    const QString document = ConversationExporter::markdown(conversation);
    const auto back = ConversationExporter::conversation(document);
    FUZZ_CHECK(back,
               QStringLiteral("a written backup does not read: ")
                       + fuzz::excerpt(conversation.title));
    FUZZ_CHECK(*back == conversation,
               QStringLiteral("the backup read back as another conversation: ")
                       + fuzz::excerpt(conversation.title));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const quint8 mode = input.byte();
    if (mode % 2 == 0) {
        // The input is a document.
        const QString document = fuzz::text(input.rest());
        if (const auto read = ConversationExporter::conversation(document))
            checkRoundTrip(*read);
        return 0;
    }
    // The input names a conversation: title, then message texts.
    ConversationThread conversation;
    conversation.title = fuzz::text(input.piece());
    conversation.createdAt = double(mode) * 1e6;
    conversation.updatedAt = conversation.createdAt + 0.5;
    for (int i = 0; !input.atEnd() && i < 8; ++i) {
        WorkspaceMessage message;
        message.role = i % 2 ? WorkspaceMessage::Role::assistant : WorkspaceMessage::Role::user;
        message.text = fuzz::text(input.piece());
        message.createdAt = conversation.createdAt + i;
        conversation.messages.append(message);
    }
    // fuzz::text never yields a lone surrogate, which the JSON form could not carry.
    checkRoundTrip(conversation);

    const QString name = ConversationExporter::safeFilename(conversation.title);
    FUZZ_CHECK(name.endsWith(QStringLiteral(".md")) && !name.contains(u'/') && !name.contains(u'\n')
                       && name.size() > 3,
               QStringLiteral("unsafe file name: ") + fuzz::excerpt(name));
    return 0;
}
