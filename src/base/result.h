#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelpa {

// A value or an error. The error is usually the sentence the user reads.
template<typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_storage(std::in_place_index<0>, std::move(value))
    {
    }
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return m_storage.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_storage); }
    const T& value() const& { return std::get<0>(m_storage); }
    T&& value() && { return std::get<0>(std::move(m_storage)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(m_storage); }
    const E& error() const& { return std::get<1>(m_storage); }
    E&& error() && { return std::get<1>(std::move(m_storage)); }

private:
    template<size_t I, typename V>
    Result(std::in_place_index_t<I> index, V&& v)
        : m_storage(index, std::forward<V>(v))
    {
    }
    std::variant<T, E> m_storage;
};

struct Unit { };

// Result without a value: success or an error.
template<typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    static Result failure(E error)
    {
        Result r;
        r.m_error = std::move(error);
        r.m_failed = true;
        return r;
    }
    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    E& error() & { return m_error; }
    const E& error() const& { return m_error; }
    E&& error() && { return std::move(m_error); }

private:
    E m_error {};
    bool m_failed { false };
};

// Carries an error from one Result type into another: `return Failure(r.error());`
template<typename E>
struct Failure {
    E error;
    explicit Failure(E e)
        : error(std::move(e))
    {
    }
    template<typename T, typename E2>
    operator Result<T, E2>() &&
    {
        return Result<T, E2>::failure(E2(std::move(error)));
    }
};
template<typename E>
Failure(E) -> Failure<E>;

inline Failure<std::string> fail(std::string message) { return Failure<std::string>(std::move(message)); }

} // namespace kelpa

// TRY(expr): yields the value of a Result, or returns its error to the caller.
// Uses a GNU statement expression (GCC and Clang).
#define TRY(expr)                                                        \
    ({                                                                   \
        auto _kelpa_try = (expr);                                        \
        if (!_kelpa_try.ok())                                            \
            return ::kelpa::Failure(std::move(_kelpa_try).error());      \
        std::move(_kelpa_try).value();                                   \
    })

// TRY_VOID(expr): for Result<void, E>.
#define TRY_VOID(expr)                                                   \
    do {                                                                 \
        auto _kelpa_try = (expr);                                        \
        if (!_kelpa_try.ok())                                            \
            return ::kelpa::Failure(std::move(_kelpa_try).error());      \
    } while (0)
