// The four record operations behind the HTTP routes. Every outcome is a reply text; only an
// internal failure (a node reply without its contract response) is raised, out of the co_await,
// for the recovery layer to answer. Each is a coroutine that the route awaits; it resumes on the
// executor of the coroutine that awaits it. The views it is given stay valid until it ends (they
// point into the request's form, whose storage is wiped). Implementations are called
// concurrently from many requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace service {

class RecordOperations {
 public:
  virtual ~RecordOperations() = default;
  // Awaited by a route before it reads its fields: whatever reading them needs (the client
  // configuration, which decides the copies charged for them) is ready once it returns. It
  // must not block the awaiting loop's thread.
  virtual boost::asio::awaitable<void> prepareFields() { co_return; }
  virtual boost::asio::awaitable<std::string> queryRecords(std::string_view id) = 0;
  virtual boost::asio::awaitable<std::string> addRecords(std::string_view id,
                                                         std::string_view desc,
                                                         std::string_view account,
                                                         std::string_view contractAccount) = 0;
  virtual boost::asio::awaitable<std::string> updateRecords(std::string_view id,
                                                            std::string_view desc,
                                                            std::string_view account,
                                                            std::string_view contractAccount) = 0;
  virtual boost::asio::awaitable<std::string> addAdmin(std::string_view address,
                                                       std::string_view account,
                                                       std::string_view contractAccount) = 0;
};

}  // namespace service
