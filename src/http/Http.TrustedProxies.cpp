/*
 * Turns a configured list into IPv4 and IPv6 networks and tests peers against them, to decide how
 * far forwarded headers count. Parse fills the two vectors, and both Contains overloads search the
 * one of the address's family. ClientAddress and Scheme ask Contains about the peer before they
 * use any header text. IPv4-mapped addresses are unwrapped when parsed and again when tested, so
 * both sides compare in the same form.
 */
#include "http/Http.TrustedProxies.h"

#include "http/Http.Util.h"

#include <stdexcept>

namespace ip = boost::asio::ip;

namespace {

// An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; it is the IPv4 address.
ip::address Unmapped(const ip::address& AAddress) {
  if (AAddress.is_v6() && AAddress.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, AAddress.to_v6());
  return AAddress;
}

bool ParseAddress(std::string_view AText, ip::address& AAddress) {
  boost::system::error_code ec;
  AAddress = ip::make_address(std::string(AText), ec);
  if (ec) return false;
  AAddress = Unmapped(AAddress);
  return true;
}

}  // namespace

TTrustedProxies TTrustedProxies::Parse(std::string_view AList) {
  TTrustedProxies result;
  ForEachListElement(AList, [&](std::string_view entry) {
    const std::string text(entry);
    boost::system::error_code ec;
    if (text.find('/') == std::string::npos) {
      ip::address address;
      if (ParseAddress(text, address)) {
        // A single address is stored as a network of full prefix length, so Contains needs no
        // separate case for it.
        if (address.is_v4()) result.FV4.emplace_back(address.to_v4(), 32);
        else result.FV6.emplace_back(address.to_v6(), 128);
        return;
      }
    } else if (text.find(':') == std::string::npos) {
      const auto network = ip::make_network_v4(text, ec);
      if (!ec) return result.FV4.push_back(network.canonical());
    } else {
      const auto network = ip::make_network_v6(text, ec);
      if (!ec) return result.FV6.push_back(network.canonical());
    }
    // Reached by every entry that did not parse, since each success returns from the lambda before
    // it.
    throw std::invalid_argument("\"" + text + "\" is neither an IP address nor a CIDR block");
  });
  return result;
}

std::shared_ptr<const TTrustedProxies> TTrustedProxies::Loopback() {
  // Parsed on the first call only; later callers share the same immutable list.
  static const auto loopback = std::make_shared<const TTrustedProxies>(Parse(kLoopbackList));
  return loopback;
}

bool TTrustedProxies::Contains(const ip::address& AAddress) const {
  const ip::address address = Unmapped(AAddress);
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    for (const auto& network : FV4)
      if ((v4.to_uint() & network.netmask().to_uint()) == network.address().to_uint()) return true;
    return false;
  }
  const auto v6 = address.to_v6();
  for (const auto& network : FV6)
    if (ip::network_v6(v6, network.prefix_length()).canonical() == network) return true;
  return false;
}

bool TTrustedProxies::Contains(std::string_view AAddress) const {
  ip::address address;
  return ParseAddress(AAddress, address) && Contains(address);
}

std::string TTrustedProxies::ClientAddress(std::string_view APeer, std::string_view AForwardedFor) const {
  if (AForwardedFor.empty() || !Contains(APeer)) return std::string(APeer);
  // Right to left: each trusted hop vouches for the one before it.
  std::string client(APeer);
  while (!AForwardedFor.empty()) {
    const std::size_t comma = AForwardedFor.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? AForwardedFor : AForwardedFor.substr(comma + 1);
    // The list is shortened before the entry is looked at, so the continue for an empty entry
    // still makes progress.
    AForwardedFor = comma == std::string_view::npos ? std::string_view() : AForwardedFor.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    ip::address address;
    if (!ParseAddress(entry, address)) break;
    client = address.to_string();
    if (!Contains(address)) break;
  }
  return client;
}

std::string TTrustedProxies::Scheme(std::string_view APeer, std::string_view AForwardedProto) const {
  // The whole value has to match: a list such as "https, http" counts as http.
  return IEquals(AForwardedProto, "https") && Contains(APeer) ? "https" : "http";
}
