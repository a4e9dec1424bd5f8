/*
 * Reads the process's own memory through /proc/self/mem and reports where masked needles occur.
 * AddNeedles makes up to three needles of one secret, and FindInOwnMemory copies the maps text,
 * has ParseRegion take it apart line by line, and reads each region it keeps, window by window,
 * into a private mapping. There memchr proposes positions by a needle's first byte and MatchesAt
 * confirms them. The window has then held copies of whatever was read, so it is wiped before it is
 * unmapped.
 */
#include "common/testing/memory_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace common::testing {
namespace {

// XOR with a nonzero value changes each byte, so the masked form differs from the secret at every
// position, and a second XOR gives the byte back.
constexpr unsigned char kMask = 0xa5;
constexpr std::size_t kWindow = 1 << 20;
constexpr std::size_t kMapsRoom = 4 << 20;
constexpr int kFindingsPerNeedle = 3;

// One line of /proc/self/maps: "lo-hi perms offset dev inode path".
struct Region {
  // `hi` is exclusive. A default Region is empty and not readable_writable, so the scan passes
  // over it.
  std::uintptr_t lo = 0, hi = 0;
  bool readable_writable = false;
  std::string_view line;
};

// Consumes the leading lower-case hex digits and leaves the rest, so the caller can check what
// stopped it: "1f-2a" gives 31 and leaves "-2a". Without a digit the result is 0 and `s` is
// unchanged.
std::uintptr_t ParseHex(std::string_view& s) {
  std::uintptr_t v = 0;
  while (!s.empty()) {
    char c = s.front();
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<std::uintptr_t>(d);
    s.remove_prefix(1);
  }
  return v;
}

Region ParseRegion(std::string_view line) {
  Region r;
  r.line = line;
  std::string_view s = line;
  r.lo = ParseHex(s);
  if (s.empty() || s.front() != '-') return {};
  s.remove_prefix(1);
  // What is left now starts with the blank before the permissions, so s[1] and s[2] below are the
  // read and write flags.
  r.hi = ParseHex(s);
  // Secrets are only ever written into writable memory; [vvar] and the like cannot be read.
  r.readable_writable = s.size() >= 3 && s[1] == 'r' && s[2] == 'w' &&
                        line.find("[vvar]") == std::string_view::npos &&
                        line.find("[vsyscall]") == std::string_view::npos;
  return r;
}

}  // namespace

void AddNeedles(std::vector<MaskedNeedle>& needles, const std::string& label,
                std::string_view secret) {
  needles.emplace_back(label, secret);
  for (std::size_t skip : {16, 32}) {
    // A 40-byte secret gives needles of 40, 24 and 8 bytes; one of 39 bytes gives only two, since
    // 39 < 32 + 8.
    if (secret.size() >= skip + 8) {
      needles.emplace_back(label + " after its first " + std::to_string(skip) + " bytes",
                           secret.substr(skip));
    }
  }
}

MaskedNeedle::MaskedNeedle(std::string label, std::string_view secret)
    : label_(std::move(label)), masked_(secret) {
  for (std::size_t i = 0; i < masked_.size(); ++i) masked_[i] = static_cast<char>(masked_[i] ^ kMask);
}

// Needs a needle of at least one byte; the scan tests for size 0 before it calls this.
unsigned char MaskedNeedle::first() const { return static_cast<unsigned char>(masked_[0] ^ kMask); }

// The caller must have size() readable bytes at `at`. The scanned byte is masked for the
// comparison, so the plain secret is not rebuilt here.
bool MaskedNeedle::MatchesAt(const unsigned char* at) const {
  for (std::size_t i = 0; i < masked_.size(); ++i) {
    if ((at[i] ^ kMask) != static_cast<unsigned char>(masked_[i])) return false;
  }
  return true;
}

std::vector<Finding> FindInOwnMemory(const std::vector<MaskedNeedle>& needles) {
  // Nothing here allocates from the heap until something is found: the scan must not
  // overwrite the freed blocks it is looking at.
  std::vector<Finding> findings;
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  // `found` below has one counter per needle and room for 64, hence the limit.
  if (longest == 0 || needles.size() > 64) return findings;
  // The window and the copy of the maps are a mapping of their own, left out of the scan.
  const std::size_t room = kWindow + kMapsRoom;
  auto* mem = static_cast<unsigned char*>(
      ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // A scan that cannot run returns a finding with an empty region, so a caller that expects an
  // empty list notices it.
  if (mem == MAP_FAILED) return {{"(no memory for the scan window)", ""}};
  unsigned char* window = mem;
  char* maps = reinterpret_cast<char*>(mem + kWindow);
  std::size_t maps_size = 0;
  if (int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); fd >= 0) {
    // One read may return only part of the maps, so reading goes on until the end, an error or a
    // full buffer.
    for (ssize_t n; maps_size < kMapsRoom &&
                    (n = ::read(fd, maps + maps_size, kMapsRoom - maps_size)) > 0;) {
      maps_size += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ::munmap(mem, room);
    return {{"(cannot open /proc/self/mem)", ""}};
  }
  int found[64] = {};
  auto self = reinterpret_cast<std::uintptr_t>(mem);
  std::string_view all(maps, maps_size);
  while (!all.empty()) {
    std::size_t eol = all.find('\n');
    Region r = ParseRegion(all.substr(0, eol));
    all.remove_prefix(eol == std::string_view::npos ? all.size() : eol + 1);
    if (!r.readable_writable || (r.lo <= self && self < r.hi)) continue;
    // Windows overlap by one needle length, so a needle across a window edge is seen.
    for (std::uintptr_t at = r.lo; at < r.hi;) {
      std::size_t want = std::min<std::uintptr_t>(kWindow, r.hi - at);
      // In /proc/self/mem the file offset is the address. A failed read ends this region only.
      ssize_t got = ::pread(fd, window, want, static_cast<off_t>(at));
      if (got <= 0) break;
      auto n = static_cast<std::size_t>(got);
      for (std::size_t k = 0; k < needles.size(); ++k) {
        const MaskedNeedle& needle = needles[k];
        if (needle.size() == 0 || needle.size() > n || found[k] >= kFindingsPerNeedle) continue;
        unsigned char first = needle.first();
        const unsigned char* p = window;
        // One past the last start at which the needle still fits: with 100 bytes read and a needle
        // of 40, the last start is offset 60.
        const unsigned char* end = window + n - needle.size() + 1;
        while (p < end && found[k] < kFindingsPerNeedle) {
          p = static_cast<const unsigned char*>(
              std::memchr(p, first, static_cast<std::size_t>(end - p)));
          if (p == nullptr) break;
          if (needle.MatchesAt(p)) {
            ++found[k];
            findings.push_back({needle.label(), std::string(r.line)});
          }
          ++p;
        }
      }
      // The second condition keeps the step below positive. With a full window of 1048576 bytes
      // and a longest needle of 40, the next read starts 1048537 bytes on and sees the last 39
      // bytes again.
      if (at + n >= r.hi || n <= longest) break;
      at += n - (longest - 1);
    }
  }
  ::close(fd);
  Wipe(mem, room);
  ::munmap(mem, room);
  return findings;
}

}  // namespace common::testing
