// The limit settings read from the environment, and the body memory budget's accounting.
#include "service/http/limits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "service/http/body_budget.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// Stands in for the environment with a map. A missing name gives nullptr, as std::getenv does; the
// pointers returned point into the map's strings, which outlive the LoadLimits call.
common::Result<Limits> Load(const std::map<std::string, std::string>& env) {
  return LoadLimits([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(LoadLimits, DefaultsAndSettings) {
  auto d = Load({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_connections, 16384u);
  EXPECT_EQ(d->head_timeout, 60s);
  EXPECT_EQ(d->idle_timeout, 60s);
  EXPECT_EQ(d->body_timeout, 30s);
  EXPECT_EQ(d->body_memory, size_t{256} << 20);
  EXPECT_EQ(d->unread_body_limit, size_t{256} << 10);
  EXPECT_EQ(d->max_body, uint64_t{64} << 20);
  EXPECT_EQ(d->stop_grace, 30s);

  // Covers a plain count, fractional seconds, and suffixes in both cases. TROVEXACON_NODE is in
  // neither table of LoadLimits, so it must not make the load fail.
  auto s = Load({{"TROVEXACON_MAX_CONNECTIONS", "100"},
                 {"TROVEXACON_HEAD_TIMEOUT", "2.5"},
                 {"TROVEXACON_IDLE_TIMEOUT", "5"},
                 {"TROVEXACON_BODY_TIMEOUT", "0.25"},
                 {"TROVEXACON_BODY_MEMORY", "64m"},
                 {"TROVEXACON_UNREAD_BODY_LIMIT", "16K"},
                 {"TROVEXACON_MAX_BODY", "1g"},
                 {"TROVEXACON_STOP_GRACE", "7"},
                 {"TROVEXACON_NODE", "ignored here"}});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->max_connections, 100u);
  EXPECT_EQ(s->head_timeout, 2500ms);
  EXPECT_EQ(s->idle_timeout, 5s);
  EXPECT_EQ(s->body_timeout, 250ms);
  EXPECT_EQ(s->body_memory, size_t{64} << 20);
  EXPECT_EQ(s->unread_body_limit, size_t{16} << 10);
  EXPECT_EQ(s->max_body, uint64_t{1} << 30);
  EXPECT_EQ(s->stop_grace, 7s);
}

TEST(LoadLimits, MalformedValuesNameTheSetting) {
  // The cases reach different checks: zero, a minus sign, an unknown suffix, a suffix with no
  // digits, a product past 64 bits, text that is no number, and infinity.
  const std::pair<const char*, const char*> bad[] = {
      {"TROVEXACON_MAX_CONNECTIONS", "0"},     {"TROVEXACON_MAX_CONNECTIONS", "-5"},
      {"TROVEXACON_BODY_MEMORY", "12q"},       {"TROVEXACON_BODY_MEMORY", "m"},
      {"TROVEXACON_MAX_BODY", "99999999999g"}, {"TROVEXACON_HEAD_TIMEOUT", "soon"},
      {"TROVEXACON_IDLE_TIMEOUT", "0"},        {"TROVEXACON_STOP_GRACE", "-1"},
      {"TROVEXACON_BODY_TIMEOUT", "inf"},
  };
  for (const auto& [name, value] : bad) {
    auto l = Load({{name, value}});
    ASSERT_FALSE(l) << name << "=" << value;
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the variable, its value and a colon.
    EXPECT_EQ(l.error().text().rfind(std::string(name) + "=" + value + ": ", 0), 0u)
        << l.error().text();
  }
}

TEST(BodyBudget, SharesAreTakenAndAllGivenBack) {
  int drained = 0;
  BodyBudget budget(100, [&] { ++drained; }, /*drain_threshold=*/50);
  {
    BodyShare a(&budget), b(&budget);
    EXPECT_TRUE(a.Grow(60));
    // 60 + 41 is 101, one past the total of 100; the 40 taken next fits exactly, which shows that
    // the refused call left nothing behind.
    EXPECT_FALSE(b.Grow(41));  // would pass the total: nothing taken
    EXPECT_EQ(budget.in_use(), 60u);
    EXPECT_TRUE(b.Grow(40));
    a.Release(10);
    EXPECT_EQ(budget.in_use(), 90u);
  }
  // Both shares have gone out of scope, and their destructors gave back the remaining 50 and 40.
  EXPECT_EQ(budget.in_use(), 0u);
  // The block took 100 in all, past the threshold of 50, and the hook ran once, not once for each
  // release.
  EXPECT_EQ(drained, 1);
  {
    // Less than the threshold taken since: the hook does not run again.
    BodyShare c(&budget);
    EXPECT_TRUE(c.Grow(10));
  }
  EXPECT_EQ(drained, 1);
}

}  // namespace
}  // namespace service
