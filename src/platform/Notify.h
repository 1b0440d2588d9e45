#pragma once

#include <QtGlobal>

#include <utility>

namespace nimbra {

// Sets a notifying property's field and emits its change signal, only when the value differs:
// observers hear of changes, never of writes. True when it changed.
template<typename Object, typename T, typename Value, typename Signal>
bool assignAndNotify(Object *object, T &field, Value &&value, Signal signal)
{
    if (field == value)
        return false;
    field = std::forward<Value>(value);
    emit(object->*signal)();
    return true;
}

} // namespace nimbra
