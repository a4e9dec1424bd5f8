/*
 * Checks the nonce text with fixed inputs, where the expected string is known, and with live
 * draws, where only its shape, its time range and the spread of values can be tested.
 */
#include "chainclient/transaction/nonce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace chainclient {
namespace {

TEST(NonceTest, FormatPadsTheDrawWithBlanks) {
  struct {
    long long seconds, draw;
    const char* want;
  } cases[] = {
      {1700000000, 4711, "1700000000    4711"},     {1700000000, 0, "1700000000       0"},
      {1700000000, 42, "1700000000      42"},       {1700000000, 12345678, "170000000012345678"},
      {1700000000, 99999999, "170000000099999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNonce(c.seconds, c.draw), c.want);
}

// The nonce's clock. time() reads a coarser one that can lag a second boundary by a few ms.
long long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NonceTest, NonceIsSecondsThenEightCharacterDraw) {
  ASSERT_TRUE(SetSeed());
  // The two clock readings bracket the call, so the test still holds when a second boundary passes
  // during it.
  long long before = NowSeconds();
  std::string n = GetNonce();
  long long after = NowSeconds();
  ASSERT_GT(n.size(), 8u);
  // Split from the end: the draw takes the last eight characters, whatever the number of digits in
  // the seconds.
  long long seconds = std::stoll(n.substr(0, n.size() - 8));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  std::string draw = n.substr(n.size() - 8);
  // Blanks may only lead. Even a draw of 0 leaves one digit, so a wholly blank field is an error.
  size_t first_digit = draw.find_first_not_of(' ');
  ASSERT_NE(first_digit, std::string::npos);
  for (size_t i = first_digit; i < draw.size(); ++i) EXPECT_TRUE(isdigit(draw[i])) << n;
}

TEST(NonceTest, ConcurrentReseedsAndDrawsAreSafeAndVaried) {
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> drawn(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &drawn] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(SetSeed());
        // Drops the ten digits of the seconds, so the set below compares draws alone. Each thread
        // appends only to its own vector, which needs no lock.
        drawn[t].push_back(GetNonce().substr(10));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  for (const auto& v : drawn) distinct.insert(v.begin(), v.end());
  // 800 draws from 10^8 values: collisions are possible but rare.
  EXPECT_GT(distinct.size(), 790u);
}

}  // namespace
}  // namespace chainclient
