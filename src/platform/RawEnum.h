#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace nimbra {

// An enumeration with string raw values: specialise RawValues<E> with
// `static constexpr std::array cases = {std::pair{E::a, "a"}, ...};` in case order.
template<typename E>
struct RawValues;

template<typename E>
QString toRaw(E value)
{
    for (const auto &[item, raw] : RawValues<E>::cases) {
        if (item == value)
            return QString::fromLatin1(raw);
    }
    return {};
}

// Exact, case-sensitive match; nothing for any other text.
template<typename E>
std::optional<E> fromRaw(QStringView text)
{
    for (const auto &[item, raw] : RawValues<E>::cases) {
        if (text == QLatin1StringView(raw))
            return item;
    }
    return std::nullopt;
}

template<typename E>
constexpr auto allCases()
{
    std::array<E, RawValues<E>::cases.size()> result{};
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = RawValues<E>::cases[i].first;
    return result;
}

} // namespace nimbra
