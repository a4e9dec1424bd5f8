/*
 * Turns YAML text into a CommConfig and keeps one current record for the process. GetConfig reads
 * and parses a file and publishes the result, so a successful call also changes what GetInstance
 * returns afterwards. GetInstance loads the default path on first use and falls back to built-in
 * defaults; once a record is set, it costs one atomic read. Writers append a record to a list
 * under `mu` and then swap the current pointer. The crypto helpers choose a suite from a record.
 */
#include "chainclient/config/config.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "chainclient/config/read_file.h"
#include "common/log.h"

namespace chainclient {

namespace {

// yaml-cpp counts lines from 0, the message from 1.
std::string LineOf(const YAML::Node& n) { return std::to_string(n.Mark().line + 1); }

common::Error Unmarshal(const YAML::Node& n, const std::string& type) {
  std::string value = n.IsScalar() ? n.Scalar() : (n.IsMap() ? "mapping" : "sequence");
  return common::Error("yaml: unmarshal errors: line " + LineOf(n) + ": cannot unmarshal `" +
                       value + "` into " + type);
}

// A scalar that is not quoted text: plain, or with an explicit tag ("!!int 3",
// "!!bool true"), which is accepted whenever the value fits the field, whatever the
// tag names. A quoted scalar (tag "!") is text and fits no number or boolean field.
bool IsPlainScalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

// A key without a value clears the field instead of keeping its default; the other readers treat
// null the same way.
common::Status ReadText(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  // Any scalar, a number included, is taken as its text.
  if (!n.IsScalar()) return common::Fail(Unmarshal(n, "string"));
  out = n.Scalar();
  return {};
}

common::Status ReadBool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) {
    out = false;
    return {};
  }
  static const char* kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                "True", "TRUE", "on",  "On",  "ON"};
  static const char* kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                 "False", "FALSE", "off", "Off", "OFF"};
  // Spellings must match exactly: True is accepted, tRUE is not. A quoted word skips both lists
  // and ends in the error below.
  if (IsPlainScalar(n)) {
    for (const char* w : kTrue) {
      if (n.Scalar() == w) {
        out = true;
        return {};
      }
    }
    for (const char* w : kFalse) {
      if (n.Scalar() == w) {
        out = false;
        return {};
      }
    }
  }
  return common::Fail(Unmarshal(n, "bool"));
}

// YAML integers: optional sign, then decimal, 0x hex, 0o or leading-0 octal,
// or 0b binary digits; underscores between digits are ignored.
bool ParseYamlInt(const std::string& s, bool& neg, uint64_t& mag) {
  std::string t;
  for (char c : s) {
    if (c != '_') t += c;
  }
  if (t.empty()) return false;
  neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  // The prefix sets the base: 0x1F is 31, 0b101 is 5, and 0o17 and 017 are both 15. A lone 0 has
  // no second character and stays decimal.
  int base = 10;
  if (t.size() - i > 1 && t[i] == '0') {
    char p = t[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  // Nothing is left after the sign or prefix, as in "-" or "0x".
  if (i >= t.size()) return false;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Refuses 08 in octal, and also 1e5, where e counts as 14 in base 10.
    if (d >= base) return false;
    // A magnitude above 18446744073709551615 fails here instead of wrapping round to a small
    // number.
    if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(d), &v)) {
      return false;
    }
  }
  mag = v;
  return true;
}

template <typename Int>
common::Status ReadInt(const YAML::Node& n, Int& out, const std::string& type) {
  if (n.IsNull()) {
    out = 0;
    return {};
  }
  bool neg = false;
  uint64_t mag = 0;
  // The range is checked on the magnitude, and the negative side reaches one further: for int32,
  // 2147483647 and -2147483648 pass, 2147483648 does not.
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<Int>::max());
  if (!IsPlainScalar(n) || !ParseYamlInt(n.Scalar(), neg, mag) || (!neg && mag > max) ||
      (neg && mag > max + 1)) {
    return common::Fail(Unmarshal(n, type));
  }
  // Negating as unsigned avoids signed overflow at the lowest int64. For -5, 0 - 5 wraps to 2^64 -
  // 5, which converts to -5.
  out = neg ? static_cast<Int>(static_cast<int64_t>(uint64_t{0} - mag)) : static_cast<Int>(mag);
  return {};
}

// A null section resets all five fields, while a map changes only the keys it holds. Unknown keys
// are passed over, since `st` then keeps its initial success.
common::Status ReadCompliance(const YAML::Node& n, ComplianceCheckConfig& out) {
  if (n.IsNull()) {
    out = ComplianceCheckConfig{false, false, 0, "", ""};
    return {};
  }
  if (!n.IsMap()) return common::Fail(Unmarshal(n, "ComplianceCheckConfig"));
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    common::Status st;
    if (key == "isNeedComplianceCheck") {
      st = ReadBool(v, out.IsNeedComplianceCheck);
    } else if (key == "isNeedComplianceCheckFee") {
      st = ReadBool(v, out.IsNeedComplianceCheckFee);
    } else if (key == "complianceCheckEndorseServiceFee") {
      st = ReadInt(v, out.ComplianceCheckEndorseServiceFee, "int64");
    } else if (key == "complianceCheckEndorseServiceFeeAddr") {
      st = ReadText(v, out.ComplianceCheckEndorseServiceFeeAddr);
    } else if (key == "complianceCheckEndorseServiceAddr") {
      st = ReadText(v, out.ComplianceCheckEndorseServiceAddr);
    }
    if (!st) return st;
  }
  return {};
}

// The shared record. Published records are never freed, so a reference that
// GetInstance handed out stays valid even if GetConfig replaces the record.
struct Shared {
  std::mutex load_mu;  // held by the one first load
  std::mutex mu;       // guards `kept`
  std::atomic<const CommConfig*> current{nullptr};
  std::vector<std::unique_ptr<const CommConfig>> kept;

  // The caller must hold `mu`, so that the comparison, the append and the swap act as one step
  // among writers. Readers take no lock.
  const CommConfig* Publish(CommConfig cfg) {
    // Clients made with their own configuration file reload it every time; a
    // record equal to the current one is not kept again, so that does not
    // grow the list without bound.
    const CommConfig* now = current.load(std::memory_order_acquire);
    if (now != nullptr && *now == cfg) return now;
    kept.push_back(std::make_unique<const CommConfig>(std::move(cfg)));
    const CommConfig* p = kept.back().get();
    // Release pairs with the acquire loads elsewhere: a thread that sees the new pointer also sees
    // the finished record behind it.
    current.store(p, std::memory_order_release);
    return p;
  }
};

Shared& SharedRecord() {
  static Shared* s = new Shared();  // lives for the process; never destroyed
  return *s;
}

}  // namespace

// Fields are joined by single spaces, with the compliance section in inner braces, for example:
// &{h:1 {true false 0 a b} 100 gm 3}.
std::string FormatCommConfig(const CommConfig& c) {
  const auto& cc = c.ComplianceCheck;
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return "&{" + c.EndorseServiceHost + " {" + b(cc.IsNeedComplianceCheck) + " " +
         b(cc.IsNeedComplianceCheckFee) + " " +
         std::to_string(cc.ComplianceCheckEndorseServiceFee) + " " +
         cc.ComplianceCheckEndorseServiceFeeAddr + " " + cc.ComplianceCheckEndorseServiceAddr +
         "} " + c.MinNewChainAmount + " " + c.Crypto + " " + std::to_string(c.TxVersion) + "}";
}

// Starts from the struct's defaults and overwrites the keys that are present, so an empty document
// yields the defaults. The first bad value ends the parse, and the half-filled record is dropped.
common::Result<CommConfig> ParseCommConfig(const std::string& yaml_text) {
  CommConfig cfg;
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    return common::Fail(std::string("yaml: ") + e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return cfg;
  if (!root.IsMap()) return common::Fail(Unmarshal(root, "CommConfig"));
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      common::Status st;
      if (key == "endorseServiceHost") {
        st = ReadText(v, cfg.EndorseServiceHost);
      } else if (key == "complianceCheck") {
        st = ReadCompliance(v, cfg.ComplianceCheck);
      } else if (key == "minNewChainAmount") {
        st = ReadText(v, cfg.MinNewChainAmount);
      } else if (key == "crypto") {
        st = ReadText(v, cfg.Crypto);
      } else if (key == "txVersion") {
        st = ReadInt(v, cfg.TxVersion, "int32");
      }
      if (!st) return common::Fail(st.error());
    }
  } catch (const YAML::Exception& e) {
    return common::Fail(std::string("yaml: ") + e.what());
  }
  return cfg;
}

ConfigLoad GetConfig(const std::string& path) {
  auto text = ReadWholeFile(path);
  // An unreadable file returns a default record beside its error, a malformed one returns no
  // record. Neither publishes anything.
  if (!text) return ConfigLoad{CommConfig{}, text.error()};
  auto cfg = ParseCommConfig(*text);
  if (!cfg) return ConfigLoad{std::nullopt, cfg.error()};
  Shared& s = SharedRecord();
  std::lock_guard lock(s.mu);
  s.Publish(*cfg);
  return ConfigLoad{std::move(*cfg), std::nullopt};
}

const CommConfig& GetInstance() {
  Shared& s = SharedRecord();
  if (const CommConfig* p = s.current.load(std::memory_order_acquire)) return *p;
  // Concurrent first callers wait here for the one load.
  std::lock_guard load(s.load_mu);
  // Looks again, because another caller may have finished the load while this one waited for
  // `load_mu`.
  if (const CommConfig* p = s.current.load(std::memory_order_acquire)) return *p;
  // GetConfig locks `mu` itself, so only `load_mu` may be held here; a std::mutex cannot be locked
  // twice by one thread.
  if (GetConfig(kConfigPath)) return *s.current.load(std::memory_order_acquire);
  // The reason (missing, unreadable, malformed) is deliberately not reported.
  CommConfig defaults;
  const CommConfig* p;
  {
    std::lock_guard lock(s.mu);
    p = s.Publish(defaults);
  }
  common::LogLine("no config file in ./conf/sdk.yaml, use default config: " +
                  FormatCommConfig(defaults));
  return *p;
}

// Null until a record has been published; unlike GetInstance, this never starts a load.
const CommConfig* LoadedInstance() {
  return SharedRecord().current.load(std::memory_order_acquire);
}

std::unique_ptr<crypto::CryptoClient> GetCryptoClient() { return GetCryptoClient(GetInstance()); }

std::unique_ptr<crypto::CryptoClient> GetCryptoClient(const CommConfig& cfg) {
  if (SuiteOf(cfg) == crypto::Suite::kGm) return crypto::NewGmCryptoClient();
  return crypto::NewXchainCryptoClient();
}

// Only the exact text gm selects kGm. Other values, GM included, select kXchain without an error.
crypto::Suite SuiteOf(const CommConfig& cfg) {
  return cfg.Crypto == "gm" ? crypto::Suite::kGm : crypto::Suite::kXchain;
}

// Without a record only the current pointer is cleared, not the list, so earlier references stay
// valid and the next GetInstance loads afresh.
void ResetInstanceForTesting(std::optional<CommConfig> cfg) {
  Shared& s = SharedRecord();
  std::lock_guard lock(s.mu);
  if (cfg) {
    s.Publish(std::move(*cfg));
  } else {
    s.current.store(nullptr, std::memory_order_release);
  }
}

}  // namespace chainclient
