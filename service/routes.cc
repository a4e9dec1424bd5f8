#include "service/routes.h"

#include "common/json_string.h"

namespace service {
namespace {

void AnswerResp(Context& c, std::string_view text) {
  c.reply.SetStatus(200);
  if (c.reply.FindHeader("Content-Type") == nullptr) {
    c.reply.SetHeader("Content-Type", "application/json; charset=utf-8");
  }
  c.reply.Send(RenderResp(text));
}

}  // namespace

std::string RenderResp(std::string_view text) {
  std::string out = "{\"resp\":";
  common::AppendJsonString(out, text);
  out += '}';
  return out;
}

std::vector<std::string> RoutePaths() { return {"/query", "/create", "/update", "/addAdmin"}; }

std::shared_ptr<const Router> BuildRouter(RecordOperations& ops, RouterSinks sinks) {
  auto router = std::make_shared<Router>();
  if (sinks.metrics) router->Use(std::move(sinks.metrics));
  router->Use(AccessLog(std::move(sinks.access_log), sinks.colors));
  router->Use(Recovery(std::move(sinks.reports)));
  router->Use(Cors());
  // Fields are read in the order each operation lists them.
  router->Post("/query", [&ops](Context& c) {
    std::string id = c.request.FormValue("id");
    AnswerResp(c, ops.queryRecords(id));
  });
  router->Post("/create", [&ops](Context& c) {
    std::string id = c.request.FormValue("id");
    std::string desc = c.request.FormValue("desc");
    std::string account = c.request.FormValue("account");
    std::string contract_account = c.request.FormValue("contractAccount");
    AnswerResp(c, ops.addRecords(id, desc, account, contract_account));
  });
  router->Post("/update", [&ops](Context& c) {
    std::string id = c.request.FormValue("id");
    std::string desc = c.request.FormValue("desc");
    std::string account = c.request.FormValue("account");
    std::string contract_account = c.request.FormValue("contractAccount");
    AnswerResp(c, ops.updateRecords(id, desc, account, contract_account));
  });
  router->Post("/addAdmin", [&ops](Context& c) {
    std::string address = c.request.FormValue("address");
    std::string account = c.request.FormValue("account");
    std::string contract_account = c.request.FormValue("contractAccount");
    AnswerResp(c, ops.addAdmin(address, account, contract_account));
  });
  return router;
}

}  // namespace service
