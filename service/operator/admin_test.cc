// The admin listener and the metrics behind it, over real sockets on loopback: health and
// readiness answers, and metrics that count exactly what a scripted run on port 8000 and the
// lower layers' hooks did, with no label taken from what a caller sent.
#include "service/operator/admin.h"

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/counters.h"
#include "service/http/server.h"
#include "service/operator/metrics.h"
#include "service/operator/testing_metric_samples.h"
#include "service/routes.h"
#include "service/test_http.h"

namespace service {
namespace {

using testing::HttpConnection;

class EchoOps : public RecordOperations {
 public:
  boost::asio::awaitable<std::string> queryRecords(std::string_view id) override { co_return "data:" + std::string(id); }
  boost::asio::awaitable<std::string> addRecords(std::string_view, std::string_view, std::string_view,
                         std::string_view) override {
    co_return "data: TxID:00";
  }
  boost::asio::awaitable<std::string> updateRecords(std::string_view, std::string_view, std::string_view,
                            std::string_view) override {
    co_return "data: TxID:00";
  }
  boost::asio::awaitable<std::string> addAdmin(std::string_view, std::string_view, std::string_view) override {
    co_return "data: TxID:00";
  }
};

// Runs two real servers, the application on app_ and the admin listener on admin_, each served by
// a thread of its own. Both share metrics_: the application's layer writes to it and the admin's
// /metrics renders it.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RoutePaths gives the metrics their route labels; a path outside that list is counted under
    // "other".
    metrics_ = std::make_unique<ServiceMetrics>(RoutePaths());
    RouterSinks sinks{[](std::string_view) {}, [](std::string_view) {}, false, metrics_->Layer()};
    // Port 0 lets the system choose a free port, which Admin and the tests read back through
    // port().
    auto app = HttpServer::Listen(0, BuildRouter(ops_, std::move(sinks)));
    ASSERT_TRUE(app) << app.error().text();
    app_ = *app;
    // The function holds its own shared pointer to the server, so a render never reads the count
    // from a destroyed one.
    metrics_->SetOpenConnections([s = app_] { return s->open_connections(); });
    // The readiness source reads ready_ at each call, so a test can switch the answer without
    // building the router again.
    auto admin = HttpServer::Listen("127.0.0.1", 0,
                                    BuildAdminRouter({[this]() -> std::optional<std::string> {
                                                        if (ready_) return std::nullopt;
                                                        return "node unreachable";
                                                      },
                                                      [this] { return metrics_->Render(); }}));
    ASSERT_TRUE(admin) << admin.error().text();
    admin_ = *admin;
    // Serve occupies its thread until the server is shut down, hence one thread for each server.
    for (auto& s : {app_, admin_}) threads_.emplace_back([s] { (void)s->Serve(); });
  }
  void TearDown() override {
    // The listener goes first, because it is a bare pointer to metrics_, which dies with the
    // fixture; a later count through the hooks would otherwise reach a dead object.
    common::InstallCounterListener(nullptr);
    app_->Shutdown();
    admin_->Shutdown();
    // Shutdown must come before the joins, since Serve would not return without it, and a thread
    // still joinable when destroyed ends the process.
    for (auto& t : threads_) t.join();
  }
  // Opens a new connection to the admin port for each call, so scrapes do not change the
  // application's open-connection gauge.
  std::optional<testing::HttpResponse> Admin(const std::string& method, const std::string& path) {
    HttpConnection c(admin_->port());
    return c.RoundTrip(testing::Request(method, path));
  }

  EchoOps ops_;
  // Atomic because the test thread writes it while the router's probe thread reads it.
  std::atomic<bool> ready_{true};
  std::unique_ptr<ServiceMetrics> metrics_;
  std::shared_ptr<HttpServer> app_, admin_;
  std::vector<std::thread> threads_;
};

TEST_F(AdminTest, HealthAndReadiness) {
  // Each row sets the readiness first and then asks. The last two rows show that the router knows
  // only its own GET routes: a POST to /healthz and the application's /query both get 404.
  struct Case {
    bool ready;
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {true, "GET", "/healthz", 200, "ok\n"},
      {true, "GET", "/readyz", 200, "ready\n"},
      {false, "GET", "/readyz", 503, "not ready: node unreachable\n"},
      {false, "GET", "/healthz", 200, "ok\n"},  // up, though not ready
      {true, "POST", "/healthz", 404, "404 page not found"},
      {true, "GET", "/query", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ready_ = c.ready;
    auto r = Admin(c.method, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  auto m = Admin("GET", "/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  // The version in the content type belongs to the Prometheus text format, and scrapers use it to
  // choose their parser.
  EXPECT_EQ(m->get("content-type"), "text/plain; version=0.0.4; charset=utf-8");
}

TEST_F(AdminTest, MetricsCountAScriptedRun) {
  // From here on the common::Count calls below reach metrics_; TearDown removes the listener
  // again.
  common::InstallCounterListener(metrics_.get());
  {
    // One keep-alive connection carries the whole run and stays open over the scrape.
    HttpConnection c(app_->port());
    // The form carries marked words that must not turn up in the scrape; the leak check at the end
    // looks for them.
    const char kSecret[] = "account=secret%20words&contractAccount=XC1111111111111111&id=g-77";
    const std::string kOrigin = "Origin: http://front.example\r\n";
    struct Step {
      std::string request;
      int status;
    } steps[] = {
        {testing::Form("/query", "id=g-77"), 200},
        {testing::Form("/create", kSecret), 200},
        {testing::Form("/create", kSecret), 200},
        {testing::Request("GET", "/query"), 404},
        {testing::Form("/g-77/secret%20words", "id=1"), 404},  // outside the route table
        {testing::Request("OPTIONS", "/update", "", "", kOrigin), 204},
        // Redirected before the layers, so not counted. Last on purpose: the connection's
        // thread takes it only after the layers of every earlier request have counted it.
        {testing::Form("/query/", ""), 307},
    };
    for (const auto& s : steps) {
      // Each reply is awaited before the next request goes out, so the steps run strictly in order
      // on the one connection.
      auto r = c.RoundTrip(s.request);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, s.status);
    }
    // What the chain client and the account code report through their hooks.
    common::CountChainCall("PreExecWithSelectUTXO", 0);
    common::CountChainCall("PreExecWithSelectUTXO", 0);
    // Code 14 is the fifteenth name in the label table, "Unavailable".
    common::CountChainCall("PostTx", 14);
    // Neither the method nor the code is known, so both labels must fall back to "other".
    common::CountChainCall("NotOurs", 99);
    common::CountAccountDerivation(true);
    common::CountAccountDerivation(false);
    common::CountBoundRefusal("connections");
    // The hyphen and the spaces fail the check for bound names, so this one is counted as "other"
    // and its text is dropped.
    common::CountBoundRefusal("g-77 secret words");

    auto m = Admin("GET", "/metrics");
    ASSERT_TRUE(m);
    const auto samples = testing::MetricSamples(m->body);
    // The histogram count covers a route whatever the status: /query has one 200 and one 404,
    // hence 2. The /addAdmin histogram exists with 0 because the constructor creates one for each
    // route. One open connection is c itself; the scrape's own connection belongs to the other
    // server.
    const std::map<std::string, double> want = {
        {R"(trovexacon_http_requests_total{route="/query",status="200"})", 1},
        {R"(trovexacon_http_requests_total{route="/create",status="200"})", 2},
        {R"(trovexacon_http_requests_total{route="/query",status="404"})", 1},
        {R"(trovexacon_http_requests_total{route="other",status="404"})", 1},
        {R"(trovexacon_http_requests_total{route="/update",status="204"})", 1},
        {R"(trovexacon_http_request_duration_seconds_count{route="/create"})", 2},
        {R"(trovexacon_http_request_duration_seconds_bucket{route="/create",le="+Inf"})", 2},
        {R"(trovexacon_http_request_duration_seconds_count{route="/query"})", 2},
        {R"(trovexacon_http_request_duration_seconds_count{route="/addAdmin"})", 0},
        {R"(trovexacon_http_requests_in_flight)", 0},
        {R"(trovexacon_http_open_connections)", 1},
        {R"(trovexacon_chain_calls_total{code="OK",method="PreExecWithSelectUTXO"})", 2},
        {R"(trovexacon_chain_calls_total{code="Unavailable",method="PostTx"})", 1},
        {R"(trovexacon_chain_calls_total{code="other",method="other"})", 1},
        {R"(trovexacon_account_derivations_total{result="ok"})", 1},
        {R"(trovexacon_account_derivations_total{result="refused"})", 1},
        {R"(trovexacon_bound_refusals_total{bound="connections"})", 1},
        {R"(trovexacon_bound_refusals_total{bound="other"})", 1},
    };
    for (const auto& [name, value] : want) {
      auto it = samples.find(name);
      // Looked up with find, so that a missing series fails by name instead of passing as a
      // default 0.
      ASSERT_NE(it, samples.end()) << name << " missing from\n" << m->body;
      EXPECT_EQ(it->second, value) << name;
    }
    // No status label may mention the redirect, which is answered before the layers run.
    for (const auto& [name, value] : samples) {
      EXPECT_THAT(name, ::testing::Not(::testing::HasSubstr("307"))) << name;
    }
    // Searches the whole body, help texts and labels alike, for pieces of the request path, the
    // form and the Origin header.
    for (const char* leak : {"secret", "g-77", "XC1111", "front.example"}) {
      EXPECT_THAT(m->body, ::testing::Not(::testing::HasSubstr(leak)));
    }
  }
}

// Requests from many connection threads land in different shards; every scrape shows the
// totals so far, and a scrape in the middle neither loses nor repeats any.
TEST_F(AdminTest, CountsFromManyThreadsAddUpAcrossScrapes) {
  constexpr int kThreads = 8, kPerThread = 25;
  // One round is 8 connections with 25 requests each, 200 in all, and returns when every client
  // thread has read its replies.
  auto run = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        HttpConnection c(app_->port());
        for (int i = 0; i < kPerThread; ++i) {
          auto r = c.RoundTrip(testing::Form("/query", "id=1"));
          if (!r || r->status != 200) ADD_FAILURE() << "request failed";
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  const std::string kCount = R"(trovexacon_http_requests_total{route="/query",status="200"})";
  const std::string kObserved = R"(trovexacon_http_request_duration_seconds_count{route="/query"})";
  // The second round expects 400, not 200: a fold that added full totals again instead of the
  // difference would overshoot.
  for (int round = 1; round <= 2; ++round) {
    run();
    // A thread's last reply goes out before its layer counts it; wait for the stragglers.
    std::map<std::string, double> samples;
    // Up to 200 polls with 10 ms between them allow about two seconds. The loop leaves at the
    // expected total or above it, so the exact comparison below still catches a double count.
    for (int i = 0; i < 200; ++i) {
      auto m = Admin("GET", "/metrics");
      ASSERT_TRUE(m);
      samples = testing::MetricSamples(m->body);
      if (samples[kCount] >= round * kThreads * kPerThread) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(samples[kCount], round * kThreads * kPerThread);
    EXPECT_EQ(samples[kObserved], round * kThreads * kPerThread);
  }
}

// The readiness probe waits for the node; on the listener's one loop it must not hold up
// the other probes.
TEST(AdminListen, ASlowReadinessProbeDoesNotHoldTheLoop) {
  std::atomic<bool> release{false};
  // This probe spins until release is set, playing a node that does not answer.
  auto router = BuildAdminRouter({[&]() -> std::optional<std::string> {
                                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                    return std::nullopt;
                                  },
                                  [] { return std::string(); }});
  Limits limits;
  // With a single loop, a probe that blocked it would hold up every other request, which makes the
  // fault visible.
  limits.loops = 1;
  auto s = HttpServer::Listen("127.0.0.1", 0, router, limits);
  ASSERT_TRUE(s) << s.error().text();
  std::thread serving([s = *s] { (void)s->Serve(); });
  HttpConnection slow((*s)->port());
  slow.Send(testing::Request("GET", "/readyz"));
  // Gives the slow request time to arrive and start its probe before /healthz is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Should the probe hold the loop, it is let go after a while, and /healthz comes too late.
  std::atomic<bool> answered{false};
  std::thread fallback([&] {
    // Waits at most 600 times 5 ms, about three seconds, and ends early once /healthz has
    // answered. It sets release in both cases, so the test cannot hang.
    for (int i = 0; i < 600 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release = true;
  });
  HttpConnection quick((*s)->port());
  auto health = quick.RoundTrip(testing::Request("GET", "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok\n");
  // If release is already true, the answer came only after the fallback had let the probe go.
  EXPECT_FALSE(release.load()) << "/healthz waited for the probe";
  // Ends the fallback's wait, which sets release and lets the pending /readyz finish with "ready".
  answered = true;
  fallback.join();
  auto ready = slow.Read();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "ready\n");
  (*s)->Shutdown();
  // Joined only after Shutdown, which makes Serve return.
  serving.join();
}

// The listen address must be a literal IP address; a host name is not resolved but returned as an
// error that quotes it.
TEST(AdminListen, RefusesWhatIsNotAnIpAddress) {
  auto router = BuildAdminRouter({[] { return std::nullopt; }, [] { return std::string(); }});
  auto s = HttpServer::Listen("node.example", 0, router);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "listen tcp node.example: not an IP address");
}

}  // namespace
}  // namespace service
