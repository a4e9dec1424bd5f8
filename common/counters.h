// Counter hooks for the lower layers. The chain client reports every call it makes to the
// node or the endorser, the account code every derivation, the HTTP front end every request
// it refuses by a resource bound; none of them knows who listens. The program installs one
// CounterListener at start (the service's metrics); with none installed every call is a
// no-op. Label values handed to these calls are names fixed in our code, never user input.
// Install before the first request and keep the listener alive for the rest of the process;
// the Count* calls are thread-safe and take no lock of their own.
#pragma once

#include <string_view>

namespace common {

class CounterListener {
 public:
  virtual ~CounterListener() = default;
  // `method`: the gRPC method's name ("PostTx"); `code`: its gRPC status code (0 is OK).
  virtual void ChainCall(std::string_view method, int code) = 0;
  // One account derived from a mnemonic; `ok` is false when the mnemonic was refused.
  virtual void AccountDerivation(bool ok) = 0;
  // One request or connection refused by the bound named `bound` ("connections", ...).
  virtual void BoundRefusal(std::string_view bound) = 0;
};

// nullptr uninstalls. The listener must outlive every later Count* call.
void InstallCounterListener(CounterListener* listener);

void CountChainCall(std::string_view method, int code);
void CountAccountDerivation(bool ok);
void CountBoundRefusal(std::string_view bound);

}  // namespace common
