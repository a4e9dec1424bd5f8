// The application's router: the three layers and the four POST routes, and the JSON
// reply they answer with. The router is built once at start and shared read-only by
// all loops; `ops` must outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/router.h"
#include "service/layers.h"
#include "service/operations.h"

namespace service {

// {"resp":"<text>"}, compact, with the system's JSON string escaping.
std::string RenderResp(std::string_view text);

struct RouterSinks {
  LogSink access_log = StdoutSink();
  LogSink reports = StderrSink();
  bool colors = false;
  // When set, the outermost layer (the metrics of the admin listener); it sends nothing.
  Handler metrics = nullptr;
};

// The paths of the four routes.
std::vector<std::string> RoutePaths();

std::shared_ptr<const Router> BuildRouter(RecordOperations& ops, RouterSinks sinks);

}  // namespace service
