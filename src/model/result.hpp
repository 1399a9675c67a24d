#pragma once
// Every operation that can fail returns Result<T>: its value, or the one error text
// that the user or the peer sees. TRY propagates a failure in one word.

#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

#define TRY(expr)                                                             \
    ({                                                                        \
        auto try_result_ = (expr);                                            \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                       \
    })
