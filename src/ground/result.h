// Result<T, E>: the value of a fallible operation, or its error.
//
// Every fallible boundary of the core returns one. The error type defaults to a plain text (the
// display form the UI receives); a component with a richer error type gives it a `text()` member
// so it can be turned into that display form. Results are plain values: not thread-safe beyond
// what their contents are.
#pragma once

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane {

// Tag carrying an error into a Result: `return Err(std::string("..."));` or `return fail("...")`.
template <class E>
struct Err {
    // A constructor rather than a bare aggregate, so `Err(value)` compiles on compilers without
    // parenthesised aggregate initialisation (clang before 16).
    explicit Err(E e) : error(std::move(e)) {}
    E error;
};
template <class E>
Err(E) -> Err<E>;

inline Err<std::string> fail(std::string text) { return Err<std::string>{std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return check_value(), std::get<0>(v_); }
    const T& value() const& { return check_value(), std::get<0>(v_); }
    T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return check_error(), std::get<1>(v_); }
    E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    // Reading the wrong side is a programming error: stop rather than return garbage.
    void check_value() const {
        if (!ok()) std::abort();
    }
    void check_error() const {
        if (ok()) std::abort();
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Err<F> e) : error_(E(std::move(e.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const& {
        if (!failed_) std::abort();
        return error_;
    }
    E&& error() && {
        if (!failed_) std::abort();
        return std::move(error_);
    }

private:
    E error_{};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tolvane
