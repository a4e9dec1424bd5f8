/*
 * Turns a caller's arguments and options into a Request for a proposal to read. The options made
 * here are closures that each set one field; initOpts runs them in order over a fresh record,
 * which NewRequest moves into the result. NewInvokeContractRequest first does its own checks and
 * argument conversion, then goes through NewRequest, so the contract account rule for
 * fee-from-account holds on both routes. Amounts are kept as unparsed text.
 */
#include "chainclient/transaction/request.h"

#include <utility>

#include "chainclient/transaction/errors.h"
#include "common/json_string.h"

namespace chainclient {

namespace {

// Adapts a setter that cannot fail to the Status-returning option type. The returned lambda is not
// mutable, so captured values are copied into the record and not moved out, and one option can be
// applied to several requests.
template <typename F>
RequestOption Setter(F f) {
  return [f = std::move(f)](requestOptions& o) -> common::Status {
    f(o);
    return {};
  };
}

}  // namespace

RequestOption WithOnlyFeeFromAccount() {
  return Setter([](requestOptions& o) { o.onlyFeeFromAccount = true; });
}
RequestOption WithFee(std::string fee) {
  return Setter([fee = std::move(fee)](requestOptions& o) { o.fee = fee; });
}
RequestOption WithBcname(std::string bcname) {
  return Setter([bcname = std::move(bcname)](requestOptions& o) { o.bcname = bcname; });
}
RequestOption WithContractInvokeAmount(std::string amount) {
  return Setter(
      [amount = std::move(amount)](requestOptions& o) { o.contractInvokeAmount = amount; });
}
RequestOption WithDesc(std::string desc) {
  return Setter([desc = std::move(desc)](requestOptions& o) { o.desc = desc; });
}
// Replaces the whole list: given twice, the second list wins and the two are not joined.
RequestOption WithOtherAuthRequire(std::vector<std::string> authRequire) {
  return Setter([authRequire = std::move(authRequire)](requestOptions& o) {
    o.otherAuthRequire = authRequire;
  });
}
RequestOption WithNotPost() {
  return Setter([](requestOptions& o) { o.notPost = true; });
}

common::Result<requestOptions> initOpts(const std::vector<RequestOption>& options) {
  requestOptions opts;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so such an option is skipped.
    if (!option) continue;
    auto st = option(opts);
    // The remaining options do not run, and the partly filled record is dropped.
    if (!st) return common::Fail("option failed: " + st.error().text());
  }
  return opts;
}

// Values are written as JSON strings even when they look like numbers: {"b": "2", "a": "1"} gives
// input {"a":"1","b":"2"}. An empty map gives {}.
common::Result<std::map<std::string, std::string>> convertToEvmArgs(
    const std::map<std::string, std::string>& args) {
  // std::map iterates in byte order of the keys, which is the order the
  // contract side expects.
  std::string json = "{";
  bool first = true;
  for (const auto& [k, v] : args) {
    if (!first) json += ',';
    first = false;
    common::AppendJsonString(json, k);
    json += ':';
    common::AppendJsonString(json, v);
  }
  json += '}';
  return std::map<std::string, std::string>{{"input", std::move(json)}, {"jsonEncoded", "true"}};
}

common::Result<std::map<std::string, std::string>> generateInvokeArgs(
    std::map<std::string, std::string> args, const std::string& module) {
  if (module == "evm") return convertToEvmArgs(args);
  return args;  // moved
}

common::Result<Request> NewRequest(const Account* initiator, const std::string& module,
                                   const std::string& contractName, const std::string& methodName,
                                   std::map<std::string, std::string> args,
                                   const std::string& transferTo, const std::string& transferAmount,
                                   const std::vector<RequestOption>& options) {
  if (initiator == nullptr) return common::Fail("initiator can not be nil");
  auto opts = initOpts(options);
  if (!opts) return common::Fail(opts.error());
  // Can be checked only after the options have run, since one of them sets the flag.
  // ErrInvalidAccount is attached as the cause so that callers can test for it with Is.
  if (opts->onlyFeeFromAccount && !initiator->HasContractAccount()) {
    return common::Fail("initiator contract account can not be nil when set fee from account.",
                        ErrInvalidAccount());
  }
  Request req;
  req.initiatorAccount = initiator;
  req.module = module;
  req.contractName = contractName;
  req.methodName = methodName;
  req.args = std::move(args);
  req.transferTo = transferTo;
  req.transferAmount = transferAmount;
  req.opt = std::move(*opts);
  return req;
}

common::Result<Request> NewInvokeContractRequest(const Account* from, const std::string& module,
                                                 const std::string& name, const std::string& method,
                                                 std::map<std::string, std::string> args,
                                                 const std::vector<RequestOption>& options) {
  // Checked before NewRequest would do it, so this route reports its own text for a null account.
  if (from == nullptr) return common::Fail("invalid initiator");
  // One non-empty name is enough to pass; the three are not checked separately.
  if (module.empty() && name.empty() && method.empty()) return common::Fail(ErrInvalidParam());
  auto invokeArgs = generateInvokeArgs(std::move(args), module);
  if (!invokeArgs) return common::Fail(invokeArgs.error());
  return NewRequest(from, module, name, method, std::move(*invokeArgs), "", "", options);
}

}  // namespace chainclient
