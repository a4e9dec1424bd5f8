// The record operations on the chain: each call makes its own XClient, Account and
// argument map, talks to the contract "trovexacon" and turns every outcome into the
// reply text. Holds only the immutable settings, so one instance serves all threads.
#pragma once

#include <map>
#include <string>

#include "service/operations.h"
#include "service/settings.h"

namespace service {

class ChainRecordOperations : public RecordOperations {
 public:
  explicit ChainRecordOperations(Settings settings) : settings_(std::move(settings)) {}

  std::string queryRecords(const std::string& id) override;
  std::string addRecords(const std::string& id, const std::string& desc, const std::string& account,
                         const std::string& contractAccount) override;
  std::string updateRecords(const std::string& id, const std::string& desc,
                            const std::string& account,
                            const std::string& contractAccount) override;
  std::string addAdmin(const std::string& address, const std::string& account,
                       const std::string& contractAccount) override;

 private:
  std::string invoke(const std::string& method, std::map<std::string, std::string> args,
                     const std::string& account, const std::string& contractAccount,
                     const char* failure_prefix);

  Settings settings_;
};

}  // namespace service
