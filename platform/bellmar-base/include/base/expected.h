// A value or an error: base::expected<T, E> holds one of the two.
//
//   base::expected<int, std::string> Parse(...) {
//     if (...) return base::unexpected<std::string>("bad");
//     return 5;
//   }
#ifndef BASE_EXPECTED_H_
#define BASE_EXPECTED_H_

#include <utility>
#include <variant>

namespace base {

template <typename E>
class unexpected {
 public:
  explicit unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename T, typename E>
class expected {
 public:
  expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  expected(unexpected<E> error)  // NOLINT
      : storage_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Only when has_value().
  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

  // Only when !has_value().
  E& error() & { return std::get<1>(storage_); }
  const E& error() const& { return std::get<1>(storage_); }

 private:
  std::variant<T, E> storage_;
};

}  // namespace base

#endif  // BASE_EXPECTED_H_
