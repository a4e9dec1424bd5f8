#include "service/http/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <vector>

#include "common/secret.h"
#include "service/http/run_in_place.h"
#include "service/http/url_codec.h"

namespace service {
namespace {

// Browsers never send more; a body with more parts is treated as hostile.
constexpr size_t kMaxParts = 1000;
constexpr size_t kMaxHeaderLine = 16 << 10;
constexpr size_t kMaxHeadersPerPart = 64;
// Bookkeeping cost charged against the budget for every stored part.
constexpr size_t kPartOverhead = 200;
constexpr size_t kFillChunk = 16 << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Parses "; a=b; c="d"" after the first ';'-separated item into lower-case names and
// values; false on a syntax error.
bool ParseParams(std::string_view rest, std::vector<std::pair<std::string, std::string>>& out) {
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  };
  while (true) {
    skip_ws();
    if (i >= rest.size()) return true;
    if (rest[i] != ';') return false;
    ++i;
    skip_ws();
    if (i >= rest.size()) return true;  // a trailing ";" is tolerated
    size_t start = i;
    while (i < rest.size() && IsTokenChar(rest[i])) ++i;
    if (i == start) return false;
    std::string name = Lower(rest.substr(start, i - start));
    skip_ws();
    if (i >= rest.size() || rest[i] != '=') return false;
    ++i;
    skip_ws();
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      bool closed = false;
      while (i < rest.size()) {
        char c = rest[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < rest.size()) c = rest[i++];
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      start = i;
      while (i < rest.size() && IsTokenChar(rest[i])) ++i;
      if (i == start) return false;
      value = std::string(rest.substr(start, i - start));
    }
    for (const auto& [n, v] : out) {
      if (n == name) return false;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

// Buffered view of the body with delimiter search that never holds more than one
// chunk plus the delimiter.
class PartScanner {
 public:
  PartScanner(BodySource& body, std::string delimiter)
      : body_(body), delimiter_(std::move(delimiter)) {}

  // Hands everything up to the next delimiter to `sink` and consumes the delimiter.
  // False when the body ends first or `sink` asks to stop.
  boost::asio::awaitable<bool> CopyToDelimiter(const std::function<bool(std::string_view)>& sink) {
    size_t searched = 0;
    while (true) {
      size_t pos = buf_.view().find(delimiter_, searched);
      if (pos != std::string::npos) {
        int verdict = DelimiterEndsAt(pos + delimiter_.size());
        if (verdict < 0) {
          // The boundary text is only the start of a longer line: content.
          searched = pos + 1;
          continue;
        }
        if (verdict > 0) {
          bool ok = sink(buf_.view().substr(0, pos));
          Consume(pos + delimiter_.size());
          co_return ok;
        }
        // Undecided until more arrives; what comes before the match is content.
        if (!sink(buf_.view().substr(0, pos))) co_return false;
        Consume(pos);
        searched = 0;
        const bool filled = co_await Fill();
        if (!filled) co_return false;
        continue;
      }
      size_t keep = delimiter_.size() - 1;
      if (buf_.size() > keep) {
        size_t emit = buf_.size() - keep;
        if (!sink(buf_.view().substr(0, emit))) co_return false;
        Consume(emit);
      }
      searched = 0;
      const bool filled = co_await Fill();
      if (!filled) co_return false;
    }
  }

  // Makes at least `n` bytes available; false when the body ends first.
  boost::asio::awaitable<bool> Need(size_t n) {
    while (buf_.size() < n) {
      const bool filled = co_await Fill();
      if (!filled) co_return false;
    }
    co_return true;
  }

  // Reads one line ending in "\r\n" (without it); nullopt when it is too long or the body ends.
  boost::asio::awaitable<std::optional<std::string>> Line() {
    size_t searched = 0;
    while (true) {
      size_t pos = buf_.view().find("\r\n", searched);
      // The limit holds whether or not the line's end came with the same read.
      if (pos > kMaxHeaderLine && pos != std::string::npos) co_return std::nullopt;
      if (pos != std::string::npos) {
        std::string line(buf_.view().substr(0, pos));
        Consume(pos + 2);
        co_return line;
      }
      if (buf_.size() > kMaxHeaderLine) co_return std::nullopt;
      searched = buf_.empty() ? 0 : buf_.size() - 1;
      const bool filled = co_await Fill();
      if (!filled) co_return std::nullopt;
    }
  }

  common::Secret& buffer() { return buf_; }

 private:
  // Whether a delimiter match that ends at `at` is a delimiter: it must be followed by
  // "--", blank, tab, CR or LF. 1 yes, -1 no, 0 when more bytes are needed to tell.
  int DelimiterEndsAt(size_t at) const {
    if (at >= buf_.size()) return 0;
    char c = buf_[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c != '-') return -1;
    if (at + 1 >= buf_.size()) return 0;
    return buf_[at + 1] == '-' ? 1 : -1;
  }

  // Reads straight into the buffer's wiped storage: a value may be a secret.
  boost::asio::awaitable<bool> Fill() {
    size_t at = buf_.size();
    buf_.Resize(at + kFillChunk);
    size_t n = co_await body_.ReadSome(buf_.data() + at, kFillChunk);
    buf_.Resize(at + n);
    co_return n != 0;
  }

  // Drops the first `n` bytes; the bytes left behind by the shift are wiped.
  void Consume(size_t n) {
    std::memmove(buf_.data(), buf_.data() + n, buf_.size() - n);
    buf_.Resize(buf_.size() - n);
  }

  BodySource& body_;
  std::string delimiter_;
  common::Secret buf_;
};

struct Disposition {
  bool form_data = false;
  std::optional<std::string> name;
  bool has_filename = false;
};

// An extended parameter value (charset'language'percent-encoded text); nullopt when its
// charset is not US-ASCII or UTF-8 or it cannot be decoded, and the parameter then
// does not count.
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos || q1 == 0) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1), DecodeMode::kPath);
}

// The value of parameter `base`: its decodable extended form ("base*") wins over the
// plain one.
std::optional<std::string> ParamValue(
    const std::vector<std::pair<std::string, std::string>>& params, std::string_view base) {
  std::optional<std::string> plain;
  for (const auto& [n, v] : params) {
    if (n.size() == base.size() + 1 && n.back() == '*' && n.compare(0, base.size(), base) == 0) {
      if (auto decoded = DecodeExtendedValue(v)) return decoded;
    } else if (n == base) {
      plain = v;
    }
  }
  return plain;
}

Disposition ReadDisposition(std::string_view value) {
  Disposition d;
  size_t semi = value.find(';');
  d.form_data = Lower(Trim(value.substr(0, semi))) == "form-data";
  if (semi == std::string_view::npos) return d;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseParams(value.substr(semi), params)) return d;
  d.name = ParamValue(params, "name");
  // An empty file name is what a browser sends for a file input left empty; such a part
  // is an ordinary (empty) value, as standard form readers treat it.
  auto filename = ParamValue(params, "filename");
  d.has_filename = filename && !filename->empty();
  return d;
}

// What the kept fields were charged; given back unless they are handed over.
struct Charge {
  BodySource& body;
  size_t held = 0;
  bool kept = false;
  bool Take(size_t bytes) {
    if (!body.Reserve(bytes)) return false;
    held += bytes;
    return true;
  }
  ~Charge() {
    if (!kept) body.Unreserve(held);
  }
};

}  // namespace

std::optional<std::string> ContentTypeParam(std::string_view content_type, std::string_view name) {
  size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseParams(content_type.substr(semi), params)) return std::nullopt;
  for (auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

boost::asio::awaitable<bool> ReadMultipart(std::string_view boundary, BodySource& body,
                                           FormFields& fields, size_t value_budget) {
  if (boundary.empty()) co_return false;
  FormFields parsed;
  // The first delimiter may open the body without a line break before it, so the
  // scanner starts as if one had been read.
  PartScanner scanner(body, "\r\n--" + std::string(boundary));
  scanner.buffer().Append("\r\n");
  // The preamble before the first delimiter is dropped.
  const bool preamble = co_await scanner.CopyToDelimiter([](std::string_view) { return true; });
  if (!preamble) co_return false;

  Charge charge{body};
  size_t budget = value_budget;
  for (size_t parts = 0;; ++parts) {
    const bool more = co_await scanner.Need(2);
    if (!more) co_return false;
    if (scanner.buffer().view().starts_with("--")) break;  // closing delimiter
    // Transport padding may follow a delimiter before its line break.
    auto rest = co_await scanner.Line();
    if (!rest || !Trim(*rest).empty()) co_return false;
    if (parts >= kMaxParts) co_return false;

    Disposition disposition;
    bool disposition_seen = false;
    for (size_t h = 0;; ++h) {
      auto line = co_await scanner.Line();
      if (!line) co_return false;
      if (line->empty()) break;
      if (h >= kMaxHeadersPerPart) co_return false;
      size_t colon = line->find(':');
      if (colon == std::string::npos) co_return false;
      // A repeated header counts with its first value, as a header lookup gives it.
      if (!disposition_seen &&
          Lower(Trim(std::string_view(*line).substr(0, colon))) == "content-disposition") {
        disposition = ReadDisposition(Trim(std::string_view(*line).substr(colon + 1)));
        disposition_seen = true;
      }
    }

    bool keep = disposition.form_data && disposition.name && !disposition.name->empty() &&
                !disposition.has_filename;
    if (!keep) {
      // File parts and unnamed parts are read through and dropped.
      const bool skipped = co_await scanner.CopyToDelimiter([](std::string_view) { return true; });
      if (!skipped) co_return false;
      continue;
    }
    size_t cost = disposition.name->size() + kPartOverhead;
    if (cost > budget) co_return false;
    budget -= cost;
    // A kept field is charged to the request's memory share as it grows: its room, and the
    // operation's copies of its bytes, so that fields that could never run are refused
    // before the rest of the body is read.
    if (!charge.Take(disposition.name->size() * body.operation_copies())) co_return false;
    common::Secret value;
    bool over = false;
    bool ok = co_await scanner.CopyToDelimiter([&](std::string_view piece) {
      if (piece.size() > budget) {
        over = true;
        return false;
      }
      budget -= piece.size();
      size_t bytes = piece.size() * body.operation_copies();
      size_t grown = value.capacity();
      if (value.size() + piece.size() > value.capacity()) {
        grown = std::max(value.size() + piece.size(), value.capacity() * 2);
        bytes += grown - value.capacity();
      }
      if (!charge.Take(bytes)) return false;
      value.Reserve(grown);
      value.Append(piece);
      return true;
    });
    if (over || !ok) co_return false;
    parsed.Add(std::move(*disposition.name), std::move(value));
  }
  fields = std::move(parsed);
  charge.kept = true;
  co_return true;
}

bool ParseMultipart(std::string_view boundary, BodySource& body, FormFields& fields,
                    size_t value_budget) {
  return RunInPlace(ReadMultipart(boundary, body, fields, value_budget));
}

}  // namespace service
