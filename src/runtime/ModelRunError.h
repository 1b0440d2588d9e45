#pragma once

#include <QString>

namespace nimbra {

// The failures of a local model run.
struct ModelRunError {
    enum class Kind { configuration, runtime, cancelled };
    Kind kind = Kind::runtime;
    QString message; // empty for cancelled

    static ModelRunError configuration(const QString &message)
    {
        return {Kind::configuration, message};
    }
    static ModelRunError runtime(const QString &message) { return {Kind::runtime, message}; }
    static ModelRunError cancelled() { return {Kind::cancelled, {}}; }

    QString description() const;
    bool operator==(const ModelRunError &) const = default;
};

} // namespace nimbra
