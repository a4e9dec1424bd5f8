/*
 * Turns one finished request into a line of access log text: time, status, latency, client
 * address, method and quoted path, in columns of fixed minimum width. FormatAccessLine puts the
 * line together from the helpers above it and returns it, leaving the writing to its caller.
 * Colour codes go around padded fields and are not counted in their width.
 */
#include "service/access_log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/go_quote.h"
#include "common/time_text.h"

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
    // Digits come off the right end, so zeros are skipped until the first other digit. With v
    // 12500 and prec 3, the digits 0, 0, 5 leave ".5" and the return value is 12.
    significant = significant || digit != 0;
    if (significant) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (significant) tail = "." + digits + tail;
  return v;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that do not continue a UTF-8 character, so the two-byte µ takes one column
  // and "12.5µs" gets seven spaces in a field of 13.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void PadLeft(std::string& out, std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  // A text already at or over the width is added whole, never cut; the test also keeps the
  // unsigned subtraction from wrapping.
  if (n < width) out.append(width - n, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
}

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Takes every status outside 200 to 499, so 101 looks like 500.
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
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // after it as unsigned: -5 becomes 4, then 5.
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
    // 3723.5 seconds leaves the fraction ".5" and u at 3723, which splits into 1, 2 and 3 and
    // prints as "1h2m3.5s".
    uint64_t seconds = u % 60, minutes = u / 60 % 60, hours = u / 3600;
    if (hours > 0) {
      AppendUint(out, hours);
      out += 'h';
    }
    // Tests the whole time and not `minutes`, so that an even hour still prints "1h0m0s".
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

std::string AccessLogTime(std::chrono::system_clock::time_point t) {
  return common::TimeText(std::chrono::system_clock::to_time_t(t), common::TimeZone::kLocal,
                          "%Y/%m/%d - %H:%M:%S");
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
  // Exactly one minute is not cut; 63.7 seconds becomes "1m3s".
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
  // The reset comes after the padding, so the background colour fills the whole column.
  if (colors) out += kReset;
  out += ' ';
  std::string path = e.path;
  if (!e.raw_query.empty()) {
    path += '?';
    path += e.raw_query;
  }
  // Path and query are joined first so that they stand inside one pair of quotes.
  common::AppendGoQuoted(out, path);
  out += '\n';
  out += e.errors;
  return out;
}

}  // namespace service
