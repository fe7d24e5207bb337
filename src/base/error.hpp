#pragma once
// The one error type of the program: a chain of short lower-case phrases, the
// outermost (the step that failed last) first, the root cause last. An error may also say why
// in words for the person at the machine; the log never shows those.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarno::base {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The text of an OS error number ("No such file or directory").
    static Error from_errno(int errnum);

    // Wraps this error in a new outermost phrase.
    Error context(std::string phrase) && {
        chain_.insert(chain_.begin(), std::move(phrase));
        return std::move(*this);
    }
    Error context(std::string phrase) const& { return Error(*this).context(std::move(phrase)); }

    // Why, in a few words for the person at the host ("the signaling server refused the
    // connection"), replacing any given before. Kept through context().
    Error explained(std::string words) && {
        explanation_ = std::move(words);
        return std::move(*this);
    }
    // Empty when none was given.
    const std::string& explanation() const { return explanation_; }

    // The outermost phrase only: what UI commands and log fields show.
    const std::string& display() const { return chain_.front(); }
    // Outermost first; the first element is display(), the rest are the causes.
    const std::vector<std::string>& chain() const { return chain_; }
    // The outermost phrase, then "Caused by:" and each cause on its own line.
    std::string full() const;
    // "Error: " + full() and a final line feed: the start-up failure report.
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
    std::string explanation_;
};

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return assert(ok()), std::get<0>(v_); }
    const T& value() const& { return assert(ok()), std::get<0>(v_); }
    T&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return assert(!ok()), std::get<1>(v_); }
    Error&& error() && { return assert(!ok()), std::get<1>(std::move(v_)); }

    Result context(std::string phrase) && {
        if (ok())
            return std::move(*this);
        return std::move(*this).error().context(std::move(phrase));
    }

private:
    std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const Error& error() const& { return assert(failed_), error_; }
    Error&& error() && { return assert(failed_), std::move(error_); }

    Result context(std::string phrase) && {
        if (ok())
            return {};
        return std::move(error_).context(std::move(phrase));
    }

private:
    Error error_{""};
    bool failed_ = false;
};

using Status = Result<void>;

} // namespace tarno::base

#define TARNO_CONCAT_INNER(a, b) a##b
#define TARNO_CONCAT(a, b) TARNO_CONCAT_INNER(a, b)

// TARNO_TRY(auto x, expr): binds the value of a Result or returns its error.
#define TARNO_TRY(decl, expr)                                                                      \
    TARNO_TRY_IMPL(TARNO_CONCAT(tarno_try_, __LINE__), decl, expr, return )
// Same inside a coroutine.
#define TARNO_CO_TRY(decl, expr)                                                                   \
    TARNO_TRY_IMPL(TARNO_CONCAT(tarno_try_, __LINE__), decl, expr, co_return )
#define TARNO_TRY_IMPL(tmp, decl, expr, ret)                                                       \
    auto tmp = (expr);                                                                             \
    if (!tmp.ok())                                                                                 \
        ret std::move(tmp).error();                                                                \
    decl = std::move(tmp).value()

// TARNO_CHECK(expr): returns the error of a Status.
#define TARNO_CHECK(expr) TARNO_CHECK_IMPL(TARNO_CONCAT(tarno_chk_, __LINE__), expr, return )
#define TARNO_CO_CHECK(expr) TARNO_CHECK_IMPL(TARNO_CONCAT(tarno_chk_, __LINE__), expr, co_return )
#define TARNO_CHECK_IMPL(tmp, expr, ret)                                                           \
    if (auto tmp = (expr); !tmp.ok())                                                              \
    ret std::move(tmp).error()
