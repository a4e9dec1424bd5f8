/*
 * Builds a Limits from environment settings and reports refusals under their metric names.
 * LoadLimits starts from the defaults and walks two tables that pair a variable with the value it
 * fills, handing the text to ParseSize or ParseSeconds. The first setting that fails to parse ends
 * the load with its error, so a caller gets a complete Limits or none.
 */
#include "service/http/limits.h"

#include <cerrno>
#include <cmath>
#include <string>

#include "common/counters.h"

namespace service {
namespace {

common::Status ParseSize(const char* name, const char* text, uint64_t& out) {
  std::string s(text);
  uint64_t scale = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k': case 'K': scale = uint64_t{1} << 10; break;
      case 'm': case 'M': scale = uint64_t{1} << 20; break;
      case 'g': case 'G': scale = uint64_t{1} << 30; break;
      default: break;
    }
    // Without its suffix, "64m" leaves "64" for strtoull, and a lone "m" leaves an empty string,
    // refused below.
    if (scale != 1) s.pop_back();
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // strtoull takes a minus sign and wraps the value, hence the check for '-'. Dividing UINT64_MAX
  // by the scale tests for overflow without causing it: with g the largest count is 17179869183,
  // so "99999999999g" fails.
  if (s.empty() || s[0] == '-' || *end != '\0' || errno != 0 || v == 0 ||
      v > UINT64_MAX / scale) {
    return common::Fail(std::string(name) + "=" + text +
                        ": want a positive byte count, optionally with k, m or g");
  }
  out = v * scale;
  return {};
}

common::Status ParseSeconds(const char* name, const char* text, std::chrono::milliseconds& out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  // strtod also reads "inf" and "nan"; a NaN would pass both range comparisons, so isfinite has to
  // catch it.
  if (*text == '\0' || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0 ||
      v > 1e9) {
    return common::Fail(std::string(name) + "=" + text + ": want a positive number of seconds");
  }
  // Rounds to whole milliseconds but keeps at least one, so a positive setting never becomes zero:
  // "2.5" gives 2500, "0.0001" gives 1.
  out = std::chrono::milliseconds(std::max<int64_t>(1, std::llround(v * 1000)));
  return {};
}

}  // namespace

const char* RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kConnectionCap: return "connections";
    case Refusal::kSessionStart: return "session_start";
    case Refusal::kEvicted: return "evicted";
    case Refusal::kHeadTimeout: return "head_timeout";
    case Refusal::kIdleTimeout: return "idle_timeout";
    case Refusal::kBodyTimeout: return "body_timeout";
    case Refusal::kBodyMemory: return "body_memory";
    case Refusal::kBodyTooLong: return "max_body";
    case Refusal::kUnreadBody: return "unread_body";
    case Refusal::kBadFraming: return "framing";
  }
  return "unknown";
}

void ReportRefusal(const Limits& limits, Refusal what) {
  common::CountBoundRefusal(RefusalName(what));
  // Calling an empty std::function throws, so the hook is tested first.
  if (limits.on_refusal) limits.on_refusal(what);
}

common::Result<Limits> LoadLimits(const std::function<const char*(const char*)>& getenv) {
  Limits l;
  struct Size {
    const char* name;
    uint64_t* into;
  };
  // ParseSize writes through a uint64_t pointer, so the size_t fields pass through these locals,
  // which begin at the defaults. The connection cap is parsed the same way: "4k" means 4096.
  uint64_t connections = l.max_connections, memory = l.body_memory,
           unread = l.unread_body_limit;
  for (Size s : {Size{"TROVEXACON_MAX_CONNECTIONS", &connections},
                 Size{"TROVEXACON_BODY_MEMORY", &memory},
                 Size{"TROVEXACON_UNREAD_BODY_LIMIT", &unread},
                 Size{"TROVEXACON_MAX_BODY", &l.max_body}}) {
    const char* v = getenv(s.name);
    // An empty variable counts as unset and keeps the default.
    if (v == nullptr || *v == '\0') continue;
    if (auto ok = ParseSize(s.name, v, *s.into); !ok) return std::unexpected(ok.error());
  }
  l.max_connections = static_cast<size_t>(connections);
  l.body_memory = static_cast<size_t>(memory);
  l.unread_body_limit = static_cast<size_t>(unread);
  struct Time {
    const char* name;
    std::chrono::milliseconds* into;
  };
  for (Time t : {Time{"TROVEXACON_HEAD_TIMEOUT", &l.head_timeout},
                 Time{"TROVEXACON_IDLE_TIMEOUT", &l.idle_timeout},
                 Time{"TROVEXACON_BODY_TIMEOUT", &l.body_timeout},
                 Time{"TROVEXACON_STOP_GRACE", &l.stop_grace}}) {
    const char* v = getenv(t.name);
    if (v == nullptr || *v == '\0') continue;
    if (auto ok = ParseSeconds(t.name, v, *t.into); !ok) return std::unexpected(ok.error());
  }
  return l;
}

}  // namespace service
