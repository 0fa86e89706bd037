// Errors are values: a message and a chain of causes, passed up unchanged
// from where they arise. Nothing in the daemon throws across a module.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system error: "No such file or directory (os error 2)".
  static Error os(int errnum);
  // The same for the current value of errno.
  static Error last_os();

  const std::string& message() const { return message_; }
  // The underlying cause, or nullptr at the end of the chain.
  const Error* cause() const { return cause_.get(); }
  // The errno this error was made from, or 0 when it is not an OS error.
  int os_code() const { return os_code_; }

  // The message followed by each cause, joined by ": ".
  std::string render() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_code_ = 0;
};

// The value of a fallible operation, or its error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace quorvel
