// The secret type: contents, wipe on growth and release, explicit copies, the arena's
// pages excluded from core dumps and given back when no secret is left on them, and a
// container on the secret allocator.
#include "common/secret.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

// Reading memory after it is released is what this test is about; the arena keeps its
// pages mapped, so reading a released small block is defined for the process (the
// bytes are read through a volatile pointer so the compiler cannot assume anything).
bool AllZero(const char* p, std::size_t n) {
  const volatile char* v = p;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] != 0) return false;
  }
  return true;
}

TEST(SecretTest, HoldsAndEditsBytes) {
  Secret s("abc");
  EXPECT_EQ(s.view(), "abc");
  s.Append("def");
  s.PushBack('g');
  EXPECT_EQ(s.view(), "abcdefg");
  s.Resize(3);
  EXPECT_EQ(s.view(), "abc");
  s.Resize(5);
  EXPECT_EQ(s.view(), std::string_view("abc\0\0", 5));
  s.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(Secret::Zeroed(4).view(), std::string_view("\0\0\0\0", 4));
  EXPECT_EQ(Secret().view(), "");
}

TEST(SecretTest, GrowthWipesTheOldBuffer) {
  Secret s("0123456789abcdef0123456789abcdef");  // fills its first 32-byte block
  const char* old = s.data();
  std::size_t old_capacity = s.capacity();
  s.Append("more than fits");
  ASSERT_NE(s.data(), old);
  EXPECT_EQ(s.view(), "0123456789abcdef0123456789abcdefmore than fits");
  EXPECT_TRUE(AllZero(old, old_capacity));
}

TEST(SecretTest, ReleaseAndShrinkWipe) {
  const char* released;
  std::size_t capacity;
  {
    Secret s("a private key's digits");
    released = s.data();
    capacity = s.capacity();
  }
  EXPECT_TRUE(AllZero(released, capacity));

  Secret t("0123456789");
  const char* p = t.data();
  t.Resize(4);
  EXPECT_TRUE(AllZero(p + 4, 6));
  t.Clear();
  EXPECT_TRUE(AllZero(p, 4));

  Secret target("overwritten by a move");
  const char* target_data = target.data();
  std::size_t target_capacity = target.capacity();
  target = Secret("x");
  EXPECT_TRUE(AllZero(target_data, target_capacity));
}

TEST(SecretTest, MovesHandOverTheBufferAndCopiesAreExplicit) {
  Secret a("seed bytes");
  const char* buffer = a.data();
  Secret b(std::move(a));
  EXPECT_EQ(b.data(), buffer);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  Secret c = b.Clone();
  EXPECT_NE(c.data(), b.data());
  EXPECT_EQ(c, b);
}

TEST(SecretTest, WipeStringClearsTheWholeCapacity) {
  for (std::string s : {std::string("short"), std::string(100, 'k')}) {
    const char* p = s.data();
    std::size_t capacity = s.capacity();
    WipeString(s);
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(AllZero(p, capacity));
  }
}

// The VmFlags line of /proc/self/smaps carries "dd" for a mapping excluded from dumps.
bool ExcludedFromDumps(const void* p) {
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = addr >= lo && addr < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return (" " + line + " ").find(" dd ") != std::string::npos;
    }
  }
  return false;
}

TEST(SecretTest, StorageIsExcludedFromCoreDumps) {
  Secret small("twelve words");
  Secret large = Secret::Zeroed(64 * 1024);
  EXPECT_TRUE(ExcludedFromDumps(small.data()));
  EXPECT_TRUE(ExcludedFromDumps(large.data()));
  std::string ordinary(64 * 1024, 'x');
  EXPECT_FALSE(ExcludedFromDumps(ordinary.data()));
}

TEST(SecretTest, AllocatorServesVectorsFromTheArena) {
  std::vector<std::uint64_t, SecretAllocator<std::uint64_t>> lanes;
  for (std::uint64_t i = 0; i < 1000; ++i) lanes.push_back(i);
  EXPECT_EQ(lanes[999], 999u);
  EXPECT_TRUE(ExcludedFromDumps(lanes.data()));
}

TEST(SecretTest, ArenaIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        Secret s(std::string(static_cast<std::size_t>(1 + (i * 7 + t) % 300), 'a' + t));
        s.Append("z");
        ASSERT_EQ(s.view().front(), 'a' + t);
        ASSERT_EQ(s.view().back(), 'z');
      }
    });
  }
  for (auto& th : threads) th.join();
}

bool Resident(const void* p) {
  unsigned char in_core = 0;
  EXPECT_EQ(::mincore(const_cast<void*>(p), 1, &in_core), 0);
  return (in_core & 1) != 0;
}

// Blocks of a page each, so every page below holds one block of this test alone.
struct PageBlocks {
  explicit PageBlocks(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char* p = static_cast<char*>(secret_arena::Allocate(kPage));
      std::memset(p, 0x5a, kPage);
      blocks.push_back(p);
    }
  }
  static inline const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char*> blocks;
};

TEST(SecretTest, PagesWithoutLiveSecretsGoBackAndReadAsZeros) {
  PageBlocks pages(64);
  char* survivor = pages.blocks[10];
  for (char* p : pages.blocks) {
    if (p != survivor) secret_arena::Release(p, PageBlocks::kPage);
  }
  secret_arena::GiveBack();
  for (char* p : pages.blocks) {
    if (p == survivor) continue;
    EXPECT_FALSE(Resident(p));
    EXPECT_TRUE(AllZero(p, PageBlocks::kPage));
  }
  // A live secret keeps its page and its bytes.
  EXPECT_TRUE(Resident(survivor));
  EXPECT_EQ(survivor[0], 0x5a);
  EXPECT_EQ(survivor[PageBlocks::kPage - 1], 0x5a);
  // A block reused from a given-back page is zero and usable.
  char* again = static_cast<char*>(secret_arena::Allocate(PageBlocks::kPage));
  EXPECT_TRUE(AllZero(again, PageBlocks::kPage));
  std::memset(again, 1, PageBlocks::kPage);
  secret_arena::Release(again, PageBlocks::kPage);
  secret_arena::Release(survivor, PageBlocks::kPage);
}

TEST(SecretTest, ArenaGivesPagesBackByItselfAfterEachMiBReleased) {
  // Two MiB released: the give-back runs at least once, at the latest after the first MiB
  // of these, so at least that MiB's pages are gone without a call.
  const std::size_t n = (2 << 20) / PageBlocks::kPage;
  PageBlocks pages(n);
  for (char* p : pages.blocks) secret_arena::Release(p, PageBlocks::kPage);
  std::size_t gone = 0;
  for (char* p : pages.blocks) gone += Resident(p) ? 0 : 1;
  EXPECT_GE(gone, n / 2);
}

}  // namespace
}  // namespace common
