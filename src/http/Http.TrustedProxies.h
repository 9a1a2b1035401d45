// Which peers are reverse proxies whose X-Forwarded-For and X-Forwarded-Proto are believed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TTrustedProxies {
public:
  // Comma-separated addresses and CIDR blocks ("127.0.0.1, 10.0.0.0/8, ::1"); blanks around
  // entries are ignored, an empty list trusts no one. Throws std::invalid_argument naming the
  // first entry that is neither.
  static TTrustedProxies Parse(std::string_view AList);
  // A proxy on this machine: the list that holds when none is set.
  static constexpr std::string_view kLoopbackList = "127.0.0.0/8, ::1";
  static std::shared_ptr<const TTrustedProxies> Loopback();

  bool Contains(const boost::asio::ip::address& AAddress) const;
  // False for text that is no address.
  bool Contains(std::string_view AAddress) const;

  // The client's address: the peer's, unless the peer is trusted; then the right-most address
  // of AForwardedFor (every X-Forwarded-For field joined by commas) that is not itself trusted.
  // Only what trusted hops appended can be believed, so the walk stops at the first entry that
  // is no address and takes the hop that passed it on.
  std::string ClientAddress(std::string_view APeer, std::string_view AForwardedFor) const;
  // "https" when a trusted peer says so in X-Forwarded-Proto (it ended TLS and passes the
  // request on in clear text), else "http".
  std::string Scheme(std::string_view APeer, std::string_view AForwardedProto) const;

  bool operator==(const TTrustedProxies&) const = default;

private:
  std::vector<boost::asio::ip::network_v4> FV4;
  std::vector<boost::asio::ip::network_v6> FV6;
};
