// The staged close's shared bound: a lingering connection reads a client's whole rest while
// the process-wide pool has room, and past its own share is closed when the pool is empty.
#include "service/http/linger.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

namespace service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What a client that writes `bytes` and then reads sees once the service lingers on its
// connection with `pool` bytes in the process-wide pool: true when every byte went out and
// the connection then ended cleanly.
bool ClientSendsAll(size_t bytes, size_t pool) {
  asio::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  bool clean = false;
  std::thread client([&] {
    asio::io_context own;
    tcp::socket s(own);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string chunk(64 << 10, 'x');
    boost::system::error_code ec;
    size_t sent = 0;
    while (sent < bytes && !ec) sent += asio::write(s, asio::buffer(chunk), ec);
    if (!ec) s.shutdown(tcp::socket::shutdown_send, ec);
    char sink[256];
    size_t got = 0;
    while (!ec) got += s.read_some(asio::buffer(sink), ec);
    clean = sent >= bytes && got == 0 && ec == asio::error::eof;
  });
  LingerSlots slots(4);
  LingerBudget budget(pool);
  tcp::socket accepted = acceptor.accept();
  TimedSocket socket(std::move(accepted));
  asio::co_spawn(loop, Linger(socket, slots, budget), asio::detached);
  loop.run();
  client.join();
  EXPECT_EQ(budget.left(), pool) << "the grants went back";
  return clean;
}

TEST(LingerTest, ReadsTheRestWhileThePoolHasRoomAndClosesWhenItHasNone) {
  const size_t rest = size_t{24} << 20;  // more than loopback's buffers hold
  EXPECT_TRUE(ClientSendsAll(rest, kLingerPoolBytes));
  EXPECT_FALSE(ClientSendsAll(rest, 0));
  // A short rest fits the connection's own share: an empty pool does not cut it.
  EXPECT_TRUE(ClientSendsAll(kLingerOwnBytes / 2, 0));
}

}  // namespace
}  // namespace service
