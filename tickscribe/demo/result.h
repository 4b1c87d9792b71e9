#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tickscribe::demo {

// A value or an error message. The reader builds with C++20 compilers that have no
// <expected>, so it carries this small stand-in.
struct Failure {
    std::string message;
};

template <typename T>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    explicit operator bool() const { return state_.index() == 0; }
    bool has_value() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(state_).message; }

private:
    std::variant<T, Failure> state_;
};

// Success carries nothing.
struct Ok {};
using Status = Result<Ok>;

}  // namespace tickscribe::demo
