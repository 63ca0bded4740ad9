#pragma once
// JSON for the whole program: the reader and the writer that a record's one
// field declaration (core/json_fields.hpp) drives in both directions.
//
// Writing: record fields in declared order (left out when empty where marked),
// free-form object keys in byte order, <, >, & and U+2028/U+2029 escaped,
// invalid UTF-8 as U+FFFD, numbers in their shortest round-trip form.
// Reading: a key matches a field exactly or, failing that, regardless of case;
// null and absent keys leave the zero value; a wrong type or a fraction for an
// integer field is an error; free-form numbers are doubles.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/result.hpp"

namespace qv::json {

// A free-form value; object keys are kept in byte order.
using Value = nlohmann::json;
// What the parser yields: objects keep document order, so that a later key
// wins over an earlier one that matches the same field.
using Parsed = nlohmann::ordered_json;

template <class T>
concept Record = requires { jsonFields(static_cast<const T*>(nullptr)); };

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(bool indented = false) : indented_(indented) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void number(double v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void boolean(bool b);
  void null();
  void value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);
  struct Frame {
    bool object;
    std::size_t count = 0;
  };
  bool indented_;
  bool afterKey_ = false;
  std::vector<Frame> stack_;
  std::string out_;
};

// The text of a JSON string literal, quotes included.
std::string quoteString(std::string_view s);
// The shortest text that reads back to the same double; exponent form only
// below 1e-6 and from 1e21 (1e-7, 1e+21).
std::string formatNumber(double v);

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class T, class C, class A> struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Value>) return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;
}
}  // namespace detail

template <class T>
void write(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (IsMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& member = v.*(fd.member);
            if (fd.omitWhenEmpty && isEmpty(member)) return;
            w.key(fd.key);
            write(w, member);
          };
          (one(f), ...);
        },
        jsonFields(static_cast<const T*>(nullptr)));
    w.endObject();
  }
}

// Compact form, as sent on the wire and signed.
template <class T>
std::string encode(const T& v) {
  Writer w(false);
  write(w, v);
  return w.take();
}

// Indented form (two spaces, ": "), as written to files and printed.
template <class T>
std::string encodeIndented(const T& v) {
  Writer w(true);
  write(w, v);
  return w.take();
}

// ---------------------------------------------------------------- reading

// Parses a whole document: text after the value is an error.
Result<Parsed> parseDocument(std::string_view text);
// Parses the first value only; whatever follows it is not examined.
Result<Parsed> parseFirst(std::string_view text);

// Tells, as a text arrives piece by piece, when its first JSON value is
// complete, without parsing it: the end of the outermost object, array or
// string, or the character after a number or literal. A text that cannot
// begin a value is complete at once (reading it fails anyway).
class FirstValueEnd {
 public:
  // `received`: the whole text so far, longer at every call.
  bool complete(std::string_view received);

 private:
  std::size_t scanned_ = 0;
  int depth_ = 0;
  bool started_ = false, scalar_ = false, inString_ = false, escaped_ = false, done_ = false;
};

// Converts parsed input into a free-form value (numbers become doubles).
Value toValue(const Parsed& p);

Error typeError(const Parsed& p, std::string_view key, std::string_view want);
bool equalFold(std::string_view a, std::string_view b);

template <class T>
Status read(const Parsed& in, T& out, std::string_view key = {}) {
  using namespace detail;
  if (in.is_null()) {
    // null leaves a record or a scalar as it is; it empties a list, a map,
    // an optional or a free-form value.
    if constexpr (IsOptional<T>::value) out.reset();
    else if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    else if constexpr (std::is_same_v<T, Value>) out = nullptr;
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return typeError(in, key, "string");
    out = in.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_boolean()) return typeError(in, key, "bool");
    out = in.template get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (in.is_number_integer() && !in.is_number_unsigned()) out = in.template get<std::int64_t>();
    else if (in.is_number_unsigned() && in.template get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
      out = static_cast<std::int64_t>(in.template get<std::uint64_t>());
    else return typeError(in, key, "int64");
  } else if constexpr (std::is_same_v<T, double>) {
    if (!in.is_number()) return typeError(in, key, "float64");
    out = in.template get<double>();
  } else if constexpr (std::is_same_v<T, Value>) {
    // A value that holds an object is filled as a free-form object: only an
    // object decodes into it, adding its keys and replacing equal ones.
    if (out.is_object()) {
      if (!in.is_object()) return typeError(in, key, "object");
      for (auto it = in.begin(); it != in.end(); ++it) out[it.key()] = toValue(it.value());
    } else {
      out = toValue(in);
    }
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto st = read(in, inner, key); !st) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) return typeError(in, key, "array");
    out.clear();
    for (const auto& e : in) {
      typename T::value_type item{};
      if (auto st = read(e, item, key); !st) return st;
      out.push_back(std::move(item));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!in.is_object()) return typeError(in, key, "object");
    for (auto it = in.begin(); it != in.end(); ++it) {
      typename T::mapped_type item{};
      if (auto st = read(it.value(), item, it.key()); !st) return st;
      out[it.key()] = std::move(item);
    }
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (!in.is_object()) return typeError(in, key, "object");
    Status st;
    // Each field takes the key that matches it exactly (of exact duplicates
    // the parser kept the last), or failing that the last key that matches
    // it regardless of case.
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (!st) return;
            auto found = in.find(fd.key);
            if (found == in.end())
              for (auto it = in.begin(); it != in.end(); ++it)
                if (equalFold(fd.key, it.key())) found = it;
            if (found != in.end()) st = read(found.value(), out.*(fd.member), fd.key);
          };
          (one(f), ...);
        },
        jsonFields(static_cast<const T*>(nullptr)));
    return st;
  }
  return {};
}

// Reads a whole document into `out`; text after the value is an error.
template <class T>
Status decode(std::string_view text, T& out) {
  auto parsed = parseDocument(text);
  if (!parsed) return parsed.error();
  return read(*parsed, out);
}

// Reads the first JSON value of `text` into `out` (a stream read).
template <class T>
Status decodeFirst(std::string_view text, T& out) {
  auto parsed = parseFirst(text);
  if (!parsed) return parsed.error();
  return read(*parsed, out);
}

// The text form of a received value inside a message ("HTTP %d: %v"):
// text verbatim, true/false, shortest number (1e+06), "<nil>" when absent.
std::string formatValue(const Value* v);

}  // namespace qv::json
