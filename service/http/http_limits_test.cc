// The front end's resource bounds over real sockets: each case runs its own server with
// small limits and fake record operations, and checks what a client sees at each bound.
#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/http/server.h"
#include "service/routes.h"
#include "service/test_http.h"
#include "service/testing_off_loop.h"

namespace service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpConnection;
using namespace std::chrono_literals;

// Answers "data:<first field>"; a first field of "wait" holds the call until Open(), on a
// thread of its own (the loop goes on serving); "big" answers 32 MiB.
class GateOps : public RecordOperations {
 public:
  boost::asio::awaitable<std::string> queryRecords(std::string_view id) override { return Answer(id); }
  boost::asio::awaitable<std::string> addRecords(std::string_view id, std::string_view, std::string_view,
                         std::string_view) override {
    return Answer(id);
  }
  boost::asio::awaitable<std::string> updateRecords(std::string_view id, std::string_view, std::string_view,
                            std::string_view) override {
    return Answer(id);
  }
  boost::asio::awaitable<std::string> addAdmin(std::string_view address, std::string_view,
                       std::string_view) override {
    return Answer(address);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<int> calls{0};
  std::atomic<int> held{0};

 private:
  boost::asio::awaitable<std::string> Answer(std::string_view first) {
    ++calls;
    if (first == "wait") {
      ++held;
      co_await testing::OffLoop([this] {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
        return true;
      });
    }
    // Large enough to fill the socket buffers of a client that does not read.
    if (first == "big") co_return std::string(32 << 20, 'b');
    co_return "data:" + std::string(first.substr(0, 16));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Served {
 public:
  explicit Served(Limits limits) {
    limits.on_refusal = [this](Refusal r) {
      std::lock_guard lock(mu_);
      refusals_.push_back(r);
    };
    auto quiet = [](std::string_view) {};
    auto server = HttpServer::Listen(0, BuildRouter(ops, RouterSinks{quiet, quiet, false}),
                                     std::move(limits));
    EXPECT_TRUE(server) << server.error().text();
    server_ = *server;
    thread_ = std::thread([s = server_] { (void)s->Serve(); });
  }
  ~Served() {
    ops.Open();
    server_->Shutdown();
    thread_.join();
    server_->WaitForConnections(10s);
  }
  uint16_t port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  size_t Count(Refusal r) {
    std::lock_guard lock(mu_);
    return std::count(refusals_.begin(), refusals_.end(), r);
  }

  GateOps ops;

 private:
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Refusal> refusals_;
};

// The connection is answered 503 with "Connection: close" and then closed.
void ExpectToldBusyAndClosed(HttpConnection& conn) {
  auto refused = conn.Read();
  ASSERT_TRUE(refused) << "closed without an answer";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get("connection"), "close");
  EXPECT_EQ(refused->body, "503 Service Unavailable");
  EXPECT_TRUE(conn.ServerClosed());
}

TEST(HttpLimits, PastTheCapOfBusyConnectionsTheNewcomerGets503) {
  Limits limits;
  limits.max_connections = 2;
  Served s(limits);
  HttpConnection a(s.port()), b(s.port());
  a.Send(testing::Form("/query", "id=wait"));
  b.Send(testing::Form("/query", "id=wait"));
  ASSERT_TRUE(Eventually([&] { return s.ops.held == 2; }));

  HttpConnection c(s.port());
  ExpectToldBusyAndClosed(c);
  EXPECT_EQ(s.Count(Refusal::kConnectionCap), 1u);

  s.ops.Open();
  for (HttpConnection* conn : {&a, &b}) {
    auto r = conn->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"resp":"data:wait"})");
  }
}

TEST(HttpLimits, AConnectionThatCannotBeTakenOntoItsLoopGets503) {
  // The system refuses the next connection's start once (as it does at its memory limit, or
  // at the poller's limit of watched descriptors).
  std::atomic<int> refuse_next{1};
  Limits limits;
  limits.start_session = [&](int) { return refuse_next.fetch_sub(1) > 0 ? ENOMEM : 0; };
  Served s(limits);

  HttpConnection refused(s.port());
  ExpectToldBusyAndClosed(refused);
  EXPECT_EQ(s.Count(Refusal::kSessionStart), 1u);
  EXPECT_EQ(s.Count(Refusal::kConnectionCap), 0u);

  // The refused connection left no place taken, and the server goes on serving.
  HttpConnection next(s.port());
  auto r = next.RoundTrip(testing::Form("/query", "id=next"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:next"})");
  EXPECT_EQ(s.server().open_connections(), 1);
  EXPECT_EQ(s.ops.calls, 1);
}

TEST(HttpLimits, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  Limits limits;
  limits.max_connections = 2;
  limits.evict_after = 300ms;
  Served s(limits);
  HttpConnection oldest(s.port());
  ASSERT_TRUE(Eventually([&] { return s.server().open_connections() == 1; }));
  std::this_thread::sleep_for(20ms);
  HttpConnection younger(s.port());
  ASSERT_TRUE(Eventually([&] { return s.server().open_connections() == 2; }));
  {
    // Both are too young to be closed for a newcomer, who is refused.
    HttpConnection early(s.port());
    auto refused = early.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
  }
  std::this_thread::sleep_for(400ms);

  HttpConnection newcomer(s.port());
  auto r = newcomer.RoundTrip(testing::Form("/query", "id=new"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The one that waited longest for its first request is told the server is busy and
  // closed; the other is kept.
  auto busy = oldest.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_TRUE(oldest.ServerClosed());
  EXPECT_EQ(s.Count(Refusal::kEvicted), 1u);
  r = younger.RoundTrip(testing::Form("/query", "id=kept"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:kept"})");
}

// Sends `bytes` one at a time, `gap` apart, until the server answers or closes; returns
// what it answered.
std::string Trickle(uint16_t port, const std::string& bytes, std::chrono::milliseconds gap) {
  HttpConnection conn(port);
  int fd = conn.native_handle();
  std::string answer;
  auto end = std::chrono::steady_clock::now() + 10s;
  size_t next = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (next < bytes.size()) {
      if (::send(fd, &bytes[next++], 1, MSG_NOSIGNAL) < 0) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  return answer;
}

TEST(HttpLimits, SlowHeadsAndIdleConnectionsAreClosed) {
  Limits limits;
  limits.head_timeout = 300ms;
  limits.idle_timeout = 300ms;
  Served s(limits);
  {
    // A head trickled in, each byte well inside the bound: the bound is on the whole head.
    std::string answer = Trickle(s.port(), testing::Form("/query", "id=1"), 50ms);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  }
  {
    // Nothing sent at all: closed without an answer.
    HttpConnection silent(s.port());
    EXPECT_FALSE(silent.Read());
  }
  {
    // Idle after a request: closed without an answer.
    HttpConnection idle(s.port());
    auto r = idle.RoundTrip(testing::Form("/query", "id=2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(idle.Read());
  }
  EXPECT_EQ(s.Count(Refusal::kHeadTimeout), 2u);
  EXPECT_EQ(s.Count(Refusal::kIdleTimeout), 1u);
  EXPECT_EQ(s.server().open_connections(), 0u);
  EXPECT_EQ(s.ops.calls, 1);
}

TEST(HttpLimits, ABodyThatStopsArrivingEndsTheRequest) {
  Limits limits;
  limits.body_timeout = 300ms;
  Served s(limits);
  HttpConnection conn(s.port());
  conn.Send(
      "POST /create HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\nid=7&desc=");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->get("connection"), "close");
  EXPECT_TRUE(conn.ServerClosed());
  EXPECT_EQ(s.ops.calls, 0);
  EXPECT_EQ(s.Count(Refusal::kBodyTimeout), 1u);
}

TEST(HttpLimits, TheBodyMemoryBudgetRefusesWhatItCannotHold) {
  Limits limits;
  limits.body_memory = 1 << 20;
  Served s(limits);
  // Too large for the whole budget.
  auto answer =
      testing::SendWhileServerReads(s.port(), testing::Form("/query", "id=" + std::string(2 << 20, 'x')));
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n"));

  // A request in flight holds its share: a second one that does not fit beside it is
  // refused, and one that does is served. The pad makes one such request take about three
  // quarters of the budget, its copies' charge included.
  const std::string pad = "&pad=" + std::string((3u << 20) / (4 * (1 + kOperationCopies)), 'p');
  HttpConnection holder(s.port());
  holder.Send(testing::Form("/query", "id=wait" + pad));
  ASSERT_TRUE(Eventually([&] { return s.ops.held == 1; }));
  EXPECT_GT(s.server().body_memory_in_use(), 40u << 10);
  HttpConnection second(s.port());
  auto r = second.RoundTrip(testing::Form("/query", "id=second" + pad));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  HttpConnection small(s.port());
  r = small.RoundTrip(testing::Form("/query", "id=small"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:small"})");

  s.ops.Open();
  r = holder.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(Eventually([&] { return s.server().body_memory_in_use() == 0; }));
  EXPECT_EQ(s.ops.calls, 2);
  EXPECT_EQ(s.Count(Refusal::kBodyMemory), 2u);
}

TEST(HttpLimits, ABodyPastTheLargestReadIsRefused) {
  Limits limits;
  limits.max_body = 1 << 20;
  Served s(limits);
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
      std::string(2 << 20, 'f') + "\r\n--b\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n"
      "7\r\n--b--\r\n";
  auto answer = testing::SendWhileServerReads(
      s.port(), testing::Request("POST", "/query", "multipart/form-data; boundary=b", body));
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_EQ(s.ops.calls, 0);
}

TEST(HttpLimits, AStopLetsTheRequestInFlightFinish) {
  Served s(Limits{});
  HttpConnection busy(s.port());
  busy.Send(testing::Form("/create", "id=wait"));
  ASSERT_TRUE(Eventually([&] { return s.ops.held == 1; }));
  HttpConnection idle(s.port());
  ASSERT_TRUE(Eventually([&] { return s.server().open_connections() == 2; }));

  s.server().Shutdown();
  // Waiting connections close; new ones are not taken.
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_TRUE(Eventually([&] {
    try {
      HttpConnection late(s.port());
      return late.ServerClosed();
    } catch (const std::exception&) {
      return true;  // refused by the system
    }
  }));
  // The request in flight is answered, and its connection ends after it.
  s.ops.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:wait"})");
  EXPECT_EQ(r->get("connection"), "close");
  EXPECT_EQ(s.server().WaitForConnections(10s), 0u);
}

// Each time-out cancels the wait in progress; the session then answers or closes as the
// bound says, its coroutine ends (no open connection is left behind), and the server goes on.
TEST(HttpLimits, EachTimeOutCancelsTheWaitInProgress) {
  struct Case {
    const char* name;
    std::string request;  // sent at once; the client then neither sends nor reads
    const char* answer;   // how the answer starts; "" for a close without one
    Refusal refusal;
  } cases[] = {
      {"head", "POST /query HTTP/1.1\r\nHost: t\r\n", "HTTP/1.1 408 Request Timeout\r\n",
       Refusal::kHeadTimeout},
      {"idle", testing::Form("/query", "id=1"), "HTTP/1.1 200 OK\r\n", Refusal::kIdleTimeout},
      {"body piece",
       "POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 100\r\n\r\nid=7",
       "HTTP/1.1 408 Request Timeout\r\n", Refusal::kBodyTimeout},
      // The reply is never read: the write waits for room until the bound cancels it.
      {"reply", testing::Form("/query", "id=big"), "", Refusal::kBodyTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.head_timeout = 300ms;
    limits.idle_timeout = 300ms;
    limits.body_timeout = 300ms;
    Served s(limits);
    HttpConnection conn(s.port());
    // A small receive buffer, so that a large reply stays unsent.
    int small = 4096;
    ::setsockopt(conn.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    conn.Send(c.request);
    ASSERT_TRUE(Eventually([&] { return s.Count(c.refusal) == 1; }, 5s));
    ASSERT_TRUE(Eventually([&] { return s.server().open_connections() == 0; }, 5s));
    // A reply cut off by its bound has nothing more to show: what the system had taken of
    // it is still on its way to the slow reader.
    if (!std::string_view(c.answer).empty()) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(conn.native_handle(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
      EXPECT_THAT(got, StartsWith(c.answer));
    }
    HttpConnection next(s.port());
    auto r = next.RoundTrip(testing::Form("/query", "id=next"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"resp":"data:next"})");
  }
}

TEST(HttpLimits, AStopLetsEveryCallInFlightFinish) {
  Limits limits;
  limits.loops = 2;
  Served s(limits);
  constexpr int kBusy = 8;
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(s.port()));
    busy.back()->Send(testing::Form(i % 2 ? "/create" : "/query", "id=wait"));
  }
  ASSERT_TRUE(Eventually([&] { return s.ops.held == kBusy; }));
  HttpConnection idle(s.port());
  ASSERT_TRUE(Eventually([&] { return s.server().open_connections() == kBusy + 1; }));

  s.server().Shutdown();
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_TRUE(Eventually([&] { return s.server().open_connections() == kBusy; }));
  s.ops.Open();
  for (auto& conn : busy) {
    auto r = conn->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"resp":"data:wait"})");
    EXPECT_EQ(r->get("connection"), "close");
    EXPECT_TRUE(conn->ServerClosed());
  }
  EXPECT_EQ(s.server().WaitForConnections(10s), 0u);
}

TEST(HttpLimits, ACallThatEndsAfterItsConnectionClosedLeavesNothingBehind) {
  Limits limits;
  limits.loops = 1;
  Served s(limits);
  {
    HttpConnection conn(s.port());
    conn.Send(testing::Form("/query", "id=wait&pad=" + std::string(64 << 10, 'p')));
    ASSERT_TRUE(Eventually([&] { return s.ops.held == 1; }));
    EXPECT_GT(s.server().body_memory_in_use(), 0u);
    conn.Reset();
  }
  std::this_thread::sleep_for(50ms);
  s.ops.Open();  // the call completes on its own thread and resumes on the closed connection
  EXPECT_TRUE(Eventually([&] {
    return s.server().open_connections() == 0 && s.server().body_memory_in_use() == 0;
  }));
  HttpConnection next(s.port());
  auto r = next.RoundTrip(testing::Form("/query", "id=next"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:next"})");
}

// A client that writes its whole request before it reads (as Python's http.client does)
// gets the reply to a body answered without being read: the connection is closed in
// stages, reading and dropping the rest, instead of with a reset.
TEST(HttpLimits, AClientThatWritesItsWholeBodyBeforeReadingGetsItsReply) {
  Served s(Limits{});
  const std::string body = "id=7&pad=" + std::string((size_t{10} << 20) + 1 - 9, 'p');
  ASSERT_EQ(body.size(), (size_t{10} << 20) + 1);
  HttpConnection conn(s.port());
  conn.Send(testing::Form("/query", body));  // blocks until the server has read it all
  auto r = conn.Read();
  ASSERT_TRUE(r) << "no reply";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"resp":"data:"})");
  EXPECT_EQ(r->get("connection"), "close");
  EXPECT_TRUE(conn.ServerClosed());
  EXPECT_EQ(s.Count(Refusal::kUnreadBody), 1u);
}

// Connections are coroutines: two loops hold many calls in flight at once and still
// answer a newcomer at once.
TEST(HttpLimits, ManyConnectionsOnFewLoops) {
  Limits limits;
  limits.loops = 2;
  Served s(limits);
  EXPECT_EQ(s.server().loops(), 2u);
  constexpr int kHeld = 200;
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<HttpConnection>(s.port()));
    held.back()->Send(testing::Form("/query", "id=wait"));
  }
  ASSERT_TRUE(Eventually([&] { return s.ops.held == kHeld; }));
  HttpConnection newcomer(s.port());
  auto r = newcomer.RoundTrip(testing::Form("/query", "id=new"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:new"})");
  s.ops.Open();
  for (auto& conn : held) {
    auto answer = conn->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"resp":"data:wait"})");
  }
}

}  // namespace
}  // namespace service
