// The per-second time texts: the strftime text of the asked second, per format and zone,
// made again only when the second changes.
#include "common/time_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TimeTextTest, TextOfTheSecondPerFormatAndZone) {
  const std::time_t t = 86400 * 365 + 3723;  // 1971-01-01 01:02:03 UTC
  EXPECT_EQ(TimeText(t, TimeZone::kUtc, "%Y-%m-%d %H:%M:%S"), "1971-01-01 01:02:03");
  EXPECT_EQ(TimeText(t, TimeZone::kUtc, "%a, %d %b %Y"), "Fri, 01 Jan 1971");
  // Interleaved formats and seconds each give their own text.
  EXPECT_EQ(TimeText(t + 1, TimeZone::kUtc, "%Y-%m-%d %H:%M:%S"), "1971-01-01 01:02:04");
  EXPECT_EQ(TimeText(t, TimeZone::kUtc, "%a, %d %b %Y"), "Fri, 01 Jan 1971");
  std::tm local{};
  localtime_r(&t, &local);
  char want[32];
  std::strftime(want, sizeof want, "%H:%M:%S", &local);
  EXPECT_EQ(TimeText(t, TimeZone::kLocal, "%H:%M:%S"), want);
  // More formats than the cache holds still each give their own text.
  const char* formats[] = {"%Y", "%m", "%d", "%H", "%M", "%S"};
  const char* wants[] = {"1971", "01", "01", "01", "02", "03"};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(TimeText(t, TimeZone::kUtc, formats[i]), wants[i]);
  }
}

}  // namespace
}  // namespace common
