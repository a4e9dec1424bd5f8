// The service's Prometheus metrics: HTTP requests by route and status, latency histograms by
// route, requests in flight and open connections of port 8000, chain calls by method and gRPC
// code, account derivations, the crypto pool's derivation runs by size and refusals by the
// resource bounds. Label values come only from fixed tables (the route table, status codes,
// method and bound names of our code, run sizes up to the lanes): a path
// outside the route table counts as "other", and nothing a caller sends ever becomes a label.
// Requests are counted in per-thread shards (no cache line written by two cores on the hot
// path) and folded into the Prometheus metrics at each scrape. One instance per process, made
// at start; every member is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/counters.h"
#include "service/http/http_context.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace service {

class ServiceMetrics final : public common::CounterListener {
 public:
  // `routes`: the paths of the route table; every other path is counted as "other".
  explicit ServiceMetrics(std::vector<std::string> routes);
  ~ServiceMetrics() override;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // The outermost layer of the port-8000 router: counts the request by route and final
  // status, its latency (the time in the inner layers) and the requests in flight.
  Handler Layer();
  // Where the open-connection count of port 8000 is read at each scrape.
  void SetOpenConnections(std::function<int64_t()> source);
  // The crypto pool's derivation runs so far, by the derivations each computed: index 1
  // counts those on the scalar loop, 2 and up the runs over the lanes. Read at each scrape.
  using DerivationRuns = std::array<uint64_t, 9>;
  void SetDerivationRuns(std::function<DerivationRuns()> source);

  // The Prometheus text exposition of every metric, with the requests counted so far.
  std::string Render();

  void ChainCall(std::string_view method, int code) override;
  void AccountDerivation(bool ok) override;
  void BoundRefusal(std::string_view bound) override;

 private:
  struct Shards;
  size_t RouteIndex(std::string_view path) const;
  void CountRequest(size_t route, int status, std::chrono::nanoseconds took);
  prometheus::Counter& Requests(size_t route, int status);
  void Fold();  // under fold_mu_

  std::vector<std::string> routes_;  // plus "other" at the end
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Counter>* chain_calls_;
  prometheus::Family<prometheus::Counter>* derivations_;
  prometheus::Family<prometheus::Counter>* refusals_;
  prometheus::Gauge* in_flight_;
  prometheus::Gauge* open_connections_;
  std::vector<prometheus::Histogram*> latency_;  // by route index
  std::unique_ptr<Shards> shards_;
  std::mutex fold_mu_;
  std::function<int64_t()> open_source_;
  std::atomic<bool> has_open_source_{false};
  prometheus::Family<prometheus::Counter>* derivation_runs_;
  std::function<DerivationRuns()> runs_source_;  // under fold_mu_
  DerivationRuns runs_seen_{};                   // under fold_mu_
};

}  // namespace service
