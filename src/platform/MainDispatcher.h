#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

namespace nimbra {

// Hands work from any thread to the main thread's event loop.
namespace mainDispatcher {

void post(std::function<void()> block);
// Dropped when `context` is destroyed before the block runs.
void post(QObject *context, std::function<void()> block);
bool isMainThread();

} // namespace mainDispatcher
} // namespace nimbra
