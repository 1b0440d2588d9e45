/*
 * Spells a status as the name of its kind, adding the message only for a failure: one with message
 * "x" gives "failed(x)".
 */
#include "attachments/CameraCaptureStatus.h"

namespace nimbra {

QString CameraCaptureStatus::debugText() const
{
    switch (kind) {
    case Kind::failed: return QStringLiteral("failed(") + message + u')';
    case Kind::idle: return QStringLiteral("idle");
    case Kind::checkingPermission: return QStringLiteral("checkingPermission");
    case Kind::configuring: return QStringLiteral("configuring");
    case Kind::ready: return QStringLiteral("ready");
    case Kind::capturing: return QStringLiteral("capturing");
    case Kind::denied: return QStringLiteral("denied");
    case Kind::unavailable: return QStringLiteral("unavailable");
    }
    // Without a default case above, compilers can warn when a new kind is not handled.
    return {};
}

} // namespace nimbra
