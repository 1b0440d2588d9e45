/*
 * Gives a run error its user text, fixed for a stop.
 */
#include "runtime/ModelRunError.h"

namespace nimbra {

QString ModelRunError::description() const
{
    return kind == Kind::cancelled ? QStringLiteral("已停止生成。") : message;
}

} // namespace nimbra
