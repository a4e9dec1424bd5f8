// CPU cost of the front end without sockets: one routed request through the three
// layers (preflight, not-found, a form POST), the access-log line, and form parsing; and
// the same requests with the admin listener's metrics layer in front, on 1 to 4 threads.
// Each request runs its coroutines on a loop of its own, whose making is counted too.
#include <boost/asio/awaitable.hpp>
#include <benchmark/benchmark.h>

#include "service/access_log.h"
#include "service/http/form.h"
#include "service/http/run_in_place.h"
#include "service/operator/metrics.h"
#include "service/routes.h"

namespace service {
namespace {

class NullOutput : public ReplyOutput {
 public:
  boost::asio::awaitable<std::optional<Failure>> Write(std::string_view first,
                                                       std::string_view second) override {
    benchmark::DoNotOptimize(first.data());
    benchmark::DoNotOptimize(second.data());
    co_return std::nullopt;
  }
  std::string_view ConnectionHeader() override { return ""; }
};

class EchoOps : public RecordOperations {
 public:
  boost::asio::awaitable<std::string> queryRecords(std::string_view id) override { co_return "data:" + std::string(id); }
  boost::asio::awaitable<std::string> addRecords(std::string_view id, std::string_view, std::string_view,
                         std::string_view) override {
    co_return "data:" + std::string(id);
  }
  boost::asio::awaitable<std::string> updateRecords(std::string_view id, std::string_view, std::string_view,
                            std::string_view) override {
    co_return "data:" + std::string(id);
  }
  boost::asio::awaitable<std::string> addAdmin(std::string_view a, std::string_view, std::string_view) override {
    co_return "data:" + std::string(a);
  }
};

// Shared by every thread of a metrics benchmark, as in the service.
ServiceMetrics& SharedMetrics() {
  static ServiceMetrics* metrics = new ServiceMetrics(RoutePaths());
  return *metrics;
}

// A body whose length is announced, as the Content-Length of every browser form post is;
// without it the reader sets aside room for a body of unknown size.
class AnnouncedBodySource : public StringBodySource {
 public:
  AnnouncedBodySource(std::string body, bool announced)
      : StringBodySource(body), size_(body.size()), announced_(announced) {}
  std::optional<uint64_t> announced_length() const override {
    if (!announced_) return std::nullopt;
    return size_;
  }

 private:
  uint64_t size_;
  bool announced_;
};

void RunRequest(benchmark::State& state, std::string method, std::string path,
                std::vector<Header> headers, std::string body, bool metrics = false,
                bool announced = true) {
  EchoOps ops;
  auto router =
      BuildRouter(ops, RouterSinks{[](std::string_view s) { benchmark::DoNotOptimize(s.data()); },
                                   [](std::string_view) {}, false,
                                   metrics ? SharedMetrics().Layer() : Handler(nullptr)});
  NullOutput out;
  for (auto _ : state) {
    AnnouncedBodySource source(body, announced);
    Request r;
    r.method = method;
    r.target = path;
    r.path = path;
    r.headers = headers;
    r.client_ip = "127.0.0.1";
    r.body = &source;
    Reply reply(out, false);
    RunInPlace(router->Serve(r, reply));
  }
}

void BM_Preflight(benchmark::State& state) {
  RunRequest(state, "OPTIONS", "/create", {{"Origin", "http://front.example"}}, "");
}
BENCHMARK(BM_Preflight);

void BM_NotFound(benchmark::State& state) { RunRequest(state, "GET", "/nowhere", {}, ""); }
BENCHMARK(BM_NotFound);

void BM_FormPost(benchmark::State& state) {
  RunRequest(state, "POST", "/create", {{"Content-Type", "application/x-www-form-urlencoded"}},
             "id=7&desc=fresh+apples&account=w1+w2+w3&contractAccount=XC1234567890123456%40xuper");
}
BENCHMARK(BM_FormPost);

// The same body without a length (chunked): the reader reserves and later wipes 64 KiB.
void BM_FormPostUnannounced(benchmark::State& state) {
  RunRequest(state, "POST", "/create", {{"Content-Type", "application/x-www-form-urlencoded"}},
             "id=7&desc=fresh+apples&account=w1+w2+w3&contractAccount=XC1234567890123456%40xuper",
             false, false);
}
BENCHMARK(BM_FormPostUnannounced);

void BM_PreflightWithMetrics(benchmark::State& state) {
  RunRequest(state, "OPTIONS", "/create", {{"Origin", "http://front.example"}}, "", true);
}
BENCHMARK(BM_PreflightWithMetrics)->ThreadRange(1, 4)->UseRealTime();

void BM_FormPostWithMetrics(benchmark::State& state) {
  RunRequest(state, "POST", "/create", {{"Content-Type", "application/x-www-form-urlencoded"}},
             "id=7&desc=fresh+apples&account=w1+w2+w3&contractAccount=XC1234567890123456%40xuper",
             true);
}
BENCHMARK(BM_FormPostWithMetrics)->ThreadRange(1, 4)->UseRealTime();

void BM_ParseMultipart(benchmark::State& state) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                     std::string(static_cast<size_t>(state.range(0)), 'f') +
                     "\r\n--b\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7\r\n--b--\r\n";
  for (auto _ : state) {
    StringBodySource source(body);
    benchmark::DoNotOptimize(ParseForm("multipart/form-data; boundary=b", source));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseMultipart)->Arg(1 << 20);

}  // namespace
}  // namespace service

BENCHMARK_MAIN();
