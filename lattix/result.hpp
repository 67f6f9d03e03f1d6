// The value-or-error type through which the core fails without exceptions.
#pragma once

#include <utility>
#include <variant>

namespace lattix {

// A value or one error of a closed enumeration; the core's way of failing
// without exceptions.
template <class T, class E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, error) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace lattix
