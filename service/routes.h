// The application's router: the three layers and the four POST routes, and the JSON
// reply they answer with. The router is built once at start and shared read-only by
// all connection threads; `ops` must outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/layers.h"
#include "service/operations.h"
#include "service/router.h"

namespace service {

// {"resp":"<text>"}, compact, with the system's JSON string escaping.
std::string RenderResp(std::string_view text);

struct RouterSinks {
  LogSink access_log = StdoutSink();
  LogSink reports = StderrSink();
  bool colors = false;
};

std::shared_ptr<const Router> BuildRouter(RecordOperations& ops, RouterSinks sinks);

}  // namespace service
