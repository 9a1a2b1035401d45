/*
 * Checks how a list of proxy addresses is parsed and what follows from it for a request. Parse
 * turns the text into a set or throws, and Contains answers for one address. ClientAddress and
 * Scheme then decide from the peer's address whether a forwarded header is believed. The tests are
 * tables whose failure messages print the input, since several cases share one test.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/Http.TrustedProxies.h"

namespace {

TEST(TrustedProxies, AddressesAndBlocksInBothFamilies) {
  // The spaces around the entries are deliberate and must be trimmed.
  const auto proxies = TTrustedProxies::Parse(" 10.1.0.0/16 , 192.0.2.7, 2001:db8::/32,::1 ");
  struct TCase {
    const char* address;
    bool trusted;
  };
  for (const TCase& c : {TCase{"10.1.0.0", true}, TCase{"10.1.255.254", true}, TCase{"10.2.0.1", false},
                         TCase{"192.0.2.7", true}, TCase{"192.0.2.8", false}, TCase{"::ffff:192.0.2.7", true},
                         TCase{"::ffff:10.1.2.3", true}, TCase{"2001:db8:1::9", true}, TCase{"2001:db9::1", false},
                         TCase{"::1", true}, TCase{"127.0.0.1", false}, TCase{"", false}, TCase{"x", false},
                         TCase{"10.1.0.1:80", false}})
    EXPECT_EQ(proxies.Contains(c.address), c.trusted) << c.address;
}

TEST(TrustedProxies, LoopbackByDefaultAndEmptyTrustsNoOne) {
  const auto& loopback = *TTrustedProxies::Loopback();
  for (const char* address : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopback.Contains(address)) << address;
  for (const char* address : {"128.0.0.1", "::2", "192.0.2.1"}) EXPECT_FALSE(loopback.Contains(address)) << address;
  // An empty text is a valid list without entries, not a request for the default; the loopback set
  // has to be chosen explicitly.
  EXPECT_FALSE(TTrustedProxies::Parse("").Contains("127.0.0.1"));
}

TEST(TrustedProxies, AnEntryThatIsNoAddressNamesItself) {
  // The prefix may be at most 32 bits for IPv4 and 128 for IPv6, so 33 and 129 are one too many.
  // Names are not looked up, and one bad entry rejects the whole list.
  for (const char* list : {"10.0.0.0/33", "localhost", "127.0.0.1, 10.0.0.1/x", "::1/129", "1.2.3.4.5"}) {
    try {
      TTrustedProxies::Parse(list);
      ADD_FAILURE() << list;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find('"'), std::string::npos) << e.what();
    }
  }
}

TEST(TrustedProxies, TheClientIsTheRightMostUntrustedHop) {
  const auto proxies = TTrustedProxies::Parse("127.0.0.1, 10.0.0.0/8");
  struct TCase {
    const char* peer;
    const char* forwardedFor;
    const char* client;
  };
  for (const TCase& c : {
           // Without the header, or from a peer that is no proxy, the peer itself.
           TCase{"127.0.0.1", "", "127.0.0.1"},
           TCase{"192.0.2.9", "198.51.100.1", "192.0.2.9"},
           // What the client wrote in front of the proxies' entries is not believed.
           TCase{"127.0.0.1", "198.51.100.1", "198.51.100.1"},
           TCase{"127.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},
           TCase{"127.0.0.1", "6.6.6.6, 198.51.100.1, 10.0.0.5", "198.51.100.1"},
           TCase{"127.0.0.1", " 198.51.100.1 ,,10.0.0.5 ,", "198.51.100.1"},
           // Every hop trusted: the farthest one.
           TCase{"127.0.0.1", "10.0.0.7, 10.0.0.5", "10.0.0.7"},
           // A forged entry stops the walk at the hop that passed it on.
           TCase{"127.0.0.1", "198.51.100.1, unknown, 10.0.0.5", "10.0.0.5"},
           TCase{"127.0.0.1", "garbage", "127.0.0.1"},
           // Written the same way, however the proxy spelt it.
           TCase{"127.0.0.1", "::ffff:198.51.100.1", "198.51.100.1"},
           TCase{"127.0.0.1", "2001:DB8::1", "2001:db8::1"},
       })
    EXPECT_EQ(proxies.ClientAddress(c.peer, c.forwardedFor), c.client) << c.peer << " | " << c.forwardedFor;
}

TEST(TrustedProxies, OnlyATrustedPeerSetsTheScheme) {
  const auto& loopback = *TTrustedProxies::Loopback();
  struct TCase {
    const char* peer;
    const char* proto;
    const char* scheme;
  };
  // The result is "https" only for a trusted peer that says so, in any case, and "http" otherwise.
  // An unknown value such as "ftp" is not passed on.
  for (const TCase& c : {TCase{"127.0.0.1", "https", "https"}, TCase{"127.0.0.1", "HTTPS", "https"},
                         TCase{"::1", "https", "https"}, TCase{"::ffff:127.0.0.1", "https", "https"},
                         TCase{"127.0.0.1", "", "http"}, TCase{"127.0.0.1", "http", "http"},
                         TCase{"127.0.0.1", "ftp", "http"}, TCase{"192.0.2.7", "https", "http"},
                         TCase{"::ffff:192.0.2.7", "https", "http"}, TCase{"", "https", "http"}})
    EXPECT_EQ(loopback.Scheme(c.peer, c.proto), c.scheme) << c.peer << " " << c.proto;
  // A parsed list does not include loopback on its own, so this peer's header is ignored.
  EXPECT_EQ(TTrustedProxies::Parse("10.0.0.0/8").Scheme("127.0.0.1", "https"), "http");
}

}  // namespace
