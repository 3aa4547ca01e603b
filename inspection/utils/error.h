// The error value of the inspection programs: a chain of messages, the outermost context first and the
// innermost cause last, and Result<T>, which holds either a value or such an error.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace inspection {

class Error {
 public:
  explicit Error(std::string message);

  // An operating-system error: the system's message followed by " (os error N)".
  static Error from_errno(int errnum);
  // The same for the current value of errno.
  static Error last_os_error();

  // Puts `message` above this error as its new outermost message.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // All messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // The report printed at the programs' entry points: "Error: " and the outermost message; when causes
  // follow, an empty line, "Caused by:" and the causes, indented by four spaces when there is one and
  // numbered from 0 in a field of five when there are more. Ends with a newline.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T>
    requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, Error>) &&
             (!std::same_as<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  // On failure, puts `message` above the error; a value passes unchanged.
  Result context(std::string message) && {
    if (!ok()) return std::move(*this).error().context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string message) && {
    if (!ok()) return std::move(*error_).context(std::move(message));
    return {};
  }

 private:
  std::optional<Error> error_;
};

}  // namespace inspection
