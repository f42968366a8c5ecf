#pragma once
// Readers of a command's arguments: one JSON object keyed by camelCase names. A type written
// optional treats a missing key and null alike; a required one refuses both.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarvik::ops {

class Args {
public:
    // `value` is null when the call carried raw bytes instead of JSON.
    Args(std::string_view command, const json::Json* value) : command_(command), value_(value) {}
    // Arguments the reader may give up: a file's text or Base64 (`bulk_text`) is then moved
    // out of the call rather than copied.
    static Args giving_up(std::string_view command, json::Json* value) {
        Args a(command, static_cast<const json::Json*>(value));
        a.owned_ = value;
        return a;
    }

    // The text under the key, moved out where the arguments may be given up: read once.
    Result<std::optional<std::string>> bulk_text(std::string_view key) const;

    Result<std::int64_t> integer(std::string_view key) const;
    Result<std::optional<std::int64_t>> opt_integer(std::string_view key) const;
    Result<std::uint64_t> count(std::string_view key) const;
    Result<std::optional<std::uint64_t>> opt_count(std::string_view key) const;
    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> opt_text(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    Result<std::optional<bool>> opt_flag(std::string_view key) const;
    Result<std::vector<std::int64_t>> integers(std::string_view key) const;
    Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    Result<std::map<std::string, std::string>> text_map(std::string_view key) const;
    Result<json::Json> value(std::string_view key) const;  // any JSON value, required

    // Any readable value under the key: a missing key or null is refused unless T is an
    // optional. Records may also come as an array in field order.
    template <class T>
    Result<T> get(std::string_view key) const {
        if constexpr (rec::IsOptional<T>::value) {
            const json::Json* v = TRY(optional(key));
            if (!v) return T{};
            return T{TRY(get_from<typename T::value_type>(key, *v))};
        } else {
            const json::Json* v = TRY(required(key));
            return get_from<T>(key, *v);
        }
    }

    // A declared record whose members are the call's keys, each under its camelCase name
    // ("shop_id" as "shopId"); missing members take the record's defaults.
    template <rec::Declared Q>
    Result<Q> members() const {
        Q q{};
        std::optional<AppError> failure;
        rec::for_each_field<Q>([&](const auto& f, auto) {
            if (failure) return;
            using M = std::remove_cvref_t<decltype(q.*(f.member))>;
            auto v = f.has(rec::Required) ? get<M>(camel_case(f.name)) : get_or_default<M>(camel_case(f.name));
            if (!v)
                failure = std::move(v.error());
            else
                q.*(f.member) = std::move(*v);
        });
        if (failure) return std::unexpected(std::move(*failure));
        return q;
    }

    template <rec::Declared R>
    Result<R> record(std::string_view key) const {
        const json::Json* v = TRY(required(key));
        auto r = json::read_record<R>(*v);
        if (!r) return std::unexpected(type_error(key, r.error()));
        return std::move(*r);
    }
    template <rec::Declared R>
    Result<std::vector<R>> records(std::string_view key) const {
        const json::Json* v = TRY(required(key));
        std::vector<R> out;
        if (auto e = json::read_value(*v, out)) return std::unexpected(type_error(key, *e));
        return out;
    }

    std::string_view command() const { return command_; }

    // The refusal for a key whose value does not fit.
    AppError type_error(std::string_view key, std::string_view reason) const;

private:
    template <class T>
    Result<T> get_from(std::string_view key, const json::Json& v) const {
        T out{};
        if constexpr (rec::Declared<T>) {
            auto r = json::read_record_or_sequence<T>(v);
            if (!r) return std::unexpected(type_error(key, r.error()));
            return std::move(*r);
        } else {
            if (auto e = json::read_value(v, out)) return std::unexpected(type_error(key, *e));
            return out;
        }
    }
    template <class T>
    Result<T> get_or_default(std::string_view key) const {
        const json::Json* v = TRY(optional(key));
        if (!v) return T{};
        if constexpr (rec::IsOptional<T>::value)
            return T{TRY(get_from<typename T::value_type>(key, *v))};
        else
            return get_from<T>(key, *v);
    }
    static std::string camel_case(std::string_view snake);

    // The value under the key: an error when missing or null.
    Result<const json::Json*> required(std::string_view key) const;
    // nullptr when missing or null.
    Result<const json::Json*> optional(std::string_view key) const;
    Result<const json::Json*> lookup(std::string_view key) const;

    std::string_view command_;
    const json::Json* value_;
    json::Json* owned_ = nullptr;  // the same arguments, where they may be given up
};

}  // namespace tarvik::ops
