#include "service/access_log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace service {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

void AppendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

// Appends the fraction v mod 10^prec without trailing zeros (and without the point when
// it is zero) and returns v / 10^prec.
uint64_t AppendFraction(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    significant = significant || digit != 0;
    if (significant) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (significant) tail = "." + digits + tail;
  return v;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void PadLeft(std::string& out, std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte there does
// not start a valid sequence (overlong forms and surrogates are invalid).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

// Printable means letters, marks, numbers, punctuation, symbols and the ASCII space.
// This covers the separators, format characters and private-use ranges that a path
// may plausibly carry; unassigned code points are shown as they are.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x7F) return true;
  if (r == 0x61C || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    std::string tail;
    std::string unit;
    int prec;
    if (u < 1'000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    u = AppendFraction(tail, u, prec);
    AppendUint(out, u);
    out += tail;
    out += unit;
  } else {
    std::string tail;
    u = AppendFraction(tail, u, 9);
    uint64_t seconds = u % 60, minutes = u / 60 % 60, hours = u / 3600;
    if (hours > 0) {
      AppendUint(out, hours);
      out += 'h';
    }
    if (u >= 60) {
      AppendUint(out, minutes);
      out += 'm';
    }
    AppendUint(out, seconds);
    out += tail;
    out += 's';
  }
  return negative ? "-" + out : out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t len = DecodeRune(text, i, r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string AccessLogTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Local-time conversion takes a process-wide lock; under load most lines share
  // their second with the previous line of the same thread.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached_text;
  if (secs == cached_secs) return cached_text;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  cached_secs = secs;
  cached_text = buf;
  return cached_text;
}

bool AccessLogColorsWanted() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string FormatAccessLine(const AccessLogEntry& e, bool colors) {
  std::string out;
  out.reserve(128 + e.path.size() + e.raw_query.size() + e.errors.size());
  out += "[TROVEXACON] ";
  out += AccessLogTime(e.end);
  out += " |";
  if (colors) out += StatusColor(e.status);
  out += ' ';
  PadLeft(out, std::to_string(e.status), 3);
  out += ' ';
  if (colors) out += kReset;
  out += "| ";
  // Over a minute only whole seconds are worth showing.
  auto latency = e.latency;
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  PadLeft(out, FormatLatency(latency), 13);
  out += " | ";
  PadLeft(out, e.client_ip, 15);
  out += " |";
  if (colors) out += MethodColor(e.method);
  out += ' ';
  PadRight(out, e.method, 7);
  if (colors) out += kReset;
  out += ' ';
  std::string path = e.path;
  if (!e.raw_query.empty()) {
    path += '?';
    path += e.raw_query;
  }
  out += QuoteText(path);
  out += '\n';
  out += e.errors;
  return out;
}

}  // namespace service
