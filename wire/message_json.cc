#include "wire/message_json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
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
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendFloating(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// True when a singular field holds its zero value (or, for a message, is absent): such
// members are left out of the JSON form.
bool IsEmpty(const Message& m, const Reflection& r, const FieldDescriptor& f) {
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
      std::string scratch;
      return r.GetStringReference(m, &f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r.HasField(m, &f);
  }
  return true;
}

void AppendSingular(std::string& out, const Message& m, const Reflection& r,
                    const FieldDescriptor& f) {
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
      AppendNumber(out, r.GetEnumValue(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = r.GetStringReference(m, &f, &scratch);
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
      s = r.GetBool(entry, &key) ? "true" : "false";
      break;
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
  return common::Fail("message JSON: field " + f.full_name() + ": " + std::string(what));
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

const FieldDescriptor* FindField(const Descriptor& d, const std::string& name) {
  if (const FieldDescriptor* f = d.FindFieldByName(name)) return f;
  for (int i = 0; i < d.field_count(); ++i) {
    if (AsciiEqualFold(d.field(i)->name(), name)) return d.field(i);
  }
  return nullptr;
}

common::Result<std::string> DecodeBase64(const FieldDescriptor& f, const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::unexpected(Mismatch(f, "bad base64").error());
  size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < clean.size(); ++i) {
    const char c = clean[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return std::unexpected(Mismatch(f, "bad base64").error());
  }
  std::string raw(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return raw;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) {
    return std::unexpected(Mismatch(f, "bad base64").error());
  }
  raw.resize(static_cast<size_t>(n) - pad);
  return raw;
}

template <typename T>
common::Result<T> ReadInteger(const FieldDescriptor& f, const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(Mismatch(f, "integer out of range").error());
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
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
  if (v.is_number()) return std::unexpected(Mismatch(f, "number is not a whole integer").error());
  return std::unexpected(Mismatch(f, "expected a number").error());
}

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
  Message* entry = r.AddMessage(m, &f);
  entry->GetReflection()->SetString(entry, &kf, key);
  if (v.is_null()) return {};
  return ReadValue(vf, v, entry, false);
}

common::Status ReadObject(const Json& obj, Message* m) {
  const Descriptor& d = *m->GetDescriptor();
  for (const auto& [name, v] : obj.items()) {
    const FieldDescriptor* f = FindField(d, name);
    if (f == nullptr || v.is_null()) continue;
    if (f->is_map()) {
      if (!v.is_object()) return Mismatch(*f, "expected an object");
      for (const auto& [key, ev] : v.items()) {
        if (auto st = ReadMapEntry(*f, key, ev, m); !st) return st;
      }
    } else if (f->is_repeated()) {
      if (!v.is_array()) return Mismatch(*f, "expected an array");
      for (const Json& ev : v) {
        if (ev.is_null()) {
          // A null element stands for the element's zero value.
          if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            m->GetReflection()->AddMessage(m, f);
            continue;
          }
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
  const size_t len = (bytes.size() + 2) / 3 * 4;
  out.resize(at + len + 1);  // EVP_EncodeBlock writes a terminating NUL
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  out.resize(at + len);
  out.push_back('"');
}

void AppendMessageJson(std::string& out, const Message& m) {
  const Descriptor& d = *m.GetDescriptor();
  const Reflection& r = *m.GetReflection();
  out.push_back('{');
  bool first = true;
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.is_repeated()) {
      if (r.FieldSize(m, &f) == 0) continue;
    } else if (IsEmpty(m, r, f)) {
      continue;
    }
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
  std::string out;
  AppendMessageJson(out, m);
  return out;
}

common::Status FromMessageJson(std::string_view json, Message* m) {
  Json doc;
  try {
    doc = Json::parse(json.begin(), json.end());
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
