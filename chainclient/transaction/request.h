// Invocation requests: the validated intent of one contract call (initiator,
// module, contract, method, arguments, options) and its constructors.
// A Request is built and used by one thread; it points at the caller's Account,
// which must outlive it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chainclient/transaction/account.h"
#include "common/error.h"

namespace chainclient {

struct requestOptions {
  bool onlyFeeFromAccount = false;
  std::string fee;
  std::string bcname;
  std::string contractInvokeAmount;
  std::string desc;
  std::vector<std::string> otherAuthRequire;
  bool notPost = false;
};

using RequestOption = std::function<common::Status(requestOptions&)>;

RequestOption WithOnlyFeeFromAccount();
RequestOption WithFee(std::string fee);
RequestOption WithBcname(std::string bcname);
RequestOption WithContractInvokeAmount(std::string amount);
RequestOption WithDesc(std::string desc);
RequestOption WithOtherAuthRequire(std::vector<std::string> authRequire);
RequestOption WithNotPost();

struct Request {
  const Account* initiatorAccount = nullptr;  // not owned
  std::string module;
  std::string contractName;
  std::string methodName;
  std::map<std::string, std::string> args;  // name -> bytes
  std::string transferTo;
  std::string transferAmount;
  requestOptions opt;
};

// Checks: absent `from` ("invalid initiator"), module, name and method all
// empty (ErrInvalidParam); converts the arguments and calls NewRequest. The arguments are
// taken by value: a caller that hands them over (std::move) saves a copy of every value.
common::Result<Request> NewInvokeContractRequest(const Account* from, const std::string& module,
                                                 const std::string& name, const std::string& method,
                                                 std::map<std::string, std::string> args,
                                                 const std::vector<RequestOption>& options = {});

common::Result<Request> NewRequest(const Account* initiator, const std::string& module,
                                   const std::string& contractName, const std::string& methodName,
                                   std::map<std::string, std::string> args,
                                   const std::string& transferTo, const std::string& transferAmount,
                                   const std::vector<RequestOption>& options = {});

// Applies the options in order to an empty record; the first failure becomes
// "option failed: <its text>".
common::Result<requestOptions> initOpts(const std::vector<RequestOption>& options);

// "evm": one "input" entry with the arguments as a compact JSON object and
// "jsonEncoded" = "true"; any other module: each value's bytes unchanged (the map is moved).
common::Result<std::map<std::string, std::string>> generateInvokeArgs(
    std::map<std::string, std::string> args, const std::string& module);

common::Result<std::map<std::string, std::string>> convertToEvmArgs(
    const std::map<std::string, std::string>& args);

}  // namespace chainclient
