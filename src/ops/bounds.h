#pragma once
// The input bounds of core/limits.h applied to every value an operation reads, whichever road
// it came by: a record's members by their declared kind, texts by their field's name, every
// amount of money; the refusal names the field.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/limits.h"
#include "core/record.h"

namespace tarvik::ops {

// `flags`: the rec flags of the field or parameter the value came under.
template <class T>
std::optional<AppError> out_of_bounds(std::string_view key, const T& v, unsigned flags = 0) {
    if constexpr (requires { v.is_discarded(); }) {
        return std::nullopt;  // a JSON value passed through as it is: only the request's size bounds it
    } else if constexpr (std::is_same_v<T, std::string>) {
        limits::TextKind kind = (flags & rec::BulkText)   ? limits::TextKind::Data
                                : (flags & rec::NameText) ? limits::TextKind::Name
                                                          : limits::text_kind_of(key);
        return limits::check_text(key, v, kind);
    } else if constexpr (std::is_same_v<T, double>) {
        return limits::check_amount(key, v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (flags & rec::Quantity) return limits::check_quantity(key, v);
        return std::nullopt;
    } else if constexpr (rec::IsOptional<T>::value) {
        if (v) return out_of_bounds(key, *v, flags);
        return std::nullopt;
    } else if constexpr (rec::Declared<T>) {
        std::optional<AppError> failure;
        rec::for_each_field<T>([&](const auto& f, auto) {
            if (!failure) failure = out_of_bounds(f.name, v.*(f.member), f.flags);
        });
        return failure;
    } else if constexpr (requires { typename T::mapped_type; v.begin(); }) {
        for (const auto& [k, item] : v) {
            if (auto e = out_of_bounds(key, k, rec::NameText)) return e;
            if (auto e = out_of_bounds(key, item, flags)) return e;
        }
        return std::nullopt;
    } else if constexpr (requires { typename T::value_type; v.begin(); }) {
        using E = typename T::value_type;
        // Bytes and counts are not looked at one by one.
        if constexpr (!std::is_arithmetic_v<E> || std::is_same_v<E, double> || std::is_same_v<E, std::int64_t>)
            for (const auto& item : v)
                if (auto e = out_of_bounds(key, item, flags)) return e;
        return std::nullopt;
    } else {
        return std::nullopt;
    }
}

}  // namespace tarvik::ops
