/*
 * Provides a value-or-error holder. The fallback keeps either a T or an E in one std::variant,
 * index 0 for the value and 1 for the error, so has_value only checks the index. unexpected wraps
 * an error so that constructors and assignments can tell it from a value, and the in_place and
 * unexpect tags pick the alternative to build in place. value() throws bad_expected_access
 * carrying the error, while operator* and error() assume the matching alternative is held. Result
 * defaults the error to std::string, and fail builds that error from a message.
 */
#pragma once
// The proxy's value-or-error type. Where the standard library has std::expected,
// `egress::expected` and `egress::unexpected` are the standard ones and `Result` names
// std::expected. The fuzz build's compiler (clang-14) cannot use that header, so there they
// are `fallback::expected` and `fallback::unexpected`,
// which copy the surface of std::expected as the GCC 12 library has it (no monadic members,
// no `expected<void, E>`): callers are written once, against the standard interface.

#include <exception>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#if __has_include(<expected>)
#include <expected>
#endif

namespace egress {
namespace fallback {

template <class E>
class unexpected {
public:
    // Excluding unexpected itself leaves copies and moves to the implicit copy and move
    // constructors. Excluding in_place_t sends tagged calls to the overload below.
    template <class Err = E>
        requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
                 !std::is_same_v<std::remove_cvref_t<Err>, std::in_place_t> && std::is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
    template <class... Args>
    constexpr explicit unexpected(std::in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E&& error() const&& noexcept { return std::move(error_); }
    constexpr E&& error() && noexcept { return std::move(error_); }

    constexpr void swap(unexpected& other) noexcept(std::is_nothrow_swappable_v<E>) {
        using std::swap;
        swap(error_, other.error_);
    }
    friend constexpr void swap(unexpected& a, unexpected& b) noexcept(noexcept(a.swap(b))) { a.swap(b); }

    template <class E2>
    friend constexpr bool operator==(const unexpected& a, const unexpected<E2>& b) {
        return a.error() == b.error();
    }

private:
    E error_;
};

// The deduction guide lets unexpected(std::string(...)) deduce unexpected<std::string> from its
// argument.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access;

// The void specialization is the common base, so a handler for bad_expected_access<void> catches a
// failed access whatever the error type.
template <>
class bad_expected_access<void> : public std::exception {
public:
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const E& error() const& noexcept { return error_; }
    E& error() & noexcept { return error_; }
    const E&& error() const&& noexcept { return std::move(error_); }
    E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

struct unexpect_t {
    // The explicit default constructor stops a bare {} from converting to unexpect_t, so braces
    // cannot select the error-building overloads.
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected;

// These traits let the value constructor and value assignment below step aside for expected and
// unexpected arguments, which have overloads of their own.
template <class>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<expected<T, E>> = true;
template <class>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;

template <class T, class E>
class [[nodiscard]] expected {
public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, error_type>;

    // Default construction value-initializes a T, so a default expected holds a value, never an
    // error.
    constexpr expected()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    constexpr expected(const expected&) = default;
    constexpr expected(expected&&) = default;

    // Converting from another expected copies whichever alternative it holds, so an error stays an
    // error. The constructor is explicit unless both the value and the error convert implicitly.
    template <class U, class G>
        requires(std::is_constructible_v<T, const U&> && std::is_constructible_v<E, const G&>)
    constexpr explicit(!std::is_convertible_v<const U&, T> || !std::is_convertible_v<const G&, E>)
        expected(const expected<U, G>& other)
        : v_(other.has_value() ? variant_type(std::in_place_index<0>, *other)
                               : variant_type(std::in_place_index<1>, other.error())) {}
    template <class U, class G>
        requires(std::is_constructible_v<T, U> && std::is_constructible_v<E, G>)
    constexpr explicit(!std::is_convertible_v<U, T> || !std::is_convertible_v<G, E>) expected(expected<U, G>&& other)
        : v_(other.has_value() ? variant_type(std::in_place_index<0>, std::move(*other))
                               : variant_type(std::in_place_index<1>, std::move(other).error())) {}

    // The value constructor refuses the tag types, expected and unexpected. Those reach their own
    // overloads instead of being taken for a T.
    template <class U = T>
        requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> && !is_expected<std::remove_cvref_t<U>> &&
                 !is_unexpected<std::remove_cvref_t<U>> && std::is_constructible_v<T, U>)
    constexpr explicit(!std::is_convertible_v<U, T>) expected(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    // An unexpected whose error converts to E fills the error alternative, so returning
    // fail("...") from a function returning Result<int> gives an error.
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
        : v_(std::in_place_index<1>, e.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G>
    constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& e)
        : v_(std::in_place_index<1>, std::move(e).error()) {}

    template <class... Args>
    constexpr explicit expected(std::in_place_t, Args&&... args)
        : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
    template <class U, class... Args>
    constexpr explicit expected(std::in_place_t, std::initializer_list<U> il, Args&&... args)
        : v_(std::in_place_index<0>, il, std::forward<Args>(args)...) {}
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : v_(std::in_place_index<1>, std::forward<Args>(args)...) {}
    template <class U, class... Args>
    constexpr explicit expected(unexpect_t, std::initializer_list<U> il, Args&&... args)
        : v_(std::in_place_index<1>, il, std::forward<Args>(args)...) {}

    constexpr expected& operator=(const expected&) = default;
    constexpr expected& operator=(expected&&) = default;
    template <class U = T>
        requires(!is_expected<std::remove_cvref_t<U>> && !is_unexpected<std::remove_cvref_t<U>> &&
                 std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>)
    constexpr expected& operator=(U&& value) {
        // A held value is assigned in place. Otherwise emplace destroys the held error and
        // constructs the value.
        if (has_value())
            **this = std::forward<U>(value);
        else
            v_.template emplace<0>(std::forward<U>(value));
        return *this;
    }
    template <class G>
    constexpr expected& operator=(const unexpected<G>& e) {
        // Assigning an error replaces whichever alternative is held, through emplace.
        v_.template emplace<1>(e.error());
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& e) {
        v_.template emplace<1>(std::move(e).error());
        return *this;
    }

    // Only nothrow constructions are allowed here, so no constructor can throw midway and leave
    // the variant holding neither alternative.
    template <class... Args>
        requires std::is_nothrow_constructible_v<T, Args...>
    constexpr T& emplace(Args&&... args) noexcept {
        return v_.template emplace<0>(std::forward<Args>(args)...);
    }
    template <class U, class... Args>
        requires std::is_nothrow_constructible_v<T, std::initializer_list<U>&, Args...>
    constexpr T& emplace(std::initializer_list<U> il, Args&&... args) noexcept {
        return v_.template emplace<0>(il, std::forward<Args>(args)...);
    }

    constexpr void swap(expected& other) noexcept(std::is_nothrow_swappable_v<variant_type>) { v_.swap(other.v_); }
    friend constexpr void swap(expected& a, expected& b) noexcept(noexcept(a.swap(b))) { a.swap(b); }

    // These accessors require a held value. Otherwise std::get throws bad_variant_access, and
    // since these functions are noexcept, that ends the program through std::terminate.
    constexpr const T* operator->() const noexcept { return &std::get<0>(v_); }
    constexpr T* operator->() noexcept { return &std::get<0>(v_); }
    constexpr const T& operator*() const& noexcept { return std::get<0>(v_); }
    constexpr T& operator*() & noexcept { return std::get<0>(v_); }
    constexpr const T&& operator*() const&& noexcept { return std::get<0>(std::move(v_)); }
    constexpr T&& operator*() && noexcept { return std::get<0>(std::move(v_)); }

    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr bool has_value() const noexcept { return v_.index() == 0; }

    // value() checks first and throws bad_expected_access carrying the error. It copies the error
    // from an lvalue and moves it from a non-const rvalue.
    constexpr const T& value() const& {
        if (!has_value()) throw bad_expected_access<E>(error());
        return **this;
    }
    constexpr T& value() & {
        if (!has_value()) throw bad_expected_access<E>(std::as_const(error()));
        return **this;
    }
    constexpr const T&& value() const&& {
        if (!has_value()) throw bad_expected_access<E>(std::move(error()));
        return std::move(**this);
    }
    constexpr T&& value() && {
        if (!has_value()) throw bad_expected_access<E>(std::move(error()));
        return std::move(**this);
    }

    // error() has the mirror-image requirement: the error alternative must be held.
    constexpr const E& error() const& noexcept { return std::get<1>(v_); }
    constexpr E& error() & noexcept { return std::get<1>(v_); }
    constexpr const E&& error() const&& noexcept { return std::get<1>(std::move(v_)); }
    constexpr E&& error() && noexcept { return std::get<1>(std::move(v_)); }

    // value_or copies or moves out the held value, or converts the fallback to T with static_cast
    // when an error is held.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    template <class U, class E2>
    friend constexpr bool operator==(const expected& a, const expected<U, E2>& b) {
        // Two expecteds are equal only when both hold values that compare equal, or both hold
        // errors that compare equal. A value never equals an error.
        if (a.has_value() != b.has_value()) return false;
        return a.has_value() ? *a == *b : a.error() == b.error();
    }
    // Excluding expected types sends expected-to-expected comparisons to the overload above. An
    // expected holding an error never equals a plain value.
    template <class U>
        requires(!is_expected<U>)
    friend constexpr bool operator==(const expected& a, const U& value) {
        return a.has_value() && *a == value;
    }
    template <class E2>
    friend constexpr bool operator==(const expected& a, const unexpected<E2>& e) {
        return !a.has_value() && a.error() == e.error();
    }

private:
    using variant_type = std::variant<T, E>;
    variant_type v_;
};

}  // namespace fallback

// Using-declarations rather than alias templates, so that `unexpected(e)` deduces its type
// with clang-14 too.
#if defined(__cpp_lib_expected)
using std::bad_expected_access;
using std::expected;
using std::unexpect;
using std::unexpected;
#else
using fallback::bad_expected_access;
using fallback::expected;
using fallback::unexpect;
using fallback::unexpected;
#endif

// E defaults to std::string, the message type that fail() produces.
template <class T, class E = std::string>
using Result = expected<T, E>;

/// The failure of a call whose error is a message.
inline unexpected<std::string> fail(std::string message) { return unexpected<std::string>(std::move(message)); }

}  // namespace egress
