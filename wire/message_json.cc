/*
 * Converts protobuf messages to compact JSON text and back, walking fields through descriptors and
 * reflection so that no message type is named here. Writing starts in AppendMessageJson, which
 * skips empty fields and hands the rest to AppendMap, AppendRepeatedElement or AppendSingular;
 * nested messages recurse into it. Reading starts in FromMessageJson, which parses the whole text
 * into a document before ReadObject, ReadValue and ReadMapEntry recurse through it and fill the
 * target. Numbers pass through WholeNumberDomParser during the parse, so ReadInteger later finds
 * whole values already stored as integers.
 */
#include "wire/message_json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/json_string.h"

namespace wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

template <typename T>
void AppendNumber(std::string& out, T v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room. It writes no terminating NUL, which is why the append is bounded by
  // `end`.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendFloating(std::string& out, double v) {
  // Without a precision argument to_chars gives the shortest text that reads back to the same
  // double, independent of locale; that takes at most 24 characters.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// True when a singular field holds its zero value (or, for a message, is absent): such
// members are left out of the JSON form.
bool IsEmpty(const Message& m, const Reflection& r, const FieldDescriptor& f) {
  // Scalars are judged by value, not by presence, so a field explicitly set to 0 is dropped like
  // one never set. Negative zero compares equal to 0 and is dropped too.
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r.GetInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r.GetInt64(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r.GetUInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r.GetUInt64(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r.GetDouble(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r.GetFloat(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r.GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r.GetEnumValue(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      // GetStringReference may return a reference to `scratch`, so `scratch` has to live as long
      // as the result is used.
      std::string scratch;
      return r.GetStringReference(m, &f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A nested message counts by presence: one that is set but has no content is still written,
      // as {}.
      return !r.HasField(m, &f);
  }
  return true;
}

void AppendSingular(std::string& out, const Message& m, const Reflection& r,
                    const FieldDescriptor& f) {
  // Writes the value without asking whether it is empty. AppendMessageJson has filtered empty
  // fields by then, while AppendMap relies on an empty map value still being written, as in
  // "a":"".
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, r.GetInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, r.GetInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, r.GetUInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, r.GetUInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendFloating(out, r.GetDouble(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendFloating(out, r.GetFloat(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append(r.GetBool(m, &f) ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // GetEnumValue yields the plain number, so a value the enum does not declare is written like
      // any other.
      AppendNumber(out, r.GetEnumValue(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = r.GetStringReference(m, &f, &scratch);
      // Both string and bytes fields have CPPTYPE_STRING; only type() tells them apart. Bytes
      // become base64, text goes through the JSON escaper.
      if (f.type() == FieldDescriptor::TYPE_BYTES) {
        AppendJsonBytes(out, s);
      } else {
        common::AppendJsonString(out, s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AppendMessageJson(out, r.GetMessage(m, &f));
      break;
  }
}

void AppendRepeatedElement(std::string& out, const Message& m, const Reflection& r,
                           const FieldDescriptor& f, int i) {
  // Mirrors AppendSingular with the indexed getters, since reflection has separate calls for
  // repeated fields. A change to how a kind is written has to be made in both, or the same value
  // would look different inside an array.
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, r.GetRepeatedInt32(m, &f, i));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, r.GetRepeatedInt64(m, &f, i));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, r.GetRepeatedUInt32(m, &f, i));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, r.GetRepeatedUInt64(m, &f, i));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendFloating(out, r.GetRepeatedDouble(m, &f, i));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendFloating(out, r.GetRepeatedFloat(m, &f, i));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append(r.GetRepeatedBool(m, &f, i) ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      AppendNumber(out, r.GetRepeatedEnumValue(m, &f, i));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = r.GetRepeatedStringReference(m, &f, i, &scratch);
      if (f.type() == FieldDescriptor::TYPE_BYTES) {
        AppendJsonBytes(out, s);
      } else {
        common::AppendJsonString(out, s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // An element with no content is written as {}, so the array keeps its length and positions.
      AppendMessageJson(out, r.GetRepeatedMessage(m, &f, i));
      break;
  }
}

// The map key as member name: string keys as they are, other key kinds in decimal.
std::string MapKeyText(const Message& entry, const FieldDescriptor& key) {
  const Reflection& r = *entry.GetReflection();
  std::string s;
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r.GetString(entry, &key);
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(s, r.GetInt32(entry, &key));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(s, r.GetInt64(entry, &key));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(s, r.GetUInt32(entry, &key));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(s, r.GetUInt64(entry, &key));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      // Bool keys come out as words rather than digits.
      s = r.GetBool(entry, &key) ? "true" : "false";
      break;
    // Protobuf allows only integer, bool and string map keys, so the remaining kinds do not occur
    // here.
    default:
      break;
  }
  return s;
}

void AppendMap(std::string& out, const Message& m, const Reflection& r, const FieldDescriptor& f) {
  const Descriptor& entry_type = *f.message_type();
  const FieldDescriptor& key = *entry_type.map_key();
  const FieldDescriptor& value = *entry_type.map_value();
  const int n = r.FieldSize(m, &f);
  // The pairs own their key text but only point at the entries inside `m`, which must stay
  // unchanged until the writing below is done.
  std::vector<std::pair<std::string, const Message*>> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Message& e = r.GetRepeatedMessage(m, &f, i);
    entries.emplace_back(MapKeyText(e, key), &e);
  }
  // Map iteration order is unspecified; the form wants keys in byte order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    common::AppendJsonString(out, entries[i].first);
    out.push_back(':');
    const Message& e = *entries[i].second;
    AppendSingular(out, e, *e.GetReflection(), value);
  }
  out.push_back('}');
}

// ---- reading ----

common::Status Mismatch(const FieldDescriptor& f, std::string_view what) {
  // The full name includes the enclosing message, so an error deep in a nested document still
  // identifies its field. Functions returning a Result rewrap this status's error, because their
  // value type differs.
  return common::Fail("message JSON: field " + f.full_name() + ": " + std::string(what));
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Unsigned char keeps bytes of 0x80 and above out of the letter ranges; they must match
    // exactly, as no folding is done beyond A to Z.
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

const FieldDescriptor* FindField(const Descriptor& d, const std::string& name) {
  // The exact name wins even if an earlier field differs from it only in case. Failing that, the
  // first field in declaration order that matches without regard to case is taken.
  if (const FieldDescriptor* f = d.FindFieldByName(name)) return f;
  for (int i = 0; i < d.field_count(); ++i) {
    if (AsciiEqualFold(d.field(i)->name(), name)) return d.field(i);
  }
  return nullptr;
}

common::Result<std::string> DecodeBase64(const FieldDescriptor& f, const std::string& text) {
  // Line breaks are dropped before the length check, so wrapped base64 is accepted: "Y\nm9k"
  // becomes "Ym9k" and decodes to "bod". Other whitespace fails the alphabet check below.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::unexpected(Mismatch(f, "bad base64").error());
  // At most two trailing '=' count as padding. Any further '=' falls under the alphabet check,
  // which is how "AQ==AQ==" is refused: its third character is not in the alphabet.
  size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  // Checked here because EVP_DecodeBlock itself tolerates some surrounding whitespace, which this
  // form does not.
  for (size_t i = 0; i + pad < clean.size(); ++i) {
    const char c = clean[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return std::unexpected(Mismatch(f, "bad base64").error());
  }
  // Four characters decode to three bytes, and EVP_DecodeBlock writes full groups, so the buffer
  // needs room for the padding bytes too.
  std::string raw(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return raw;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) {
    return std::unexpected(Mismatch(f, "bad base64").error());
  }
  // The returned length counts padding as zero bytes. "AQI=" gives n = 3 and pad = 1, leaving the
  // two bytes 01 02.
  raw.resize(static_cast<size_t>(n) - pad);
  return raw;
}

// The value of a JSON number's text when it is a whole number within 64 bits ("5.0",
// "1e2", "-7.00e1"), read exactly from its digits, never through floating point.
struct WholeNumber {
  bool negative;
  uint64_t magnitude;
};
std::optional<WholeNumber> WholeValueOf(std::string_view text) {
  // The text is treated as digits times a power of ten. For "-7.00e1" the digits are 700 and the
  // exponent is -2 + 1 = -1; stripping two zeros gives 7 and exponent 1, and appending one zero
  // gives 70.
  WholeNumber out{false, 0};
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  std::string digits;  // integer and fraction digits, the decimal point dropped
  int64_t exponent = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits += text[i];
      --exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int64_t e = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The cap keeps `e` below 1000000, so a very long exponent cannot overflow the integer.
      if (e < 100000) e = e * 10 + (text[i] - '0');  // far beyond any 64-bit value
    }
    exponent += minus ? -e : e;
  }
  // Leading zeros go first. A nonzero digit is then certain to remain, so the loop that strips
  // trailing zeros stops before `digits` is empty.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return out;  // zero, however written
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // With trailing zeros gone, a negative exponent means a nonzero digit stands after the decimal
  // point. "5.000000000000000001" ends with exponent -18 and is refused, while "1000e-3" reaches
  // exponent 0 and yields 1.
  if (exponent < 0) return std::nullopt;  // a fraction remains
  // The largest uint64 has 20 digits. Testing the length first also keeps the append small for
  // input such as 1e99999; from_chars then refuses 20-digit values that are still too large.
  if (digits.size() + static_cast<size_t>(exponent) > 20) return std::nullopt;
  digits.append(static_cast<size_t>(exponent), '0');
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Builds the document as the standard reader does, except that a number written with a
// fraction or an exponent whose value is whole and fits 64 bits ("5.0", "1e2") is kept
// as that integer: integer fields take numbers that are whole, however they are written.
class WholeNumberDomParser {
 public:
  // The builder writes straight into `root`, which must outlive the parser.
  explicit WholeNumberDomParser(Json& root) : dom_(root) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    // `text` is the number as written, so digits already lost in `v` are still available. Integers
    // too long for 64 bits also arrive here; they have no whole value in range and stay floats.
    if (auto whole = WholeValueOf(text)) {
      if (!whole->negative) return dom_.number_unsigned(whole->magnitude);
      if (whole->magnitude <= uint64_t{1} << 63) {
        // Subtracting in unsigned arithmetic avoids negating a value int64 cannot hold: magnitude
        // 2^63 wraps to the bit pattern of INT64_MIN. Larger negative magnitudes fall through and
        // stay floats.
        return dom_.number_integer(static_cast<int64_t>(uint64_t{0} - whole->magnitude));
      }
    }
    return dom_.number_float(v, text);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  // The builder throws the exception it is given, which ends the parse and reaches the catch in
  // FromMessageJson.
  template <typename Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

template <typename T>
common::Result<T> ReadInteger(const FieldDescriptor& f, const Json& v) {
  // This test comes first because is_number_integer is also true for unsigned values, and reading
  // one above INT64_MAX as int64 would turn it negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(Mismatch(f, "integer out of range").error());
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
    // The split avoids comparing a signed value with an unsigned limit, where a negative `s` would
    // be converted to a huge positive number.
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return std::unexpected(Mismatch(f, "integer out of range").error());
      if (static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) {
        return std::unexpected(Mismatch(f, "integer out of range").error());
      }
    } else {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) {
        return std::unexpected(Mismatch(f, "integer out of range").error());
      }
    }
    return static_cast<T>(s);
  }
  // Whole numbers within 64 bits were made integers by the reader; a float left here is
  // a fraction, or whole and too large.
  if (v.is_number_float() && std::abs(v.get<double>()) >= 9.2e18) {
    return std::unexpected(Mismatch(f, "integer out of range").error());
  }
  if (v.is_number()) return std::unexpected(Mismatch(f, "number is not a whole integer").error());
  return std::unexpected(Mismatch(f, "expected a number").error());
}

// Declared ahead because ReadValue and ReadObject call each other for nested messages.
common::Status ReadObject(const Json& obj, Message* m);

// Reads one value of field `f` (a singular field, or one element of a repeated one) and
// stores it through `set_*`: `repeated` selects Add* over Set*.
common::Status ReadValue(const FieldDescriptor& f, const Json& v, Message* m, bool repeated) {
  const Reflection& r = *m->GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto x = ReadInteger<int32_t>(f, v);
      if (!x) return std::unexpected(x.error());
      repeated ? r.AddInt32(m, &f, *x) : r.SetInt32(m, &f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto x = ReadInteger<int64_t>(f, v);
      if (!x) return std::unexpected(x.error());
      repeated ? r.AddInt64(m, &f, *x) : r.SetInt64(m, &f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto x = ReadInteger<uint32_t>(f, v);
      if (!x) return std::unexpected(x.error());
      repeated ? r.AddUInt32(m, &f, *x) : r.SetUInt32(m, &f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto x = ReadInteger<uint64_t>(f, v);
      if (!x) return std::unexpected(x.error());
      repeated ? r.AddUInt64(m, &f, *x) : r.SetUInt64(m, &f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Enums travel as their numbers; proto3 enums are open, so any int32 is kept.
      auto x = ReadInteger<int32_t>(f, v);
      if (!x) return std::unexpected(x.error());
      repeated ? r.AddEnumValue(m, &f, *x) : r.SetEnumValue(m, &f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (!v.is_number()) return Mismatch(f, "expected a number");
      // Accepts integers as well, which matters because the parser has already turned a text like
      // 5.0 into the integer 5.
      const double d = v.get<double>();
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        repeated ? r.AddDouble(m, &f, d) : r.SetDouble(m, &f, d);
      } else {
        repeated ? r.AddFloat(m, &f, static_cast<float>(d))
                 : r.SetFloat(m, &f, static_cast<float>(d));
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!v.is_boolean()) return Mismatch(f, "expected true or false");
      repeated ? r.AddBool(m, &f, v.get<bool>()) : r.SetBool(m, &f, v.get<bool>());
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return Mismatch(f, "expected a string");
      std::string s = v.get<std::string>();
      if (f.type() == FieldDescriptor::TYPE_BYTES) {
        auto raw = DecodeBase64(f, s);
        if (!raw) return std::unexpected(raw.error());
        s = std::move(*raw);
      }
      repeated ? r.AddString(m, &f, std::move(s)) : r.SetString(m, &f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.is_object()) return Mismatch(f, "expected an object");
      // MutableMessage makes the field present even when the object is {}, and returns the
      // existing message if there is one, so new members merge into it.
      Message* sub = repeated ? r.AddMessage(m, &f) : r.MutableMessage(m, &f);
      return ReadObject(v, sub);
    }
  }
  return Mismatch(f, "unsupported field type");
}

common::Status ReadMapEntry(const FieldDescriptor& f, const std::string& key, const Json& v,
                            Message* m) {
  const Reflection& r = *m->GetReflection();
  const Descriptor& entry_type = *f.message_type();
  const FieldDescriptor& kf = *entry_type.map_key();
  const FieldDescriptor& vf = *entry_type.map_value();
  if (kf.cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return Mismatch(f, "only string map keys are read");
  }
  // Through reflection a map is filled like a repeated field of key and value entries.
  Message* entry = r.AddMessage(m, &f);
  entry->GetReflection()->SetString(entry, &kf, key);
  // A null value keeps the key with a zero value, unlike a null field, which is skipped
  // altogether.
  if (v.is_null()) return {};
  // The value is a singular field of the entry, hence no Add call even though the map itself is
  // repeated.
  return ReadValue(vf, v, entry, false);
}

common::Status ReadObject(const Json& obj, Message* m) {
  const Descriptor& d = *m->GetDescriptor();
  for (const auto& [name, v] : obj.items()) {
    const FieldDescriptor* f = FindField(d, name);
    // Null is skipped before the kind checks, so it is accepted for arrays, maps and objects
    // alike.
    if (f == nullptr || v.is_null()) continue;
    // Maps have to be tested before is_repeated, which is true for them as well.
    if (f->is_map()) {
      if (!v.is_object()) return Mismatch(*f, "expected an object");
      for (const auto& [key, ev] : v.items()) {
        // The first error ends the read; what was stored before it stays in `m`.
        if (auto st = ReadMapEntry(*f, key, ev, m); !st) return st;
      }
    } else if (f->is_repeated()) {
      if (!v.is_array()) return Mismatch(*f, "expected an array");
      // Elements are added after those `m` already holds; nothing is cleared first.
      for (const Json& ev : v) {
        if (ev.is_null()) {
          // A null element stands for the element's zero value.
          if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            m->GetReflection()->AddMessage(m, f);
            continue;
          }
          // Json("") also serves bytes fields, since empty base64 decodes to no bytes. Json(0)
          // covers integers, enums and floating types.
          const Json zero = f->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? Json("")
                            : f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL ? Json(false)
                                                                             : Json(0);
          if (auto st = ReadValue(*f, zero, m, true); !st) return st;
          continue;
        }
        if (auto st = ReadValue(*f, ev, m, true); !st) return st;
      }
    } else {
      if (auto st = ReadValue(*f, v, m, false); !st) return st;
    }
  }
  return {};
}

}  // namespace

void AppendJsonBytes(std::string& out, std::string_view bytes) {
  out.push_back('"');
  const size_t at = out.size();
  // Each started group of three bytes takes four characters: 2 bytes give 4, 4 bytes give 8, and
  // none gives 0, written as "".
  const size_t len = (bytes.size() + 2) / 3 * 4;
  out.resize(at + len + 1);  // EVP_EncodeBlock writes a terminating NUL
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  // Cuts off the NUL, which would otherwise end up inside the JSON text.
  out.resize(at + len);
  out.push_back('"');
}

void AppendMessageJson(std::string& out, const Message& m) {
  const Descriptor& d = *m.GetDescriptor();
  const Reflection& r = *m.GetReflection();
  out.push_back('{');
  bool first = true;
  // field(i) follows the order of declaration in the message, not the field numbers. The digests
  // depend on that order.
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.is_repeated()) {
      // Repeated fields and maps have no presence of their own, so emptiness is their element
      // count.
      if (r.FieldSize(m, &f) == 0) continue;
    } else if (IsEmpty(m, r, f)) {
      continue;
    }
    // The comma hangs on the first written member, not on `i`, because leading fields may have
    // been skipped.
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.name());  // declared names are plain identifiers: nothing to escape
    out.append("\":");
    if (f.is_map()) {
      AppendMap(out, m, r, f);
    } else if (f.is_repeated()) {
      out.push_back('[');
      const int n = r.FieldSize(m, &f);
      for (int k = 0; k < n; ++k) {
        if (k) out.push_back(',');
        AppendRepeatedElement(out, m, r, f, k);
      }
      out.push_back(']');
    } else {
      AppendSingular(out, m, r, f);
    }
  }
  out.push_back('}');
}

common::Result<std::string> ToMessageJson(const Message& m) {
  // The writer has no failing step, so the result holds a value.
  std::string out;
  AppendMessageJson(out, m);
  return out;
}

common::Status FromMessageJson(std::string_view json, Message* m) {
  Json doc;
  try {
    // The document is complete before any field is set, so malformed JSON leaves `m` untouched.
    WholeNumberDomParser sax(doc);
    // sax_parse insists on the end of input by default, so text after the object is an error.
    // Syntax errors are thrown by the builder, which is why the return value is not tested.
    Json::sax_parse(json.begin(), json.end(), &sax);
  } catch (const Json::exception& e) {
    return common::Fail(std::string("message JSON: ") + e.what());
  }
  if (!doc.is_object()) return common::Fail("message JSON: expected an object");
  try {
    return ReadObject(doc, m);
  } catch (const Json::exception& e) {
    return common::Fail(std::string("message JSON: ") + e.what());
  }
}

}  // namespace wire
