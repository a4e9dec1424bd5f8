/*
 * Converts a pair of big-endian magnitudes to the DER form of a signature and back. Encoding
 * normalises its input, while decoding accepts just the one minimal form, so a signature cannot be
 * respelled in other bytes and still be read.
 */
#include "crypto/sign/der.h"

namespace crypto::sign {
namespace {

void AppendInteger(std::string& out, std::string_view v) {
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  // Zero has no bytes left and needs one 00. A set top bit would read as negative, so 80 becomes
  // 02 02 00 80.
  bool pad = v.empty() || (static_cast<unsigned char>(v.front()) & 0x80) != 0;
  out += '\x02';
  out += static_cast<char>(v.size() + (pad ? 1 : 0));
  if (pad) out += '\0';
  out += v;
}

// Reads one INTEGER at `pos`; only positive, minimally encoded values.
bool ReadInteger(std::string_view der, size_t& pos, std::string& out) {
  if (pos + 2 > der.size() || der[pos] != '\x02') return false;
  size_t len = static_cast<unsigned char>(der[pos + 1]);
  pos += 2;
  if (len == 0 || len > 0x7F || pos + len > der.size()) return false;
  std::string_view v = der.substr(pos, len);
  pos += len;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(v[i]); };
  if (byte(0) & 0x80) return false;                                        // negative
  if (byte(0) == 0 && (v.size() == 1 || !(byte(1) & 0x80))) return false;  // not minimal / zero
  // Drops the sign byte: 00 80 is returned as 80.
  if (byte(0) == 0) v.remove_prefix(1);
  out = std::string(v);
  return true;
}

}  // namespace

std::string EncodeDerSignature(std::string_view r, std::string_view s) {
  std::string body;
  AppendInteger(body, r);
  AppendInteger(body, s);
  std::string out;
  out += '\x30';
  out += static_cast<char>(body.size());
  out += body;
  return out;
}

std::optional<RawSignature> DecodeDerSignature(std::string_view der) {
  if (der.size() < 2 || der[0] != '\x30') return std::nullopt;
  size_t len = static_cast<unsigned char>(der[1]);
  if (len > 0x7F || len + 2 != der.size()) return std::nullopt;
  RawSignature sig;
  size_t pos = 2;
  // `pos` carries over from r to s, so r must be read first. The last test rejects a third
  // integer.
  if (!ReadInteger(der, pos, sig.r) || !ReadInteger(der, pos, sig.s) || pos != der.size()) {
    return std::nullopt;
  }
  return sig;
}

}  // namespace crypto::sign
