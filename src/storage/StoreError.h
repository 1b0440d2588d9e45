#pragma once

#include "platform/Errors.h"

#include <QString>

#include <variant>

namespace nimbra {

enum class WorkspacePersistenceError { unsupportedVersion, fileTooLarge };
enum class ChatPersistenceError { unsupportedVersion, fileTooLarge };

// What a store operation can fail with: its own error, the legacy store's, or the platform's
// file-system and decoding errors passed on unchanged.
using StoreError = std::variant<WorkspacePersistenceError, ChatPersistenceError, FileSystemError,
                                DecodingError>;

// For logs and diagnostics only; users see the caller's own message.
QString describe(const StoreError &error);

} // namespace nimbra
