#include "base/json_reader.h"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {
namespace {

// Builds the value while the parser walks the text, so neither the parse nor the build recurses;
// a container opened beyond the depth limit stops the parse.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Value()); }
  bool boolean(bool value) override { return Add(Value(value)); }
  bool number_integer(number_integer_t value) override {
    if (value >= INT_MIN && value <= INT_MAX) return Add(Value(static_cast<int>(value)));
    return Add(Value(static_cast<double>(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value <= static_cast<number_unsigned_t>(INT_MAX)) return Add(Value(static_cast<int>(value)));
    return Add(Value(static_cast<double>(value)));
  }
  bool number_float(number_float_t value, const string_t&) override { return Add(Value(value)); }
  bool string(string_t& value) override { return Add(Value(std::move(value))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return Open(Value(Value::Dict())); }
  bool key(string_t& value) override {
    keys_.back() = std::move(value);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(Value::List())); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<Value> Result() {
    if (!done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  // Places a finished value in the open container, or makes it the document.
  bool Add(Value&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return true;
    }
    Value& parent = open_.back();
    if (parent.is_dict()) {
      parent.GetDict().Set(keys_.back(), std::move(value));
    } else {
      parent.GetList().Append(std::move(value));
    }
    return true;
  }

  bool Open(Value&& container) {
    if (open_.size() >= static_cast<size_t>(JSONReader::kStackMaxDepth)) return false;
    open_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }

  bool Close() {
    Value finished = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return Add(std::move(finished));
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;
  Value root_;
  bool done_ = false;
};

}  // namespace

std::optional<Value> JSONReader::Read(std::string_view json, int /*options*/) {
  // The parser takes a zero byte for the end of the input, which would make "{}\0junk" a
  // document; no valid document holds one (not even inside a string, where it must be escaped).
  if (json.find('\0') != std::string_view::npos) return std::nullopt;
  ValueBuilder builder;
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.Result();
}

}  // namespace base
