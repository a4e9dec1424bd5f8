#include "service/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>

#include "common/json_string.h"

namespace service {
namespace {

// A connection thread serves its request to the end: the operation runs to its end on a loop of
// its own, and what it raised is raised here.
std::string RunToEnd(boost::asio::awaitable<std::string> operation) {
  boost::asio::io_context loop;
  auto outcome = boost::asio::co_spawn(loop, std::move(operation), boost::asio::use_future);
  loop.run();
  return outcome.get();
}

void AnswerResp(Context& c, std::string_view text) {
  c.reply.SetStatus(200);
  if (c.reply.FindHeader("Content-Type") == nullptr) {
    c.reply.SetHeader("Content-Type", "application/json; charset=utf-8");
  }
  c.reply.Send(RenderResp(text));
}

// A body that could not be read whole (broken framing, too slow, too long, no memory for
// it) must not run the operation with what little was read; the connection closes after.
bool RefuseUnreadBody(Context& c) {
  int status = c.request.BodyRefusal();
  if (status == 0) return false;
  c.reply.SetStatus(status);
  c.reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  c.reply.Send(std::to_string(status) + " " + std::string(reason.data(), reason.size()));
  return true;
}

}  // namespace

std::string RenderResp(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  out += "{\"resp\":";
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
    std::string_view id = c.request.FormValue("id");
    if (RefuseUnreadBody(c)) return;
    AnswerResp(c, RunToEnd(ops.queryRecords(id)));
  });
  router->Post("/create", [&ops](Context& c) {
    std::string_view id = c.request.FormValue("id");
    std::string_view desc = c.request.FormValue("desc");
    // The mnemonic is only viewed: its one copy stays in the form's wiped storage.
    std::string_view account = c.request.FormValue("account");
    std::string_view contract_account = c.request.FormValue("contractAccount");
    if (RefuseUnreadBody(c)) return;
    AnswerResp(c, RunToEnd(ops.addRecords(id, desc, account, contract_account)));
  });
  router->Post("/update", [&ops](Context& c) {
    std::string_view id = c.request.FormValue("id");
    std::string_view desc = c.request.FormValue("desc");
    // The mnemonic is only viewed: its one copy stays in the form's wiped storage.
    std::string_view account = c.request.FormValue("account");
    std::string_view contract_account = c.request.FormValue("contractAccount");
    if (RefuseUnreadBody(c)) return;
    AnswerResp(c, RunToEnd(ops.updateRecords(id, desc, account, contract_account)));
  });
  router->Post("/addAdmin", [&ops](Context& c) {
    std::string_view address = c.request.FormValue("address");
    // The mnemonic is only viewed: its one copy stays in the form's wiped storage.
    std::string_view account = c.request.FormValue("account");
    std::string_view contract_account = c.request.FormValue("contractAccount");
    if (RefuseUnreadBody(c)) return;
    AnswerResp(c, RunToEnd(ops.addAdmin(address, account, contract_account)));
  });
  return router;
}

}  // namespace service
