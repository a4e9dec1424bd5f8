/*
 * Runs the contract calls of one transaction against a ledger it only reads, and gathers the
 * responses, the keys read, the values to write and the gas. Execute checks the module and
 * contract of each call, and Dispatch picks the method by its name. The methods work through one
 * Context shared by the whole transaction, so a later call sees what an earlier one wrote. The
 * writes reach the Execution only once the last call has succeeded, and the first refusal ends the
 * run. Goods records and the administrator list are both kept as length-prefixed lists.
 */
#include "devchain/contract.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/json_string.h"

namespace devchain {
namespace {

// Stored values are lists of length-prefixed texts ("<len>:<bytes>"), so any bytes a caller
// sends (ids and descriptions are not checked for UTF-8) survive a round trip.
std::string EncodeList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  }
  return out;
}

// Reverses EncodeList: "2:g15:chair" gives "g1" and "chair", because each length says where its
// text ends, whatever bytes it holds. Empty input is a valid empty list; a malformed or cut-off
// item rejects the whole value.
std::optional<std::vector<std::string>> DecodeList(std::string_view in) {
  std::vector<std::string> out;
  while (!in.empty()) {
    size_t colon = in.find(':');
    // At most nine digits are taken, so the length stays below 1,000,000,000 and the sum below
    // cannot overflow.
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    size_t len = 0;
    for (char c : in.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    in.remove_prefix(colon + 1);
    // Checked before the text is cut out, since substr would quietly return a shorter one.
    if (len > in.size()) return std::nullopt;
    out.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  return out;
}

// A record of goods: id, description, creator, then (reason, by) pairs of its updates.
struct Goods {
  std::string id, desc, creator;
  std::vector<std::pair<std::string, std::string>> updates;

  std::string Encode() const {
    std::vector<std::string> items{id, desc, creator};
    for (const auto& [reason, by] : updates) {
      items.push_back(reason);
      items.push_back(by);
    }
    return EncodeList(items);
  }
  static std::optional<Goods> Decode(std::string_view v) {
    auto items = DecodeList(v);
    // Three fixed fields plus whole pairs always make an odd count: 3 with no updates, 5 with one.
    // An even count means half a pair.
    if (!items || items->size() < 3 || items->size() % 2 == 0) return std::nullopt;
    Goods g{(*items)[0], (*items)[1], (*items)[2], {}};
    for (size_t i = 3; i + 1 < items->size(); i += 2) {
      g.updates.emplace_back((*items)[i], (*items)[i + 1]);
    }
    return g;
  }
  // The readable body a query answers with.
  std::string Json() const {
    std::string out = "{\"id\":";
    common::AppendJsonString(out, id);
    out += ",\"desc\":";
    common::AppendJsonString(out, desc);
    out += ",\"creator\":";
    common::AppendJsonString(out, creator);
    out += ",\"updates\":[";
    for (size_t i = 0; i < updates.size(); ++i) {
      if (i) out += ',';
      out += "{\"reason\":";
      common::AppendJsonString(out, updates[i].first);
      out += ",\"by\":";
      common::AppendJsonString(out, updates[i].second);
      out += '}';
    }
    out += "]}";
    return out;
  }
};

// Gas: a fixed cost per method plus one unit per byte written, so that the figure is the
// same at pre-execution and when the node runs the call again at posting.
constexpr int64_t kCreateCost = 1000;
constexpr int64_t kUpdateCost = 600;
constexpr int64_t kAddAdminCost = 400;

// One transaction's view of the store: reads go to the ledger unless the same transaction
// wrote the key before; the first ledger read of each key is recorded with its version.
class Context {
 public:
  Context(const Ledger& ledger, Execution& ex) : ledger_(ledger), ex_(ex) {}

  // Returns the transaction's own pending value if there is one, so creating the same id twice in
  // one transaction is refused at the second call. Such a read is not recorded, as it does not
  // depend on the ledger.
  std::optional<std::string> Get(const std::string& key) {
    if (auto it = pending_.find(key); it != pending_.end()) return it->second;
    const VersionedValue* v = ledger_.Get(kContractBucket, key);
    if (!read_.contains(key)) {
      read_.insert(key);
      pb::TxInputExt r;
      r.set_bucket(kContractBucket);
      r.set_key(key);
      // A key that is absent from the ledger is still recorded, with no version set, so the reads
      // also show what was found missing.
      if (v != nullptr) {
        r.set_ref_txid(v->version.txid);
        r.set_ref_offset(v->version.offset);
      }
      ex_.reads.push_back(std::move(r));
    }
    if (v == nullptr) return std::nullopt;
    return v->value;
  }

  // Counts the bytes of every Put, even when it replaces a pending value: 40 and then 60 bytes
  // under one key count as 100, though Finish emits a single write. Keys are not counted.
  void Put(const std::string& key, std::string value) {
    if (!pending_.contains(key)) order_.push_back(key);
    written_ += static_cast<int64_t>(value.size());
    pending_[key] = std::move(value);
  }

  // Resets the count as it returns it, so that each call is charged for its own bytes only.
  int64_t TakeWritten() { return std::exchange(written_, 0); }

  // Emits one write per key with its last value, in the order the keys were first put. Run it
  // once, after the last call.
  void Finish() {
    for (const auto& key : order_) {
      pb::TxOutputExt w;
      w.set_bucket(kContractBucket);
      w.set_key(key);
      w.set_value(pending_[key]);
      ex_.writes.push_back(std::move(w));
    }
  }

 private:
  const Ledger& ledger_;
  Execution& ex_;
  std::map<std::string, std::string> pending_;
  // Holds each written key once; pending_ alone would give them sorted by key.
  std::vector<std::string> order_;
  std::set<std::string> read_;
  int64_t written_ = 0;
};

// A status of 400 or more makes Execute refuse the whole transaction. A cpu of 0 marks a call as
// free.
struct Outcome {
  int32_t status = 200;
  std::string message;
  std::string body;
  int64_t cpu = 0;
};

Outcome Refuse(int32_t status, std::string message) {
  return Outcome{status, std::move(message), {}, 0};
}

// Splits an entry such as "account/address" at its first slash, so either part can match an
// administrator. An entry without a slash counts whole.
std::set<std::string> Identities(const Caller& caller) {
  std::set<std::string> ids{caller.initiator};
  for (const auto& entry : caller.auth_require) {
    size_t slash = entry.find('/');
    if (slash == std::string::npos) {
      ids.insert(entry);
    } else {
      ids.insert(entry.substr(0, slash));
      ids.insert(entry.substr(slash + 1));
    }
  }
  // AdminOf returns an empty string for "no administrator", so an empty identity must not be able
  // to match.
  ids.erase("");
  return ids;
}

// An absent argument and an empty one both come back as an empty string; only `present` tells them
// apart.
std::string Arg(const pb::InvokeRequest& call, const char* name, bool* present = nullptr) {
  auto it = call.args().find(name);
  if (present) *present = it != call.args().end();
  return it == call.args().end() ? std::string() : it->second;
}

// Returns the administrator list, or nothing when the stored value is damaged.
std::vector<std::string> Admins(Context& ctx) {
  auto v = ctx.Get(kAdminsKey);
  if (!v) return {};
  return DecodeList(*v).value_or(std::vector<std::string>{});
}

// The first identity of the caller that is an administrator, or empty.
std::string AdminOf(Context& ctx, const Caller& caller) {
  auto admins = Admins(ctx);
  // The set is sorted, so with several matches the smallest identity wins, not necessarily the
  // initiator. The choice does not depend on the order of auth_require.
  for (const auto& id : Identities(caller)) {
    if (std::find(admins.begin(), admins.end(), id) != admins.end()) return id;
  }
  return {};
}

Outcome NotAdmin(const Caller& caller) {
  return Refuse(403, "caller " + caller.initiator + " is not an administrator");
}

Outcome CreateGoods(Context& ctx, const pb::InvokeRequest& call, const Caller& caller) {
  const std::string id = Arg(call, "id");
  if (id.empty()) return Refuse(400, "missing argument id");
  const std::string who = AdminOf(ctx, caller);
  if (who.empty()) return NotAdmin(caller);
  if (ctx.Get(GoodsKey(id))) return Refuse(409, "goods " + id + " already exists");
  // The creator is the identity that matched the administrator list, which may differ from the
  // initiator.
  Goods g{id, Arg(call, "desc"), who, {}};
  ctx.Put(GoodsKey(id), g.Encode());
  return Outcome{200, "ok", "created " + id, kCreateCost};
}

Outcome UpdateGoods(Context& ctx, const pb::InvokeRequest& call, const Caller& caller) {
  const std::string id = Arg(call, "id");
  if (id.empty()) return Refuse(400, "missing argument id");
  const std::string who = AdminOf(ctx, caller);
  if (who.empty()) return NotAdmin(caller);
  auto stored = ctx.Get(GoodsKey(id));
  if (!stored) return Refuse(404, "goods " + id + " not found");
  auto g = Goods::Decode(*stored);
  if (!g) return Refuse(500, "goods " + id + " is damaged");
  g->updates.emplace_back(Arg(call, "reason"), who);
  // The whole record is written again, so an update costs more as the history grows: a 10-byte
  // record that gains reason "r" by "A" becomes 16 bytes, for 616 gas.
  ctx.Put(GoodsKey(id), g->Encode());
  return Outcome{200, "ok", "updated " + id, kUpdateCost};
}

// Takes no caller, as anyone may query. The goods key is still recorded as read.
Outcome QueryRecords(Context& ctx, const pb::InvokeRequest& call) {
  const std::string id = Arg(call, "id");
  if (id.empty()) return Refuse(400, "missing argument id");
  auto stored = ctx.Get(GoodsKey(id));
  if (!stored) return Refuse(404, "goods " + id + " not found");
  auto g = Goods::Decode(*stored);
  if (!g) return Refuse(500, "goods " + id + " is damaged");
  return Outcome{200, "ok", g->Json(), 0};
}

Outcome AddAdmin(Context& ctx, const pb::InvokeRequest& call, const Caller& caller) {
  const std::string admin = Arg(call, "admin");
  if (admin.empty()) return Refuse(400, "missing argument admin");
  if (AdminOf(ctx, caller).empty()) return NotAdmin(caller);
  auto admins = Admins(ctx);
  if (std::find(admins.begin(), admins.end(), admin) != admins.end()) {
    return Refuse(409, admin + " is already an administrator");
  }
  admins.push_back(admin);
  ctx.Put(kAdminsKey, EncodeList(admins));
  return Outcome{200, "ok", "added administrator " + admin, kAddAdminCost};
}

Outcome Dispatch(Context& ctx, const pb::InvokeRequest& call, const Caller& caller) {
  // The amount is compared as text, so only an empty one or exactly "0" passes; "00" is refused.
  if (!call.amount().empty() && call.amount() != "0") {
    return Refuse(400, "trovexacon takes no payment");
  }
  const std::string& m = call.method_name();
  if (m == "createGoods") return CreateGoods(ctx, call, caller);
  if (m == "updateGoods") return UpdateGoods(ctx, call, caller);
  if (m == "queryRecords") return QueryRecords(ctx, call);
  if (m == "addAdmin") return AddAdmin(ctx, call, caller);
  return Refuse(404, "trovexacon has no method " + m);
}

void AddLimit(pb::InvokeRequest& call, pb::ResourceType type, int64_t limit) {
  auto* l = call.add_resource_limits();
  l->set_type(type);
  l->set_limit(limit);
}

}  // namespace

std::string GoodsKey(const std::string& id) { return "goods/" + id; }

// Gives a list the form that Admins decodes and AddAdmin writes back.
std::string EncodeAdmins(const std::vector<std::string>& admins) { return EncodeList(admins); }

// An unknown module or contract fails with an error and no Execution. A refusal by the contract
// itself still returns an Execution, with `refused` set and the responses up to and including the
// refusing one.
common::Result<Execution> Execute(
    const Ledger& ledger, const google::protobuf::RepeatedPtrField<pb::InvokeRequest>& calls,
    const Caller& caller) {
  Execution ex;
  Context ctx(ledger, ex);
  for (const auto& call : calls) {
    if (call.module_name() != "wasm") {
      return common::Fail("unknown contract module '" + call.module_name() + "'");
    }
    if (call.contract_name() != kContractName) {
      return common::Fail("contract '" + call.contract_name() + "' does not exist");
    }
    Outcome out = Dispatch(ctx, call, caller);
    pb::ContractResponse resp;
    resp.set_status(out.status);
    resp.set_message(out.message);
    resp.set_body(out.body);
    ex.responses.push_back(std::move(resp));
    if (out.status >= 400) {
      ex.refused = true;
      // Finish is skipped on this path, so the writes stay empty too, and earlier calls that
      // succeeded leave no effect or charge.
      ex.reads.clear();
      ex.gas = 0;
      return ex;
    }
    const int64_t disk = ctx.TakeWritten();
    pb::InvokeRequest done = call;
    // Limits sent by the caller are dropped and replaced with the costs measured here.
    done.clear_resource_limits();
    AddLimit(done, pb::CPU, out.cpu);
    AddLimit(done, pb::MEMORY, 0);
    AddLimit(done, pb::DISK, disk);
    AddLimit(done, pb::XFEE, 0);
    ex.requests.push_back(std::move(done));
    // Reading is free: a call that writes nothing costs nothing.
    ex.gas += out.cpu + (out.cpu > 0 ? disk : 0);
  }
  ctx.Finish();
  return ex;
}

}  // namespace devchain
