#include "crypto/account/jsonkey.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/log.h"
#include "crypto/ec_internal.h"
#include "crypto/private_key_impl.h"

namespace crypto::account {
namespace {

// 2^256 - 1 has 78 decimal digits; longer texts are rejected before conversion.
constexpr size_t kMaxDigits = 78;

// Decimal digits to a 256-bit big-endian value; false when it does not fit.
// Works in 64-bit limbs, nineteen digits at a time.
bool ParseDecimal(std::string_view digits, Bytes32& out) {
  if (digits.empty() || digits.size() > kMaxDigits) return false;
  __extension__ typedef unsigned __int128 Wide;
  uint64_t limbs[4] = {0, 0, 0, 0};  // least significant first
  size_t pos = 0;
  while (pos < digits.size()) {
    size_t n = std::min<size_t>(19, digits.size() - pos);
    uint64_t chunk = 0, scale = 1;
    for (size_t i = 0; i < n; ++i) {
      char ch = digits[pos + i];
      if (ch < '0' || ch > '9') return false;
      chunk = chunk * 10 + static_cast<uint64_t>(ch - '0');
      scale *= 10;
    }
    pos += n;
    Wide carry = chunk;
    for (uint64_t& limb : limbs) {
      Wide v = static_cast<Wide>(limb) * scale + carry;
      limb = static_cast<uint64_t>(v);
      carry = v >> 64;
    }
    if (carry != 0) return false;
  }
  for (int i = 0; i < 4; ++i) {
    uint64_t limb = limbs[3 - i];
    for (int j = 7; j >= 0; --j) {
      out[size_t(8 * i + j)] = static_cast<uint8_t>(limb);
      limb >>= 8;
    }
  }
  return true;
}

enum class Field { kNone, kCurve, kX, kY, kD };

Field FieldOf(std::string_view key) {
  auto equal_fold = [](std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (equal_fold(key, "curvname")) return Field::kCurve;
  if (equal_fold(key, "x")) return Field::kX;
  if (equal_fold(key, "y")) return Field::kY;
  if (equal_fold(key, "d")) return Field::kD;
  return Field::kNone;
}

const char* FieldName(Field f) {
  switch (f) {
    case Field::kCurve:
      return "Curvname";
    case Field::kX:
      return "X";
    case Field::kY:
      return "Y";
    case Field::kD:
      return "D";
    default:
      return "";
  }
}

// Reads only the four members of the top-level object, straight from the
// token stream: the number's own text gives exact big integers, and no DOM
// is built for a text read on every signature.
class KeySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit KeySax(PrivateKey::Impl& key) : key_(key) {}
  std::optional<std::string> error;

  bool null() override { return Scalar(nullptr, true); }
  bool boolean(bool) override { return Scalar(nullptr, false); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr, false); }
  bool number_unsigned(number_unsigned_t v) override {
    std::string digits = std::to_string(v);
    return Scalar(&digits, false);
  }
  bool number_float(number_float_t, const string_t& text) override { return Scalar(&text, false); }
  bool string(string_t& s) override {
    if (depth_ == 1 && field_ == Field::kCurve) {
      key_.curve = s;
      return true;
    }
    return Scalar(nullptr, false);
  }
  bool binary(binary_t&) override { return Scalar(nullptr, false); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail("cannot decode key JSON: the text is not an object");
    return Open();
  }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = FieldOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    // A number beyond the reader's range: report it without echoing its digits,
    // which may be those of a key.
    if (e.id == 406) {
      if (depth_ == 1 && field_ != Field::kNone && field_ != Field::kCurve) {
        if (!token.empty() && token[0] == '-') return WrongType();
        return Fail(std::string("cannot decode key JSON: ") + FieldName(field_) + " is too large");
      }
      return Fail("cannot decode key JSON: a number is out of range");
    }
    // The reader's own message, less the echo of the text it last read.
    std::string text = e.what();
    if (size_t echo = text.find("; last read: "); echo != std::string::npos) text.resize(echo);
    return Fail(std::move(text));
  }

 private:
  bool Fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }
  bool Open() {
    if (depth_ == 1 && field_ != Field::kNone) return WrongType();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) field_ = Field::kNone;
    return true;
  }
  bool WrongType() {
    if (field_ == Field::kCurve) return Fail("cannot decode key JSON: Curvname is not a string");
    return Fail(std::string("cannot decode key JSON: ") + FieldName(field_) +
                " is not an unsigned integer");
  }
  // A scalar value; `digits` is the number text when it is a number.
  bool Scalar(const std::string* digits, bool is_null) {
    if (depth_ == 0) {
      if (is_null) return true;  // a null document decodes to an empty key
      return Fail("cannot decode key JSON: the text is not an object");
    }
    if (depth_ != 1 || field_ == Field::kNone) return true;
    if (is_null) return true;  // null leaves the member absent
    if (field_ == Field::kCurve || digits == nullptr) return WrongType();
    std::optional<Bytes32>& slot = field_ == Field::kX   ? key_.x
                                   : field_ == Field::kY ? key_.y
                                                         : key_.d;
    Bytes32 v;
    for (char ch : *digits) {
      if (ch < '0' || ch > '9') return WrongType();
    }
    if (!ParseDecimal(*digits, v)) {
      return Fail(std::string("cannot decode key JSON: ") + FieldName(field_) + " is too large");
    }
    slot = v;
    OPENSSL_cleanse(v.data(), v.size());
    return true;
  }

  PrivateKey::Impl& key_;
  int depth_ = 0;
  Field field_ = Field::kNone;
};

// The texts this system writes, and most others, are one flat object of plain
// strings and unsigned integers. They are read here in one pass without the
// general reader; anything else (escapes, non-ASCII text, nested values,
// fractions, malformed text) is declined and left to the general reader, so
// both paths give the same result on what this one accepts.
class FlatKeyReader {
 public:
  FlatKeyReader(std::string_view text, PrivateKey::Impl& key) : s_(text), key_(key) {}

  bool Read() {
    SkipSpace();
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string_view name;
      if (!ReadString(name)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!ReadValue(FieldOf(name))) return false;
      SkipSpace();
      if (Take(',')) {
        SkipSpace();
        continue;
      }
      if (Take('}')) return AtEnd();
      return false;
    }
  }

 private:
  bool AtEnd() {
    SkipSpace();
    return pos_ == s_.size();
  }
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool ReadString(std::string_view& out) {
    if (!Take('"')) return false;
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++pos_;
    }
    return false;
  }
  bool ReadDigits(std::string_view& out) {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    out = s_.substr(start, pos_ - start);
    if (out.empty() || (out.size() > 1 && out[0] == '0')) return false;
    // A fraction or exponent follows: not a plain integer.
    return pos_ == s_.size() || (s_[pos_] != '.' && s_[pos_] != 'e' && s_[pos_] != 'E');
  }
  bool ReadValue(Field field) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') {
      std::string_view text;
      if (!ReadString(text)) return false;
      if (field == Field::kCurve) {
        key_.curve = std::string(text);
        return true;
      }
      return field == Field::kNone;
    }
    if (c >= '0' && c <= '9') {
      std::string_view digits;
      if (!ReadDigits(digits)) return false;
      if (field == Field::kNone) return true;
      if (field == Field::kCurve) return false;
      Bytes32 v;
      if (!ParseDecimal(digits, v)) return false;
      (field == Field::kX ? key_.x : field == Field::kY ? key_.y : key_.d) = v;
      OPENSSL_cleanse(v.data(), v.size());
      return true;
    }
    for (std::string_view word : {"null", "true", "false"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return field == Field::kNone || word == "null";
      }
    }
    return false;
  }

  std::string_view s_;
  PrivateKey::Impl& key_;
  size_t pos_ = 0;
};

// 78 digits at most for a 256-bit value.
constexpr size_t kMaxMember = 4 + 78;

void AppendMember(common::Secret& out, const char* name, const Bytes32& v) {
  out.Append(",\"");
  out.Append(name);
  out.Append("\":");
  internal::AppendDecimal(v, out);
}

// Both texts share this prefix; the private one adds D.
void AppendPublicMembers(common::Secret& out, std::string_view curve, const Bytes32& x,
                         const Bytes32& y) {
  out.Append("{\"Curvname\":\"");
  out.Append(curve);  // one of the two fixed curve names: nothing to escape
  out.Append("\"");
  AppendMember(out, "X", x);
  AppendMember(out, "Y", y);
}

}  // namespace

common::Secret GetEcdsaPrivateKeyJsonFormat(std::string_view curve, const Bytes32& x,
                                            const Bytes32& y, const Bytes32& d) {
  common::Secret out;
  out.Reserve(16 + curve.size() + 3 * kMaxMember + 1);
  AppendPublicMembers(out, curve, x, y);
  AppendMember(out, "D", d);
  out.Append("}");
  return out;
}

std::string GetEcdsaPublicKeyJsonFormat(std::string_view curve, const Bytes32& x,
                                        const Bytes32& y) {
  common::Secret text;
  text.Reserve(16 + curve.size() + 2 * kMaxMember + 1);
  AppendPublicMembers(text, curve, x, y);
  text.Append("}");
  return std::string(text.view());
}

common::Result<PrivateKey> DecodeKeyJson(std::string_view json) {
  auto impl = std::make_unique<PrivateKey::Impl>();
  if (FlatKeyReader(json, *impl).Read()) return PrivateKey(std::move(impl));
  impl = std::make_unique<PrivateKey::Impl>();
  KeySax sax(*impl);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
  if (!ok) return common::Fail(sax.error.value_or("cannot decode key JSON"));
  return PrivateKey(std::move(impl));
}

common::Result<PrivateKey> GetEcdsaPrivateKeyFromJson(Suite suite, std::string_view json) {
  auto key = DecodeKeyJson(json);
  if (!key) return key;
  const std::string& curve = key->impl().curve;
  if (curve != internal::CurveOf(suite).name) {
    std::string text = "curve [" + curve + "] is not supported yet.";
    common::LogLine(text);
    return common::Fail(text);
  }
  return key;
}

}  // namespace crypto::account
