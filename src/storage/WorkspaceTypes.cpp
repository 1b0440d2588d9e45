/*
 * Derives what the workspace types do not store directly: a message's single attachment list, a
 * title from its text, and the shared default preferences.
 */
#include "storage/WorkspaceTypes.h"

#include "platform/Text.h"

namespace nimbra {

QList<WorkspaceAttachment> WorkspaceMessage::attachments() const
{
    QList<WorkspaceAttachment> list;
    // attachmentURL wins when both are set, yet a present imageURL still marks the entry as an
    // image below.
    const std::optional<QUrl> primary = attachmentURL ? attachmentURL : imageURL;
    if (primary) {
        list.append(WorkspaceAttachment{
                .id = codec::newUuid(),
                .url = *primary,
                .name = attachmentName ? *attachmentName : codec::lastPathComponent(*primary),
                .isImage = attachmentIsImage.value_or(false) || imageURL.has_value(),
        });
    }
    if (additionalAttachments)
        list.append(*additionalAttachments);
    return list;
}

QString ConversationThread::suggestedTitle(const QString &text)
{
    const QString joined = text::whitespaceSeparatedWords(text).join(u' ');
    // Empty or whitespace-only text has no words to make a title from.
    if (joined.isEmpty())
        return defaultTitle();
    constexpr qsizetype maximum = 28;
    if (text::scalarCount(joined) <= maximum)
        return joined;
    // A text of 30 scalars becomes 28 plus the ellipsis, 29 in all.
    return text::scalarPrefix(joined, maximum) + u'…';
}

const WorkspacePreferences &WorkspacePreferences::defaults()
{
    static const WorkspacePreferences value;
    return value;
}

} // namespace nimbra
