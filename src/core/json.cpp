/*
 * Builds JSON text and reads it back. Writer appends to one string and keeps a stack of frames,
 * one per open object or array, whose entry counts decide where commas and indented newlines go.
 * quoteString and formatNumber give the text of strings and numbers. On the reading side, parse
 * runs nlohmann's event parser through a builder that counts nesting, and turns every thrown
 * exception into an Error with a shortened message. FirstValueEnd finds where a streamed value
 * ends without parsing it, and toValue and typeError help the read templates in the header.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qv::json {

// ---------------------------------------------------------------- writing

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Every value-writing call passes through here first. A value right after a key takes no
// separator, because key() already counted that entry. Otherwise the frame's count puts a comma
// before every entry but the first, and indented output starts a line at the depth of open
// containers: the second element of a top-level array gets ",\n  ".
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.count++ > 0) out_ += ',';
  if (indented_) newline(stack_.size());
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true});
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false});
}

// An empty container closes right after its opener ({} or []), since only a counted entry puts a
// newline inside it. The closer is indented to the parent's depth, which is taken after the pop.
void Writer::endObject() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (indented_ && any) newline(stack_.size());
  out_ += '}';
}

void Writer::endArray() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (indented_ && any) newline(stack_.size());
  out_ += ']';
}

// The key counts as the frame's entry, and afterKey_ makes the next value skip the comma and
// newline. So each key must be followed by exactly one value call, or the next call loses its
// separator.
void Writer::key(std::string_view k) {
  beforeValue();
  out_ += quoteString(k);
  out_ += indented_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  out_ += quoteString(s);
}

void Writer::number(double v) {
  beforeValue();
  out_ += formatNumber(v);
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

// Each number kind goes to the writer call of the same kind, so integers are never rewritten as
// doubles. Anything that is not a container, string, bool or number is written as null.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: byte order
        key(it.key());
        value(it.value());
      }
      endObject();
      break;
    case Value::value_t::array:
      beginArray();
      for (const auto& e : v) value(e);
      endArray();
      break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_integer: integer(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: unsignedInteger(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: number(v.get<double>()); break;
    default: null(); break;
  }
}

std::string quoteString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto d = utf8::decode(s, i);
    if (!d.valid) out += "\\ufffd";
    else if (d.rune == 0x2028) out += "\\u2028";
    else if (d.rune == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, d.width));
    i += d.width;
  }
  out += '"';
  return out;
}

std::string formatNumber(double v) {
  if (!std::isfinite(v)) return "null";  // not representable in JSON; never produced
  // This also catches -0, which would otherwise be written as "-0".
  if (v == 0) return "0";
  char buf[64];
  double a = std::fabs(v);
  // to_chars without a precision writes the shortest text that reads back to the same double.
  // Inside the range the plain form is used: 0.5 gives "0.5" and 1e20 gives
  // "100000000000000000000".
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // 1e-07 -> 1e-7: the exponent carries no leading zero.
    auto e = s.find('e');
    // digits points past the 'e' and its sign. The loop keeps at least one digit, so "1e-07"
    // becomes "1e-7" and "1e+21" stays as it is.
    std::size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------- reading

namespace {

// Deeper documents are refused rather than risk the stack: copying,
// converting and writing a value recurse once per level (about 1 KiB of stack
// per level in a sanitizer build), and our own documents nest a few levels.
constexpr std::size_t kMaxDepth = 512;

// Builds the parsed value while counting nesting.
class DepthLimitedBuilder {
 public:
  // Every event goes on to the DOM parser unchanged, except that container openers and closers
  // also move the depth count.
  explicit DepthLimitedBuilder(Parsed& out) : dom_(out, true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Parsed::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Parsed::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Parsed::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Parsed::binary_t& v) { return dom_.binary(v); }
  // depth_ always equals the current nesting. With kMaxDepth at 512, the 513th nested opener
  // throws before anything is built for it.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, tok, e);
  }

 private:
  // This throws instead of returning false, so that parse()'s catch turns the message into an
  // Error.
  bool enter() {
    if (++depth_ > kMaxDepth) throw std::runtime_error("json: exceeded max depth");
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Parsed> dom_;
  std::size_t depth_ = 0;
};

// The reader quotes the token it stopped in, which a hostile text can make a
// megabyte long; its end shows where reading stopped, so only that is kept.
std::string shortened(std::string message) {
  constexpr std::string_view kQuoted = "last read: '";
  constexpr std::size_t kKeep = 40;
  // A message without the marker, or one that does not end in the closing quote, is returned
  // unchanged.
  auto at = message.find(kQuoted);
  if (at == std::string::npos || message.back() != '\'') return message;
  std::size_t begin = at + kQuoted.size(), end = message.size() - 1;
  // A quoted token of 40 bytes or fewer is kept whole.
  if (end - begin <= kKeep) return message;
  std::size_t cut = end - kKeep;
  while (cut < end && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
  return message.substr(0, begin) + "..." + message.substr(cut);
}

// whole is passed as the parser's strict flag. When it is true, text after the value is an error;
// when false, reading stops after the first value. Any std::exception, including the depth limit,
// comes back as an Error.
Result<Parsed> parse(std::string_view text, bool whole) {
  try {
    Parsed out;
    DepthLimitedBuilder builder(out);
    Parsed::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, whole);
    return out;
  } catch (const std::exception& e) {
    return Error{shortened(e.what())};
  }
}

}  // namespace

Result<Parsed> parseDocument(std::string_view text) { return parse(text, true); }
Result<Parsed> parseFirst(std::string_view text) { return parse(text, false); }

// Scanning resumes at scanned_, so each call looks only at newly arrived bytes, and received must
// extend the previous text. Once done_ is set it stays set. For example, {"a":[1]} reaches depth 2
// at '[' and completes at '}' when the depth returns to 0.
bool FirstValueEnd::complete(std::string_view received) {
  for (; !done_ && scanned_ < received.size(); ++scanned_) {
    const char c = received[scanned_];
    if (inString_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') inString_ = false, done_ = depth_ == 0;
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!started_) {
      if (space) continue;
      started_ = true;
      if (c == '{' || c == '[') ++depth_;
      else if (c == '"') inString_ = true;
      else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) scalar_ = true;
      else done_ = true;
      continue;
    }
    if (scalar_) {
      // A number or literal ends at the first character that cannot go on with it.
      done_ = !(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                (c >= 'A' && c <= 'Z'));
      continue;
    }
    if (c == '"') inString_ = true;
    else if (c == '{' || c == '[') ++depth_;
    else if (c == '}' || c == ']') done_ = --depth_ == 0;
  }
  return done_;
}

// Every number kind becomes a double, and object keys move from document order into Value's byte
// order.
Value toValue(const Parsed& p) {
  switch (p.type()) {
    case Parsed::value_t::object: {
      Value out = Value::object();
      for (auto it = p.begin(); it != p.end(); ++it) out[it.key()] = toValue(it.value());
      return out;
    }
    case Parsed::value_t::array: {
      Value out = Value::array();
      for (const auto& e : p) out.push_back(toValue(e));
      return out;
    }
    case Parsed::value_t::string: return p.get_ref<const std::string&>();
    case Parsed::value_t::boolean: return p.get<bool>();
    case Parsed::value_t::number_integer:
    case Parsed::value_t::number_unsigned:
    case Parsed::value_t::number_float: return p.get<double>();
    default: return nullptr;
  }
}

namespace {
std::string describe(const Parsed& p) {
  switch (p.type()) {
    case Parsed::value_t::object: return "object";
    case Parsed::value_t::array: return "array";
    case Parsed::value_t::string: return "string";
    case Parsed::value_t::boolean: return "bool";
    case Parsed::value_t::number_integer:
    case Parsed::value_t::number_unsigned:
    // A number is shown with its value, so 1.5 reads "number 1.5".
    case Parsed::value_t::number_float: return "number " + formatNumber(p.get<double>());
    default: return "null";
  }
}
}  // namespace

// For a string under key "port" and want "int64", this gives: json: cannot unmarshal string into
// field "port" of type int64. An empty key writes "value" in place of the field.
Error typeError(const Parsed& p, std::string_view key, std::string_view want) {
  std::string text = "json: cannot unmarshal " + describe(p) + " into ";
  if (key.empty()) text += "value";
  else text += "field \"" + std::string(key) + "\"";
  text += " of type " + std::string(want);
  return Error{std::move(text)};
}

bool equalFold(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

// Strings are returned unquoted. Numbers use the %g-style form, so 1000000 becomes "1e+06".
// Objects and arrays come back compact-encoded.
std::string formatValue(const Value* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return formatShortestG(v->get<double>());
  return encode(*v);
}

}  // namespace qv::json
