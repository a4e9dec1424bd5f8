// The secret type: contents, wipe on growth and release, explicit copies, the arena's
// pages excluded from core dumps, and a container on the secret allocator.
#include "common/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace common
