/*
 * Implements a tree of values in which each node holds nothing, a scalar, a string, a dictionary
 * or a list. Trees are moved from place to place, and a deep copy is made through Clone(). The
 * Find functions of a dictionary report a missing key or a wrong type softly, while the Get and
 * Take functions of Value end the process through CHECK on a wrong type. Test the type first, or
 * use the typed Find functions, when the data comes from outside.
 */
#include "base/values.h"

#include "base/logging.h"

namespace base {

Value::Dict::Dict() = default;
Value::Dict::Dict(Dict&&) noexcept = default;
Value::Dict& Value::Dict::operator=(Dict&&) noexcept = default;
Value::Dict::~Dict() = default;

// Copies nested values through Value::Clone(), which calls back here for dictionaries, so the call
// depth follows the nesting of the tree.
Value::Dict Value::Dict::Clone() const {
  Dict copy;
  for (const auto& [key, value] : storage_) copy.storage_.emplace(key, value.Clone());
  return copy;
}

// The result points at the stored value, not a copy, and must not be used after the dictionary is
// gone.
Value* Value::Dict::Find(std::string_view key) {
  const auto it = storage_.find(key);
  return it == storage_.end() ? nullptr : &it->second;
}

const Value* Value::Dict::Find(std::string_view key) const {
  const auto it = storage_.find(key);
  return it == storage_.end() ? nullptr : &it->second;
}

// A missing key and a value of another type both give nullopt; callers that need to tell them
// apart have to use Find().
std::optional<bool> Value::Dict::FindBool(std::string_view key) const {
  const Value* value = Find(key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->GetBool();
}

std::optional<int> Value::Dict::FindInt(std::string_view key) const {
  const Value* value = Find(key);
  if (value == nullptr || !value->is_int()) return std::nullopt;
  return value->GetInt();
}

std::optional<double> Value::Dict::FindDouble(std::string_view key) const {
  const Value* value = Find(key);
  // An integer is accepted as well, since a number written as 3 is stored as an int; GetDouble()
  // converts it.
  if (value == nullptr || !(value->is_double() || value->is_int())) return std::nullopt;
  return value->GetDouble();
}

const std::string* Value::Dict::FindString(std::string_view key) const {
  const Value* value = Find(key);
  return value != nullptr && value->is_string() ? &value->GetString() : nullptr;
}

const Value::Dict* Value::Dict::FindDict(std::string_view key) const {
  const Value* value = Find(key);
  return value != nullptr && value->is_dict() ? &value->GetDict() : nullptr;
}

Value::Dict* Value::Dict::FindDict(std::string_view key) {
  Value* value = Find(key);
  return value != nullptr && value->is_dict() ? &value->GetDict() : nullptr;
}

const Value::List* Value::Dict::FindList(std::string_view key) const {
  const Value* value = Find(key);
  return value != nullptr && value->is_list() ? &value->GetList() : nullptr;
}

// Replaces the value under an existing key, so the last of several duplicates wins: setting "a" to
// 1 and then to 2 leaves 2. The returned pointer refers to the stored value.
Value* Value::Dict::Set(std::string_view key, Value&& value) {
  const auto it = storage_.find(key);
  if (it != storage_.end()) {
    // Assigned in place, so a pointer from an earlier Find() for this key now sees the new value.
    it->second = std::move(value);
    return &it->second;
  }
  return &storage_.emplace(std::string(key), std::move(value)).first->second;
}

bool operator==(const Value::Dict& a, const Value::Dict& b) { return a.storage_ == b.storage_; }

Value::List::List() = default;
Value::List::List(List&&) noexcept = default;
Value::List& Value::List::operator=(List&&) noexcept = default;
Value::List::~List() = default;

Value::List Value::List::Clone() const {
  List copy;
  copy.storage_.reserve(storage_.size());
  for (const Value& value : storage_) copy.storage_.push_back(value.Clone());
  return copy;
}

void Value::List::Append(Value&& value) { storage_.push_back(std::move(value)); }

bool operator==(const Value::List& a, const Value::List& b) { return a.storage_ == b.storage_; }

Value::Value() = default;
Value::Value(bool value) : data_(value) {}
Value::Value(int value) : data_(value) {}
Value::Value(double value) : data_(value) {}
Value::Value(std::string value) : data_(std::move(value)) {}
// Without this overload a string literal would convert to bool and be stored as true. The pointer
// must not be null.
Value::Value(const char* value) : data_(std::string(value)) {}
Value::Value(Dict&& value) : data_(std::move(value)) {}
Value::Value(List&& value) : data_(std::move(value)) {}
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Scalars and strings are copied directly; containers are cloned level by level, so the result
// shares nothing with the source.
Value Value::Clone() const {
  switch (type()) {
    case Type::NONE: return Value();
    case Type::BOOLEAN: return Value(std::get<bool>(data_));
    case Type::INTEGER: return Value(std::get<int>(data_));
    case Type::DOUBLE: return Value(std::get<double>(data_));
    case Type::STRING: return Value(std::get<std::string>(data_));
    case Type::DICT: return Value(std::get<Dict>(data_).Clone());
    case Type::LIST: return Value(std::get<List>(data_).Clone());
  }
  return Value();
}

bool Value::GetBool() const {
  CHECK(is_bool());
  return std::get<bool>(data_);
}

int Value::GetInt() const {
  CHECK(is_int());
  return std::get<int>(data_);
}

double Value::GetDouble() const {
  // Integers widen to double here, whereas GetInt() does not accept a double.
  if (is_int()) return std::get<int>(data_);
  CHECK(is_double());
  return std::get<double>(data_);
}

const std::string& Value::GetString() const {
  CHECK(is_string());
  return std::get<std::string>(data_);
}

const Value::Dict& Value::GetDict() const {
  CHECK(is_dict());
  return std::get<Dict>(data_);
}

Value::Dict& Value::GetDict() {
  CHECK(is_dict());
  return std::get<Dict>(data_);
}

const Value::List& Value::GetList() const {
  CHECK(is_list());
  return std::get<List>(data_);
}

Value::List& Value::GetList() {
  CHECK(is_list());
  return std::get<List>(data_);
}

// Callable only on an rvalue, as in std::move(value).TakeDict(). The contents move out, but the
// source still reports the dictionary type and should not be read for its old entries.
Value::Dict Value::TakeDict() && {
  CHECK(is_dict());
  return std::move(std::get<Dict>(data_));
}

Value::List Value::TakeList() && {
  CHECK(is_list());
  return std::move(std::get<List>(data_));
}

// The held type is compared before the content, so the integer 1 and the double 1.0 are not equal.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace base
