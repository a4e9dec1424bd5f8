/*
 * Counts HTTP requests, chain calls, account derivations and bound refusals in a Prometheus
 * registry and renders it as text. The function that Layer returns wraps a request: it picks a
 * route index, lets the inner handlers run through Next, then books status and latency under that
 * index. The other counting methods add straight to their families. Route, method and code labels
 * come from fixed lists, which keeps the number of time series small. Render first refreshes the
 * open-connection gauge from a function handed over earlier.
 */
#include "service/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>

namespace service {
namespace {

constexpr char kOther[] = "other";

// The node's and the endorser's methods this service calls.
constexpr std::string_view kChainMethods[] = {"PreExecWithSelectUTXO", "SelectUTXO", "PostTx",
                                              "EndorserCall"};

// gRPC's canonical code names, as the transport error texts write them.
std::string CodeLabel(int code) {
  // The position in the table is the code, so the order must stay: 14 gives "Unavailable".
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // With 17 names, 0 to 16 are in range; -1 and 17 both become "other".
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return kOther;
  return kNames[code];
}

// The comparison is exact, case included; all unknown methods share one series instead of opening
// their own.
std::string MethodLabel(std::string_view method) {
  for (std::string_view m : kChainMethods) {
    if (m == method) return std::string(m);
  }
  return kOther;
}

// Bound names come from our code; anything that does not look like one is "other".
std::string BoundLabel(std::string_view bound) {
  if (bound.empty() || bound.size() > 40) return kOther;
  for (char c : bound) {
    // Capitals, spaces and hyphens all fail here, so "a-b" becomes "other" while "a_b" stays.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return kOther;
  }
  return std::string(bound);
}

// From half a millisecond (a refused or trivial request) to half a minute (a slow node).
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  return kBuckets;
}

}  // namespace

ServiceMetrics::ServiceMetrics(std::vector<std::string> routes)
    : routes_(std::move(routes)), registry_(std::make_shared<prometheus::Registry>()) {
  // The catch-all must be last: RouteIndex returns the last index for an unknown path, and
  // latency_ and by_status_ follow the same order.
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
    // Creating every histogram up front lets Layer index without a check, and a route without
    // requests still shows a count of 0.
    latency_.push_back(&latency.Add({{"route", route}}, LatencyBuckets()));
  }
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
  // Both results exist from the start, so that a rate over them is defined at once.
  derivations_->Add({{"result", "ok"}});
  derivations_->Add({{"result", "refused"}});
  // Sized after "other" was appended, so that route has a row too. Each slot starts as a null
  // pointer and is filled on first use.
  by_status_ =
      std::make_unique<std::array<std::atomic<prometheus::Counter*>, kStatuses>[]>(routes_.size());
}

ServiceMetrics::~ServiceMetrics() = default;

// The loop stops before the last entry, since the fallback needs no comparison.
size_t ServiceMetrics::RouteIndex(std::string_view path) const {
  for (size_t i = 0; i + 1 < routes_.size(); ++i) {
    if (routes_[i] == path) return i;
  }
  return routes_.size() - 1;
}

prometheus::Counter& ServiceMetrics::Requests(size_t route, int status) {
  // Row 0 stands for any status outside the table, and is labelled "other" below.
  if (status < 0 || status >= kStatuses) status = 0;
  auto& slot = by_status_[route][static_cast<size_t>(status)];
  prometheus::Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    // Family::Add returns the one counter of a label set, so racing threads agree.
    c = &requests_->Add(
        {{"route", routes_[route]}, {"status", status == 0 ? kOther : std::to_string(status)}});
    // The release pairs with the acquire load above: a thread that sees the pointer also sees the
    // finished counter behind it.
    slot.store(c, std::memory_order_release);
  }
  return *c;
}

Handler ServiceMetrics::Layer() {
  return [this](Context& c) {
    const size_t route = RouteIndex(c.request.path);
    const auto start = std::chrono::steady_clock::now();
    in_flight_->Increment();
    // A destructor lowers the gauge, so it also happens when Next throws.
    struct InFlight {
      prometheus::Gauge* g;
      ~InFlight() { g->Decrement(); }
    } in_flight{in_flight_};
    c.Next();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The status is read only now because the inner handlers set it during Next.
    Requests(route, c.reply.status()).Increment();
    latency_[route]->Observe(took.count());
  };
}

void ServiceMetrics::SetOpenConnections(std::function<int64_t()> source) {
  // The function is stored before the flag is raised, so a Render that sees the flag finds it
  // complete.
  open_source_ = std::move(source);
  has_open_source_.store(true, std::memory_order_release);
}

std::string ServiceMetrics::Render() {
  if (has_open_source_.load(std::memory_order_acquire)) {
    open_connections_->Set(static_cast<double>(open_source_()));
  }
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

void ServiceMetrics::ChainCall(std::string_view method, int code) {
  chain_calls_->Add({{"method", MethodLabel(method)}, {"code", CodeLabel(code)}}).Increment();
}

void ServiceMetrics::AccountDerivation(bool ok) {
  derivations_->Add({{"result", ok ? "ok" : "refused"}}).Increment();
}

void ServiceMetrics::BoundRefusal(std::string_view bound) {
  refusals_->Add({{"bound", BoundLabel(bound)}}).Increment();
}

}  // namespace service
