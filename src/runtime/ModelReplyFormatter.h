#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace nimbra {

// The runtime's final reply object as the app reads it.
struct ModelReplyPayload {
    QString reply; // never empty, never trimmed
    std::optional<bool> verified;
    std::optional<QString> engine;

    bool operator==(const ModelReplyPayload &) const = default;
};

// Finds the reply object in the runtime's standard output and builds the text to show.
class ModelReplyFormatter {
public:
    ModelReplyFormatter() = delete;

    static std::optional<QString> displayText(const QByteArray &output, bool isReasoning);
    // The whole output first, then its non-empty lines from last to first.
    static std::optional<ModelReplyPayload> decode(const QByteArray &output);

private:
    static std::optional<ModelReplyPayload> decodeOne(const QByteArray &candidate);
};

} // namespace nimbra
