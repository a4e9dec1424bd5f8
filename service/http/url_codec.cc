#include "service/http/url_codec.h"

#include "common/hex.h"

namespace service {
namespace {

int HexValue(char c) { return common::HexDigitValue(c); }

// Decodes into `out`, which holds room for `text.size()` bytes (decoding never grows a
// text); returns the decoded length, or nullopt for a malformed escape.
std::optional<size_t> DecodeInto(std::string_view text, DecodeMode mode, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out[n++] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && mode == DecodeMode::kQueryPart) {
      out[n++] = ' ';
    } else {
      out[n++] = c;
    }
  }
  return n;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, DecodeMode mode) {
  std::string out(text.size(), '\0');
  auto n = DecodeInto(text, mode, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

bool PercentDecodeSecret(std::string_view text, DecodeMode mode, common::Secret& out) {
  out.Resize(text.size());
  auto n = DecodeInto(text, mode, out.data());
  out.Resize(n ? *n : 0);
  return n.has_value();
}

void ParseUrlEncoded(std::string_view text,
                     const std::function<void(std::string name, common::Secret value)>& add) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A semicolon used to be a separator too; such pairs are ambiguous, so they are dropped.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = PercentDecode(raw_name, DecodeMode::kQueryPart);
    if (!name) continue;
    common::Secret value;
    if (!PercentDecodeSecret(raw_value, DecodeMode::kQueryPart, value)) continue;
    add(std::move(*name), std::move(value));
  }
}

}  // namespace service
