// Which connection the registry closes to make room at the cap: the one that has waited
// longest for its next request, whatever the order the connections came in, never one that
// is busy with a request, and none when no one has waited long enough.
#include "service/http/connection_registry.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/http/session.h"

namespace service {
namespace {

using std::chrono::milliseconds;

// One registered connection over a socket pair: the registry holds one end, the test
// watches the other to see whether the registry shut it.
struct Connection {
  Connection() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    entry = std::make_unique<ConnectionRegistry::Entry>(fds[0]);
  }
  ~Connection() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Whether the registry's end was shut for reading (its wait would see the end).
  bool Shut() const {
    char c;
    return ::recv(fds[0], &c, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2];
  std::unique_ptr<ConnectionRegistry::Entry> entry;
};

TEST(ConnectionRegistry, AtTheCapTheConnectionThatWaitedLongestMakesRoom) {
  // Each connection is admitted in turn, then goes through the steps named (in the order of
  // the table), so that the order of admission and the order of waiting differ.
  enum Step { kStaysWaiting, kServedAndWaitsAgain, kBusy };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // one per connection, in the order of admission
    int victim;               // -1: the newcomer is refused
  } cases[] = {
      {"the first admitted, which never sent a request", {kStaysWaiting, kStaysWaiting}, 0},
      {"not the first admitted when it has just been served",
       {kServedAndWaitsAgain, kStaysWaiting, kStaysWaiting}, 1},
      {"never one busy with a request", {kBusy, kBusy, kStaysWaiting}, 2},
      {"none when every one is busy", {kBusy, kBusy}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRegistry registry;
    const size_t cap = c.steps.size();
    std::vector<std::unique_ptr<Connection>> open;
    bool evicted = false;
    for (size_t i = 0; i < cap; ++i) {
      open.push_back(std::make_unique<Connection>());
      ASSERT_TRUE(registry.Admit(open.back()->entry.get(), cap, milliseconds(0), &evicted));
      EXPECT_FALSE(evicted);
    }
    // Served connections wait again only after every other has been admitted.
    for (size_t i = 0; i < cap; ++i) {
      if (c.steps[i] != kStaysWaiting) {
        EXPECT_TRUE(open[i]->entry->EnterBusy());
      }
    }
    for (size_t i = 0; i < cap; ++i) {
      if (c.steps[i] == kServedAndWaitsAgain) open[i]->entry->EnterWaiting();
    }
    Connection newcomer;
    const bool admitted = registry.Admit(newcomer.entry.get(), cap, milliseconds(0), &evicted);
    EXPECT_EQ(admitted, c.victim >= 0);
    EXPECT_EQ(evicted, c.victim >= 0);
    for (size_t i = 0; i < cap; ++i) {
      const bool victim = static_cast<int>(i) == c.victim;
      EXPECT_EQ(open[i]->entry->evicted(), victim) << "connection " << i;
      EXPECT_EQ(open[i]->Shut(), victim) << "connection " << i;
    }
    if (admitted) registry.Remove(newcomer.entry.get());
    for (auto& conn : open) registry.Remove(conn->entry.get());
    EXPECT_EQ(registry.size(), 0u);
  }
}

TEST(ConnectionRegistry, NoConnectionYoungerThanTheWaitIsClosedForANewcomer) {
  ConnectionRegistry registry;
  Connection a, b, newcomer;
  bool evicted = false;
  ASSERT_TRUE(registry.Admit(a.entry.get(), 2, milliseconds(0), &evicted));
  ASSERT_TRUE(registry.Admit(b.entry.get(), 2, milliseconds(0), &evicted));
  // Both wait, neither for an hour.
  EXPECT_FALSE(registry.Admit(newcomer.entry.get(), 2, std::chrono::hours(1), &evicted));
  EXPECT_FALSE(evicted);
  EXPECT_FALSE(a.entry->evicted() || b.entry->evicted());
  EXPECT_FALSE(a.Shut() || b.Shut());
  EXPECT_EQ(registry.size(), 2u);
  registry.Remove(a.entry.get());
  registry.Remove(b.entry.get());
}

// A session handed to its loop but never run there (the loop is torn down first, as at a
// stop) must still leave the registry: an entry left behind would be freed while registered,
// and a later eviction or stop would reach it.
TEST(ConnectionRegistry, ASessionWhoseLoopEndsBeforeItRunsLeavesTheRegistry) {
  SessionShared shared(Limits{});
  {
    boost::asio::io_context loop;
    auto entry = std::make_unique<ConnectionRegistry::Entry>(-1);
    bool evicted = false;
    ASSERT_TRUE(shared.registry.Admit(entry.get(), 4, milliseconds(0), &evicted));
    ASSERT_EQ(shared.registry.size(), 1u);
    boost::asio::co_spawn(
        loop,
        RunSession(shared, boost::asio::ip::tcp::socket(loop),
                   ConnectionRegistry::Registration(shared.registry, std::move(entry)),
                   std::chrono::steady_clock::now()),
        boost::asio::detached);
  }
  EXPECT_EQ(shared.registry.size(), 0u);
}

}  // namespace
}  // namespace service
