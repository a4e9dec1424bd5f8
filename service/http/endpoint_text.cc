/*
 * Turns socket addresses and system error codes into short texts for messages; HostPort passes its
 * address through Unmapped first, so a mapped IPv4 peer prints without brackets.
 */
#include "service/http/endpoint_text.h"

#include <cctype>

namespace service {

std::string Reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Only a lone leading capital is lowered: "Broken pipe" becomes "broken pipe", but a text
  // opening with two capitals keeps them.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string HostPort(const boost::asio::ip::tcp::endpoint& e) {
  boost::asio::ip::address a = Unmapped(e.address());
  std::string port = std::to_string(e.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

}  // namespace service
