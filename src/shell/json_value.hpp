#pragma once
// Reading a C++ value out of page-supplied JSON without exceptions and without lossy
// conversions: an integer must be a whole number inside the target type's range, a
// floating-point value must be finite, and a mistyped member is an error with a
// reason, never a silent cast (casting 1e300 to int is undefined behaviour).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/core/result.hpp"

namespace quillet::shell {

namespace json_value_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <std::integral T>
std::string integer_range() {
  return "expected a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

}  // namespace json_value_detail

// The value as T, or the reason it is not one (without the argument's name).
template <class T>
Result<T> json_as(const nlohmann::json& value) {
  using namespace json_value_detail;
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return Error{"expected a boolean, got " + std::string(value.type_name())};
    return value.get<bool>();
  } else if constexpr (std::integral<T>) {
    if (value.is_number_integer()) {
      const bool fits = value.is_number_unsigned() ? std::in_range<T>(value.get<std::uint64_t>())
                                                   : std::in_range<T>(value.get<std::int64_t>());
      if (!fits) return Error{integer_range<T>() + ", got " + value.dump()};
      return value.is_number_unsigned() ? static_cast<T>(value.get<std::uint64_t>())
                                        : static_cast<T>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
      // Checked in double before any cast: T's bounds are -2^digits (signed) or 0, and 2^digits.
      const double number = value.get<double>();
      const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
      const double lower = std::is_signed_v<T> ? -upper : 0.0;
      if (!std::isfinite(number) || std::trunc(number) != number || number < lower || number >= upper) {
        return Error{integer_range<T>() + ", got " + value.dump()};
      }
      return static_cast<T>(number);
    }
    return Error{integer_range<T>() + ", got " + std::string(value.type_name())};
  } else if constexpr (std::floating_point<T>) {
    if (!value.is_number()) return Error{"expected a number, got " + std::string(value.type_name())};
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::abs(number) > static_cast<double>(std::numeric_limits<T>::max())) {
      return Error{"expected a finite number, got " + value.dump()};
    }
    return static_cast<T>(number);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return Error{"expected a string, got " + std::string(value.type_name())};
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return Error{"expected an array, got " + std::string(value.type_name())};
    T out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto element = json_as<typename T::value_type>(value[i]);
      if (!element) return Error{"element " + std::to_string(i) + ": " + element.error().message};
      out.push_back(std::move(*element));
    }
    return out;
  } else {
    // Other types go through their own from_json, which reports mistypes by throwing.
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return Error{e.what()};
    }
  }
}

}  // namespace quillet::shell
