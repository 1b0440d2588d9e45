#pragma once

#include "storage/StoreError.h"
#include "storage/WorkspaceTypes.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include <string>

#include <tl/expected.hpp>

namespace nimbra::test {

// The error of a result as text ("ok" when there is none), so that failures print readably.
inline std::string errorText(const StoreError &error)
{
    return describe(error).toStdString();
}

template<typename T>
std::string errorText(const tl::expected<T, StoreError> &result)
{
    return result ? std::string("ok") : errorText(result.error());
}

template<typename T>
bool failedWithDecodingError(const tl::expected<T, StoreError> &result)
{
    return !result && std::holds_alternative<DecodingError>(result.error());
}

// A JSON document padded with trailing spaces to exactly `size` bytes.
inline QByteArray paddedTo(QByteArray json, qsizetype size)
{
    json.append(size - json.size(), ' ');
    return json;
}

inline WorkspaceMessage message(WorkspaceMessage::Role role, const QString &text,
                                Date createdAt = 1000)
{
    return WorkspaceMessage{.role = role, .text = text, .createdAt = createdAt};
}

inline ConversationThread conversation(const QString &title, QList<WorkspaceMessage> messages = {})
{
    return ConversationThread{
            .title = title, .createdAt = 500, .updatedAt = 900, .messages = std::move(messages)};
}

// Numbered user messages "<prefix><i>" for i in [first, first + count).
inline QList<WorkspaceMessage> numberedMessages(const QString &prefix, int first, int count)
{
    QList<WorkspaceMessage> messages;
    messages.reserve(count);
    for (int i = first; i < first + count; ++i)
        messages.append(message(WorkspaceMessage::Role::user, prefix + QString::number(i), i));
    return messages;
}

inline QStringList texts(const QList<WorkspaceMessage> &messages)
{
    QStringList result;
    for (const auto &message : messages)
        result.append(message.text);
    return result;
}

// Names of the folder's entries, hidden ones included.
inline QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace nimbra::test
