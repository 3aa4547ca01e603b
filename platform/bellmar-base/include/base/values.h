// Values of JSON documents: none, booleans, integers, doubles, strings, dictionaries and lists.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// Holds exactly one JSON value at a time. Values can be moved but not copied, so duplicating a
// whole tree has to be spelled out with Clone().
class Value {
 public:
  // The order must match the alternatives of data_, because type() casts the variant's index
  // straight to this enum. DICT is 5, and Dict is the alternative at index 5; a new kind has to go
  // at the same place in both lists.
  enum class Type { NONE, BOOLEAN, INTEGER, DOUBLE, STRING, DICT, LIST };

  // Declared ahead of its definition because Dict::FindList() returns a pointer to it.
  class List;

  // A dictionary with its keys in ascending byte order.
  class Dict {
   public:
    using Storage = std::map<std::string, Value, std::less<>>;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;

    Dict();
    Dict(Dict&&) noexcept;
    Dict& operator=(Dict&&) noexcept;
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
    ~Dict();

    Dict Clone() const;

    bool empty() const { return storage_.empty(); }
    size_t size() const { return storage_.size(); }
    // Iteration yields pairs whose key is const; the value can be changed in place, but a key
    // cannot, since that would break the map's ordering.
    iterator begin() { return storage_.begin(); }
    iterator end() { return storage_.end(); }
    const_iterator begin() const { return storage_.begin(); }
    const_iterator end() const { return storage_.end(); }

    // The value at `key`, or null when there is none.
    Value* Find(std::string_view key);
    const Value* Find(std::string_view key) const;
    // The value at `key` when it has the type asked for.
    std::optional<bool> FindBool(std::string_view key) const;
    std::optional<int> FindInt(std::string_view key) const;
    // An integer also reads as a double.
    std::optional<double> FindDouble(std::string_view key) const;
    // Returns a pointer rather than a string, which lets a missing entry be told apart from one
    // holding an empty string.
    const std::string* FindString(std::string_view key) const;
    const Dict* FindDict(std::string_view key) const;
    Dict* FindDict(std::string_view key);
    const List* FindList(std::string_view key) const;

    // Sets (or replaces) the value at `key`.
    Value* Set(std::string_view key, Value&& value);

    friend bool operator==(const Dict& a, const Dict& b);

   private:
    // The std::less<> comparator accepts a std::string_view directly, so a search needs no
    // temporary std::string. Map nodes stay where they are, so a pointer to one value survives the
    // insertion of other keys.
    Storage storage_;
  };

  class List {
   public:
    using Storage = std::vector<Value>;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;

    List();
    List(List&&) noexcept;
    List& operator=(List&&) noexcept;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List();

    List Clone() const;

    bool empty() const { return storage_.empty(); }
    size_t size() const { return storage_.size(); }
    iterator begin() { return storage_.begin(); }
    iterator end() { return storage_.end(); }
    const_iterator begin() const { return storage_.begin(); }
    const_iterator end() const { return storage_.end(); }
    // The index is not checked and must be below size().
    Value& operator[](size_t index) { return storage_[index]; }
    const Value& operator[](size_t index) const { return storage_[index]; }

    void Append(Value&& value);

    friend bool operator==(const List& a, const List& b);

   private:
    // The elements are stored contiguously, so growth can move them: do not hold a reference,
    // pointer or iterator to an element across Append().
    Storage storage_;
  };

  Value();
  explicit Value(bool value);
  explicit Value(int value);
  explicit Value(double value);
  explicit Value(std::string value);
  // Without this overload a string literal would pick the bool constructor, because pointer to
  // bool is a built-in conversion and beats the one to std::string.
  explicit Value(const char* value);
  explicit Value(Dict&& value);
  explicit Value(List&& value);
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Value Clone() const;

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_none() const { return type() == Type::NONE; }
  bool is_bool() const { return type() == Type::BOOLEAN; }
  bool is_int() const { return type() == Type::INTEGER; }
  bool is_double() const { return type() == Type::DOUBLE; }
  bool is_string() const { return type() == Type::STRING; }
  bool is_dict() const { return type() == Type::DICT; }
  bool is_list() const { return type() == Type::LIST; }

  // The getters expect the matching type (checked); GetDouble also takes an integer.
  bool GetBool() const;
  int GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  const Dict& GetDict() const;
  Dict& GetDict();
  const List& GetList() const;
  List& GetList();
  // Callable only on an rvalue, as in std::move(value).TakeDict(), which makes it visible at the
  // call that the value is being given up.
  Dict TakeDict() &&;
  List TakeList() &&;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // std::monostate comes first, so a default-constructed variant has index 0, which type() reports
  // as NONE. Dict and List are held by value and must therefore be complete types by this line.
  std::variant<std::monostate, bool, int, double, std::string, Dict, List> data_;
};

}  // namespace base

#endif  // BASE_VALUES_H_
