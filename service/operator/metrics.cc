/*
 * Counts requests on the hot path in sharded atomics and moves them into Prometheus metrics only
 * when someone scrapes. The function from Layer marks a request started, awaits the inner layers,
 * and has CountRequest book status and latency in the current thread's shard. Render takes a lock,
 * lets Fold add what is new since the last scrape, pulls run counts and open connections from
 * registered functions, and serializes the registry. Rarer events, such as chain calls and
 * refusals, go straight to their counter families.
 */
#include "service/operator/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace service {
namespace {

constexpr char kOther[] = "other";

// The node's and the endorser's methods this service calls.
constexpr std::string_view kChainMethods[] = {"PreExecWithSelectUTXO", "SelectUTXO", "PostTx",
                                              "EndorserCall"};

// gRPC's canonical code names, as the transport error texts write them.
std::string CodeLabel(int code) {
  // Indexed by the code itself, so the order is part of the meaning: 0 is "OK", 14 is
  // "Unavailable".
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The table has 17 names; a negative code or one from 17 up would read outside it.
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return kOther;
  return kNames[code];
}

// Returns one of the listed names or "other", so an unexpected method cannot open a series of its
// own.
std::string MethodLabel(std::string_view method) {
  for (std::string_view m : kChainMethods) {
    if (m == method) return std::string(m);
  }
  return kOther;
}

// Bound names come from our code; anything that does not look like one is "other".
std::string BoundLabel(std::string_view bound) {
  // The length is checked first: 40 characters may pass, 41 never do.
  if (bound.empty() || bound.size() > 40) return kOther;
  for (char c : bound) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return kOther;
  }
  return std::string(bound);
}

// From half a millisecond (a refused or trivial request) to half a minute (a slow node), in
// nanoseconds for the shards and in seconds for the histograms.
constexpr uint64_t kBucketNs[] = {500'000,       1'000'000,      2'500'000,     5'000'000,
                                  10'000'000,    25'000'000,     50'000'000,    100'000'000,
                                  250'000'000,   500'000'000,    1'000'000'000, 2'500'000'000,
                                  5'000'000'000, 10'000'000'000, 30'000'000'000};
// 15 bounds and the overflow bucket make 16.
constexpr size_t kBuckets = std::size(kBucketNs) + 1;  // the last one is +Inf

// Derived from kBucketNs, so the shards and the histograms cannot drift apart: 500'000 ns becomes
// 0.0005 s and 30'000'000'000 ns becomes 30 s. Built once, on first use.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries kSeconds = [] {
    prometheus::Histogram::BucketBoundaries b;
    for (uint64_t ns : kBucketNs) b.push_back(static_cast<double>(ns) / 1e9);
    return b;
  }();
  return kSeconds;
}

// Threads spread over this many shards; more threads than shards share them (atomically).
constexpr size_t kShardCount = 16;
// Distinct statuses one route keeps in one shard; a further status is counted directly.
constexpr size_t kStatusSlots = 8;
// Must not be 0, which marks a free status slot in the shards.
constexpr int kBadStatus = -1;  // a status outside 100..599, labelled "other"

// Gives each thread a number on its first call and keeps it for the thread's life. Numbers are
// handed out in turn, so the 17th thread shares shard 0 with the first.
size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShardCount;
  return shard;
}

}  // namespace

// Each shard is written by the threads mapped to it and read by the scrapes.
struct ServiceMetrics::Shards {
  // The alignment keeps routes, and so different shards, off each other's 64-byte cache lines;
  // without it, threads writing unrelated counters would slow each other down.
  struct alignas(64) Route {
    // status[i] names what count[i] counts. Once claimed, a slot keeps its status for good, so a
    // reader can pair the two without a lock.
    std::atomic<int> status[kStatusSlots];  // 0: a free slot
    std::atomic<uint64_t> count[kStatusSlots];
    std::atomic<uint64_t> buckets[kBuckets];
    std::atomic<uint64_t> sum_ns;
  };
  // started minus finished, summed over all shards, is the number of requests in flight. One
  // shard's pair means little alone.
  struct alignas(64) Shard {
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> finished{0};
    std::unique_ptr<Route[]> routes;
  };
  // What earlier scrapes have already added to the Prometheus metrics, by route.
  struct Folded {
    std::map<int, uint64_t> by_status;
    uint64_t buckets[kBuckets] = {};
    uint64_t sum_ns = 0;
  };

  // make_unique value-initializes the arrays, so every status slot begins at 0, that is, free.
  explicit Shards(size_t routes) : folded(routes) {
    for (auto& s : shard) s.routes = std::make_unique<Route[]>(routes);
  }

  Shard shard[kShardCount];
  // Plain integers, not atomics: only Fold touches them, and Render calls it under fold_mu_.
  std::vector<Folded> folded;
};

ServiceMetrics::ServiceMetrics(std::vector<std::string> routes)
    : routes_(std::move(routes)), registry_(std::make_shared<prometheus::Registry>()) {
  // Must stay the last entry, because RouteIndex answers the last index for any path it does not
  // know.
  routes_.push_back(kOther);
  requests_ = &prometheus::BuildCounter()
                   .Name("trovexacon_http_requests_total")
                   .Help("HTTP requests on port 8000 by route and status")
                   .Register(*registry_);
  auto& latency = prometheus::BuildHistogram()
                      .Name("trovexacon_http_request_duration_seconds")
                      .Help("Time spent handling HTTP requests on port 8000, by route")
                      .Register(*registry_);
  for (const auto& route : routes_) {
    // Filled in the order of routes_, so one route index serves routes_, latency_, the shards and
    // the folded totals.
    latency_.push_back(&latency.Add({{"route", route}}, LatencyBuckets()));
  }
  // Set by Fold at each scrape, not raised and lowered by requests.
  in_flight_ = &prometheus::BuildGauge()
                    .Name("trovexacon_http_requests_in_flight")
                    .Help("HTTP requests on port 8000 being handled")
                    .Register(*registry_)
                    .Add({});
  open_connections_ = &prometheus::BuildGauge()
                           .Name("trovexacon_http_open_connections")
                           .Help("Open HTTP connections on port 8000")
                           .Register(*registry_)
                           .Add({});
  chain_calls_ = &prometheus::BuildCounter()
                      .Name("trovexacon_chain_calls_total")
                      .Help("Calls to the node and the endorser by method and gRPC code")
                      .Register(*registry_);
  derivations_ = &prometheus::BuildCounter()
                      .Name("trovexacon_account_derivations_total")
                      .Help("Accounts derived from mnemonics, by result")
                      .Register(*registry_);
  refusals_ = &prometheus::BuildCounter()
                   .Name("trovexacon_bound_refusals_total")
                   .Help("Requests and connections refused by a resource bound, by bound")
                   .Register(*registry_);
  derivation_runs_ = &prometheus::BuildCounter()
                          .Name("trovexacon_crypto_pool_runs_total")
                          .Help("Derivation runs of the crypto pool, by derivations per run "
                                "(1: the scalar loop, more: one run over the lanes)")
                          .Register(*registry_);
  // Both results exist from the start, so that a rate over them is defined at once.
  derivations_->Add({{"result", "ok"}});
  derivations_->Add({{"result", "refused"}});
  // Comes after "other" was appended: with five routes given, each shard holds six.
  shards_ = std::make_unique<Shards>(routes_.size());
}

// Defined here because Shards is complete only in this file, and destroying it needs the full
// type.
ServiceMetrics::~ServiceMetrics() = default;

// Matches whole paths only; "/query/" is not "/query". The catch-all at the end is left out of the
// search, as it is the answer when nothing matches.
size_t ServiceMetrics::RouteIndex(std::string_view path) const {
  for (size_t i = 0; i + 1 < routes_.size(); ++i) {
    if (routes_[i] == path) return i;
  }
  return routes_.size() - 1;
}

prometheus::Counter& ServiceMetrics::Requests(size_t route, int status) {
  // Family::Add returns the one counter of a label set, so racing callers agree.
  return requests_->Add({{"route", routes_[route]},
                         {"status", status == kBadStatus ? kOther : std::to_string(status)}});
}

// Safe to call from many threads at once: it takes no lock unless it falls through to Requests at
// the end.
void ServiceMetrics::CountRequest(size_t route, int status, std::chrono::nanoseconds took) {
  if (status < 100 || status > 599) status = kBadStatus;
  Shards::Route& r = shards_->shard[ThreadShard()].routes[route];
  // A negative duration would turn into a huge unsigned number, so it counts as 0.
  const uint64_t ns = took.count() < 0 ? 0 : static_cast<uint64_t>(took.count());
  // Finds the first bound not below ns, which makes bounds inclusive as Prometheus expects: 3 ms
  // lands in the 5 ms bucket (index 3), exactly 1 ms in index 1, and 40 s passes the last bound
  // into index 15, +Inf.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(std::begin(kBucketNs), std::end(kBucketNs), ns) - std::begin(kBucketNs));
  r.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  r.sum_ns.fetch_add(ns, std::memory_order_relaxed);
  for (size_t i = 0; i < kStatusSlots; ++i) {
    int key = r.status[i].load(std::memory_order_acquire);
    // Claims a free slot. When another thread wins the race, the exchange loads the winner's
    // status into key, so the comparison below still finds a slot just claimed for the same
    // status; for a different one the search moves on.
    if (key == 0 && r.status[i].compare_exchange_strong(key, status, std::memory_order_acq_rel)) {
      key = status;
    }
    if (key == status) {
      // A scrape between claim and increment reads a count of 0, and the next one picks the
      // request up.
      r.count[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  Requests(route, status).Increment();  // every slot holds another status: rare
}

Handler ServiceMetrics::Layer() {
  return [this](Context& c) -> boost::asio::awaitable<void> {
    const size_t route = RouteIndex(c.request.path);
    // Held by reference across the await, so start and finish use the same shard even if the
    // coroutine resumes on another thread. CountRequest picks its shard afresh, which is harmless
    // because Fold sums them all.
    Shards::Shard& shard = shards_->shard[ThreadShard()];
    const auto start = std::chrono::steady_clock::now();
    shard.started.fetch_add(1, std::memory_order_relaxed);
    // Runs when the coroutine ends, after CountRequest, and also when an inner layer throws, so a
    // failed request does not stay in flight forever.
    struct Finish {
      std::atomic<uint64_t>& finished;
      ~Finish() { finished.fetch_add(1, std::memory_order_release); }
    } finish{shard.finished};
    co_await c.Next();
    // Only now has the reply its final status; an exception from Next skips this line.
    CountRequest(route, c.reply.status(), std::chrono::steady_clock::now() - start);
  };
}

// The caller must hold fold_mu_: two folds at once would add the same difference twice.
void ServiceMetrics::Fold() {
  for (size_t route = 0; route < routes_.size(); ++route) {
    std::map<int, uint64_t> by_status;
    uint64_t buckets[kBuckets] = {};
    uint64_t sum_ns = 0;
    for (const auto& shard : shards_->shard) {
      const Shards::Route& r = shard.routes[route];
      for (size_t i = 0; i < kStatusSlots; ++i) {
        if (int key = r.status[i].load(std::memory_order_acquire); key != 0) {
          // The same status may sit in different slots in different shards, so totals are gathered
          // by status, not by slot.
          by_status[key] += r.count[i].load(std::memory_order_relaxed);
        }
      }
      for (size_t b = 0; b < kBuckets; ++b) {
        buckets[b] += r.buckets[b].load(std::memory_order_relaxed);
      }
      sum_ns += r.sum_ns.load(std::memory_order_relaxed);
    }
    Shards::Folded& done = shards_->folded[route];
    for (const auto& [status, total] : by_status) {
      uint64_t& seen = done.by_status[status];
      // Only the growth is added: with 200 folded before and 400 now, the counter rises by 200. It
      // therefore keeps the increments that CountRequest makes directly when its slots are full.
      if (total > seen) Requests(route, status).Increment(static_cast<double>(total - seen));
      seen = total;
    }
    std::vector<double> increments(kBuckets);
    bool any = false;
    for (size_t b = 0; b < kBuckets; ++b) {
      // Shard counts only grow, so this unsigned difference cannot wrap.
      increments[b] = static_cast<double>(buckets[b] - done.buckets[b]);
      any = any || buckets[b] != done.buckets[b];
      done.buckets[b] = buckets[b];
    }
    if (any) {
      // Takes one plain count per bucket, not cumulative ones, and the sum in seconds.
      latency_[route]->ObserveMultiple(increments, static_cast<double>(sum_ns - done.sum_ns) / 1e9);
    }
    done.sum_ns = sum_ns;
  }
  // Finished first: a request counted there has been counted as started too.
  uint64_t finished = 0, started = 0;
  for (const auto& shard : shards_->shard) {
    finished += shard.finished.load(std::memory_order_acquire);
  }
  for (const auto& shard : shards_->shard) {
    started += shard.started.load(std::memory_order_acquire);
  }
  // Requests may start and finish between the two passes, but started is read later, so it covers
  // each finish seen: 10 started and 7 finished give 3. The comparison also keeps the unsigned
  // subtraction from wrapping.
  in_flight_->Set(started > finished ? static_cast<double>(started - finished) : 0);
}

void ServiceMetrics::SetOpenConnections(std::function<int64_t()> source) {
  // Written before the flag, without a lock; Render reads it only after seeing the flag. Hence it
  // should be set once, before another thread could be calling it.
  open_source_ = std::move(source);
  has_open_source_.store(true, std::memory_order_release);
}

void ServiceMetrics::SetDerivationRuns(std::function<DerivationRuns()> source) {
  // The same lock as Render's, so the function is never replaced during a call to it.
  std::lock_guard lock(fold_mu_);
  runs_source_ = std::move(source);
}

std::string ServiceMetrics::Render() {
  // Scrapes take turns here. The run source is called with the lock held, so it must not call back
  // into Render or SetDerivationRuns.
  std::lock_guard lock(fold_mu_);
  Fold();
  if (runs_source_) {
    const DerivationRuns runs = runs_source_();
    // The index is the number of derivations in a run, so index 0 has no meaning and is skipped.
    for (size_t size = 1; size < runs.size(); ++size) {
      // The source reports totals since its start, while the counter needs steps: going from 10 to
      // 13 adds 3. A size that has not occurred yet gets no series.
      if (runs[size] > runs_seen_[size]) {
        derivation_runs_->Add({{"size", std::to_string(size)}})
            .Increment(static_cast<double>(runs[size] - runs_seen_[size]));
      }
      runs_seen_[size] = runs[size];
    }
  }
  if (has_open_source_.load(std::memory_order_acquire)) {
    open_connections_->Set(static_cast<double>(open_source_()));
  }
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

void ServiceMetrics::ChainCall(std::string_view method, int code) {
  // Add returns the existing counter when this pair of labels was seen before, so repeated calls
  // raise one series.
  chain_calls_->Add({{"method", MethodLabel(method)}, {"code", CodeLabel(code)}}).Increment();
}

void ServiceMetrics::AccountDerivation(bool ok) {
  derivations_->Add({{"result", ok ? "ok" : "refused"}}).Increment();
}

void ServiceMetrics::BoundRefusal(std::string_view bound) {
  // The filter runs before the name becomes a label, so text with spaces or capitals never reaches
  // the output.
  refusals_->Add({{"bound", BoundLabel(bound)}}).Increment();
}

}  // namespace service
