#include "service/routes.h"

#include <boost/beast/http/status.hpp>

#include "common/json_string.h"
#include "service/http/off_loop.h"

namespace service {
namespace {

boost::asio::awaitable<void> AnswerResp(Context& c, std::string text) {
  c.reply.SetStatus(200);
  if (c.reply.FindHeader("Content-Type") == nullptr) {
    c.reply.SetHeader("Content-Type", "application/json; charset=utf-8");
  }
  if (!OffLoopWorthIt(text.size())) {
    co_await c.reply.Send(RenderResp(text));
    co_return;
  }
  // A large text (one that quotes a large field) is rendered, and both are freed, off the loop.
  std::string body;
  co_await RunOffLoop([&] {
    body = RenderResp(text);
    std::string().swap(text);
  });
  co_await c.reply.Send(body);
  ReleaseOffLoop(std::move(body));
}

// A body that could not be read whole (broken framing, too slow, too long, no memory for
// it) must not run the operation with what little was read; the connection closes after.
boost::asio::awaitable<bool> RefuseUnreadBody(Context& c) {
  int status = c.request.BodyRefusal();
  if (status == 0) co_return false;
  c.reply.SetStatus(status);
  c.reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  co_await c.reply.Send(std::to_string(status) + " " + std::string(reason.data(), reason.size()));
  co_return true;
}

// /create and /update read the same four fields in the same order and differ only in the
// operation they run.
using RecordWriteOp = boost::asio::awaitable<std::string> (RecordOperations::*)(
    std::string_view id, std::string_view desc, std::string_view account,
    std::string_view contractAccount);

Handler RecordWrite(RecordOperations& ops, RecordWriteOp op) {
  return [&ops, op](Context& c) -> boost::asio::awaitable<void> {
    co_await ops.prepareFields();
    std::string_view id = co_await c.request.FormValue("id");
    std::string_view desc = co_await c.request.FormValue("desc");
    // The mnemonic is only viewed: its one copy stays in the form's wiped storage.
    std::string_view account = co_await c.request.FormValue("account");
    std::string_view contract_account = co_await c.request.FormValue("contractAccount");
    const bool refused = co_await RefuseUnreadBody(c);
    if (refused) co_return;
    co_await AnswerResp(c, co_await (ops.*op)(id, desc, account, contract_account));
  };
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
  // Fields are read in the order each operation lists them, once the operations are ready
  // for them.
  router->Post("/query", [&ops](Context& c) -> boost::asio::awaitable<void> {
    co_await ops.prepareFields();
    std::string_view id = co_await c.request.FormValue("id");
    const bool refused = co_await RefuseUnreadBody(c);
    if (refused) co_return;
    co_await AnswerResp(c, co_await ops.queryRecords(id));
  });
  router->Post("/create", RecordWrite(ops, &RecordOperations::addRecords));
  router->Post("/update", RecordWrite(ops, &RecordOperations::updateRecords));
  router->Post("/addAdmin", [&ops](Context& c) -> boost::asio::awaitable<void> {
    co_await ops.prepareFields();
    std::string_view address = co_await c.request.FormValue("address");
    // The mnemonic is only viewed: its one copy stays in the form's wiped storage.
    std::string_view account = co_await c.request.FormValue("account");
    std::string_view contract_account = co_await c.request.FormValue("contractAccount");
    const bool refused = co_await RefuseUnreadBody(c);
    if (refused) co_return;
    co_await AnswerResp(c, co_await ops.addAdmin(address, account, contract_account));
  });
  return router;
}

}  // namespace service
