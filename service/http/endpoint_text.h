// The texts of addresses and system errors as the front end writes them into error texts:
// "127.0.0.1:8000", "[::1]:8000", "address already in use".
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace service {

// The system's reason in the usual lower-case form ("address already in use").
std::string Reason(const boost::system::error_code& ec);
// IPv4 peers on the dual-stack socket arrive as ::ffff:a.b.c.d; they are shown as IPv4.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);
std::string HostPort(const boost::asio::ip::tcp::endpoint& e);

}  // namespace service
