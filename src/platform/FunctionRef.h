#pragma once

#include <type_traits>
#include <utility>

namespace nimbra {

// A non-owning reference to a callable, for callbacks that run before the call returns.
template<typename Signature>
class FunctionRef;

template<typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template<typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>) FunctionRef(F &&f)
        : m_object(const_cast<void *>(static_cast<const void *>(&f))),
          m_call([](void *object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F> *>(object))(
                      std::forward<Args>(args)...);
          })
    { }
    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void *m_object;
    R (*m_call)(void *, Args...);
};

} // namespace nimbra
