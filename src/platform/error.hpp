// error: the one error value every module returns through std::expected.
// The message is the text a caller shows or logs; most user-facing texts are Chinese.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qm {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Builds the unexpected value from a format string: `return fail("bad {}", x);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

inline std::unexpected<Error> fail_text(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

}  // namespace qm
