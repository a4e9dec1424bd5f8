/*
 * Searches heap blocks for masked byte patterns just before they are freed. The replaced operator
 * delete and the OpenSSL hooks both go through Check, which returns at once until arming publishes
 * a needle list; disarming withdraws the list and turns the recorded flags into labels.
 */
#include "common/testing/freed_block_check.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace common::testing {
namespace {

// Needles from index 64 on are neither searched for nor reported.
constexpr std::size_t kMaxNeedles = 64;

std::atomic<const std::vector<MaskedNeedle>*> g_needles{nullptr};
std::array<std::atomic<bool>, kMaxNeedles> g_found{};

}  // namespace

// No allocation in here: it runs inside every free.
void Check(void* p) noexcept;
void Check(void* p) noexcept {
  const auto* needles = g_needles.load(std::memory_order_acquire);
  if (needles == nullptr || p == nullptr) return;
  // The usable size can exceed the requested size, so slack at the block's end is searched too.
  std::size_t n = malloc_usable_size(p);
  const auto* block = static_cast<const unsigned char*>(p);
  for (std::size_t k = 0; k < needles->size() && k < kMaxNeedles; ++k) {
    const MaskedNeedle& needle = (*needles)[k];
    if (needle.size() == 0 || needle.size() > n) continue;
    // One past the last possible start: an 8-byte needle in a 32-byte block can begin at offsets 0
    // to 24, so this is block + 25.
    const unsigned char* end = block + n - needle.size() + 1;
    for (const unsigned char* q = block; q < end; ++q) {
      // Jumps to the next byte equal to the needle's first, so the full comparison runs only
      // there.
      q = static_cast<const unsigned char*>(
          std::memchr(q, needle.first(), static_cast<std::size_t>(end - q)));
      if (q == nullptr) break;
      if (needle.MatchesAt(q)) {
        g_found[k].store(true);
        break;
      }
    }
  }
}

namespace {

void* OpenSslMalloc(std::size_t n, const char*, int) { return std::malloc(n); }
void* OpenSslRealloc(void* p, std::size_t n, const char*, int) {
  // A move to a larger block frees the old one: check it first.
  if (p != nullptr && n > malloc_usable_size(p)) Check(p);
  return std::realloc(p, n);
}
void OpenSslFree(void* p, const char*, int) {
  Check(p);
  std::free(p);
}

// Before main: OpenSSL accepts its memory functions only before its first allocation.
const bool g_openssl_covered =
    CRYPTO_set_mem_functions(&OpenSslMalloc, &OpenSslRealloc, &OpenSslFree) == 1;

}  // namespace

void ArmFreedBlockCheck(const std::vector<MaskedNeedle>* needles) {
  // Flags are cleared before the release store, so a thread that acquires the new list also sees
  // them cleared.
  for (auto& f : g_found) f.store(false);
  g_needles.store(needles, std::memory_order_release);
}

std::vector<std::string> DisarmFreedBlockCheck() {
  const auto* needles = g_needles.exchange(nullptr);
  std::vector<std::string> labels;
  if (needles == nullptr) return labels;
  for (std::size_t k = 0; k < needles->size() && k < kMaxNeedles; ++k) {
    if (g_found[k].load()) labels.push_back((*needles)[k].label());
  }
  return labels;
}

bool FreedBlockCheckCoversOpenSsl() { return g_openssl_covered; }

}  // namespace common::testing

// The replaced global deallocation functions; allocation stays the library's.
void operator delete(void* p) noexcept {
  common::testing::Check(p);
  std::free(p);
}
// The sized and array forms forward to the plain one, so a block is checked once.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
