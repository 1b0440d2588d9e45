/*
 * Turns any store error into one line of text by visiting the variant, with one overload for each
 * alternative.
 */
#include "storage/StoreError.h"

namespace nimbra {

QString describe(const StoreError &error)
{
    struct Visitor {
        QString operator()(WorkspacePersistenceError e) const
        {
            // Whatever is not fileTooLarge gets the version text, so a new enumerator needs its
            // own branch.
            return e == WorkspacePersistenceError::fileTooLarge
                    ? QStringLiteral("workspace file too large")
                    : QStringLiteral("unsupported workspace version");
        }
        QString operator()(ChatPersistenceError e) const
        {
            return e == ChatPersistenceError::fileTooLarge
                    ? QStringLiteral("chat file too large")
                    : QStringLiteral("unsupported chat file version");
        }
        QString operator()(const FileSystemError &e) const { return e.message(); }
        QString operator()(const DecodingError &e) const
        {
            return QStringLiteral("unreadable JSON: ") + e.reason;
        }
    };
    // An alternative added to StoreError that no overload accepts stops this from compiling.
    return std::visit(Visitor{}, error);
}

} // namespace nimbra
