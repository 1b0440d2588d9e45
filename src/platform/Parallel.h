#pragma once

#include "platform/FunctionRef.h"

#include <QtGlobal>

namespace nimbra {

// Runs body(0) … body(count - 1) on up to `maximumThreads` threads (0: one per core), the calling
// thread among them, and returns when all have run. Each index runs once, in no fixed order.
void parallelFor(qsizetype count, FunctionRef<void(qsizetype index)> body, int maximumThreads = 0);

} // namespace nimbra
