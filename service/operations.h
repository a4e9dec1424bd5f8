// The four record operations behind the HTTP routes. Every outcome is a reply text;
// only an internal failure (a node reply without its contract response) is raised.
// Implementations are called concurrently from many connection threads.
#pragma once

#include <string>
#include <string_view>

namespace service {

class RecordOperations {
 public:
  virtual ~RecordOperations() = default;
  virtual std::string queryRecords(std::string_view id) = 0;
  virtual std::string addRecords(std::string_view id, std::string_view desc,
                                 std::string_view account,
                                 std::string_view contractAccount) = 0;
  virtual std::string updateRecords(std::string_view id, std::string_view desc,
                                    std::string_view account,
                                    std::string_view contractAccount) = 0;
  virtual std::string addAdmin(std::string_view address, std::string_view account,
                               std::string_view contractAccount) = 0;
};

}  // namespace service
