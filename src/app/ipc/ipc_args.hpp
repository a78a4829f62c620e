// ipc_args: reading one command argument from the call's JSON object, with the
// rejection text the UI receives ("invalid args `key` for command `name`: reason").
// Integers must be JSON integers in the target's range (no negative counts, no
// fractions), floats finite numbers in theirs, lists and records as their record reader reads
// them; a missing or null optional argument gives nullopt.
#pragma once

#include <cmath>
#include <concepts>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "records/json_codec.hpp"

namespace qm::app {

std::unexpected<Error> invalid_arg(std::string_view key, std::string_view command, std::string_view reason);

// A service's invalid_argument refusal of the value read from `key`, as that argument's error;
// any other result passes unchanged.
template <class T>
Result<T> named_refusal(std::string_view key, std::string_view command, Result<T> r) {
    if (!r && r.error().code == ErrorCode::invalid_argument) return invalid_arg(key, command, r.error().message);
    return r;
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Converts a JSON value (never null here) to T; the error is the reason text only.
template <class T>
Result<T> convert(const nlohmann::json& v) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return fail("invalid type: {}, expected a boolean", v.type_name());
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number_integer()) return fail("invalid type: {}, expected an integer", v.type_name());
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail("invalid value: integer `{}`, out of range", u);
            return static_cast<T>(u);
        }
        const auto s = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (s < 0) return fail("invalid value: integer `{}`, expected an unsigned integer", s);
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail("invalid value: integer `{}`, out of range", s);
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return fail("invalid value: integer `{}`, out of range", s);
        }
        return static_cast<T>(s);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return fail("invalid type: {}, expected a number", v.type_name());
        const double d = v.get<double>();
        // A number beyond the target's range has no value there (narrowing it is undefined):
        // refused like an integer out of range, never read as infinity. NaN, which only an
        // in-process caller's tree can hold, compares with no threshold: refused too.
        if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<T>::max())))
            return fail("invalid value: floating point `{}`, out of range", d);
        return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return fail("invalid type: {}, expected a string", v.type_name());
        return v.get<std::string>();
    } else {
        // Lists and records go through their record reader, as the commands that read a tree
        // themselves do: its text names the value it refused, and no library exception is thrown.
        return json::from_value<T>(v);
    }
}

}  // namespace detail

// A required JSON argument where it stands in `args`, its tree not copied; a null present is
// the value.
inline Result<std::reference_wrapper<const nlohmann::json>> read_json_arg(const nlohmann::json& args,
                                                                          std::string_view key,
                                                                          std::string_view command) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end())
        return invalid_arg(key, command, fmt::format("command {} missing required key {}", command, key));
    return std::cref(*it);
}

// Reads `key` of `args` as T; T = std::optional<U> makes the argument optional.
template <class T>
Result<T> read_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        auto v = read_json_arg(args, key, command);
        if (!v) return std::unexpected(v.error());
        return v->get();
    }
    const auto it = args.is_object() ? args.find(key) : args.end();
    const bool absent = !args.is_object() || it == args.end() || it->is_null();
    if constexpr (detail::is_optional<T>::value) {
        if (absent) return T{};
        auto v = detail::convert<typename T::value_type>(*it);
        if (!v) return invalid_arg(key, command, v.error().message);
        return T{std::move(*v)};
    } else {
        if (absent) {
            return invalid_arg(key, command, fmt::format("command {} missing required key {}", command, key));
        }
        auto v = detail::convert<T>(*it);
        if (!v) return invalid_arg(key, command, v.error().message);
        return v;
    }
}

}  // namespace qm::app
