#pragma once
// A value or an error text: how every fallible operation of the back end answers.

#include <string>
#include <utility>
#include <variant>

namespace zc {

struct ErrorText {
  std::string text;
};

inline ErrorText error_text(std::string text) {
  return ErrorText{std::move(text)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ErrorText error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorText take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ErrorText> v_;
};

// For operations that succeed without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

}  // namespace zc
