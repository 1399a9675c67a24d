/*
 * Supplies std::unexpected and std::expected, including a void specialization, when the standard
 * library does not define __cpp_lib_expected, covering only the members the code calls.
 * expected<T, E> keeps a value at variant index 0 or an error at index 1. Reaching a value that is
 * not there calls abort instead of throwing. expected<void, E> holds an optional<E>, where empty
 * means success. unexpected only carries an error into expected's constructors.
 */
#pragma once
// Force-included by the fuzz build only. clang before 16 cannot compile the standard
// library's <expected> (it needs conditionally trivial destructors), so that build gets
// this small stand-in with the same names and the part of the interface the code uses.

#include <version>

#if !defined(__cpp_lib_expected)

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    // Excluding unexpected itself keeps this forwarding constructor from taking the place of the
    // copy constructor for a non-const lvalue.
    template <class G = E>
        requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
    constexpr explicit unexpected(G&& error) : error_(std::forward<G>(error)) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

    friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.error_ == b.error_; }

private:
    E error_;
};

// Lets unexpected(std::string("x")) deduce unexpected<std::string>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    // A default-built expected holds a value-initialized T.
    constexpr expected() : storage_(in_place_index<0>) {}
    // The exclusions send copies, moves and in_place_t arguments to the constructors meant for
    // them instead of this one.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 is_constructible_v<T, U>)
    constexpr expected(U&& value) : storage_(in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    constexpr expected(const unexpected<G>& error) : storage_(in_place_index<1>, error.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& error) : storage_(in_place_index<1>, std::move(error).error()) {}
    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : storage_(in_place_index<0>, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // check aborts when an error is held, so value, operator* and operator-> never return a
    // reference into the error.
    constexpr T& value() & { check(); return std::get<0>(storage_); }
    constexpr const T& value() const& { check(); return std::get<0>(storage_); }
    constexpr T&& value() && { check(); return std::move(std::get<0>(storage_)); }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return addressof(value()); }
    constexpr const T* operator->() const { return addressof(value()); }
    // Returns by value: a copy of the held value, or the fallback converted to T.
    template <class U>
    constexpr T value_or(U&& fallback) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(fallback)); }

    // Called on a held value, std::get throws bad_variant_access; it does not abort.
    constexpr E& error() & { return std::get<1>(storage_); }
    constexpr const E& error() const& { return std::get<1>(storage_); }
    constexpr E&& error() && { return std::move(std::get<1>(storage_)); }

    // Comparing the variants makes a value never equal an error, and two values or two errors
    // compare their contents.
    friend constexpr bool operator==(const expected& a, const expected& b) { return a.storage_ == b.storage_; }
    template <class G>
    friend constexpr bool operator==(const expected& a, const unexpected<G>& b) {
        return !a.has_value() && a.error() == b.error();
    }

private:
    constexpr void check() const {
        if (!has_value()) abort();
    }
    variant<T, E> storage_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-built expected<void, E> is a success, since error_ starts empty.
    constexpr expected() noexcept = default;
    template <class G>
    constexpr expected(const unexpected<G>& error) : error_(in_place, error.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& error) : error_(in_place, std::move(error).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Aborts on an error; on success there is nothing to return.
    constexpr void value() const {
        if (!has_value()) abort();
    }
    constexpr void operator*() const noexcept {}

    constexpr E& error() & { return *error_; }
    constexpr const E& error() const& { return *error_; }
    constexpr E&& error() && { return std::move(*error_); }

    friend constexpr bool operator==(const expected& a, const expected& b) { return a.error_ == b.error_; }

private:
    optional<E> error_;
};

}  // namespace std

#endif
