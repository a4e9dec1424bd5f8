// The four record operations behind the HTTP routes. Every outcome is a reply text;
// only an internal failure (a node reply without its contract response) is raised.
// Implementations are called concurrently from many connection threads.
#pragma once

#include <string>

namespace service {

class RecordOperations {
 public:
  virtual ~RecordOperations() = default;
  virtual std::string queryRecords(const std::string& id) = 0;
  virtual std::string addRecords(const std::string& id, const std::string& desc,
                                 const std::string& account,
                                 const std::string& contractAccount) = 0;
  virtual std::string updateRecords(const std::string& id, const std::string& desc,
                                    const std::string& account,
                                    const std::string& contractAccount) = 0;
  virtual std::string addAdmin(const std::string& address, const std::string& account,
                               const std::string& contractAccount) = 0;
};

}  // namespace service
