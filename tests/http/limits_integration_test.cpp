#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>

#include "HttpClient.h"
#include "HttpTestChains.h"
#include "TestGate.h"
#include "http/Http.Compress.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"

namespace {

using kwtest::TGate;

THttpChain EchoChain() {
  return THttpChain({}, [](THttpContext& c) {
    c.Response().SetStatus(200);
    c.Response().Send("text/plain", std::to_string(c.Request().Body.size()));
  });
}

std::uint64_t PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace

TEST(HttpLimits, OversizedHeadersAndBodiesAreRefused) {
  THttpDispatcher dispatcher("http://+:0/x", EchoChain());
  dispatcher.Settings().MaxHeaderBytes = 4096;
  dispatcher.Settings().MaxBodyBytes = 1000;
  dispatcher.Start();

  struct TCase {
    const char* name;
    std::string raw;
    int status;
  };
  const TCase cases[] = {
      {"HugeHeader", "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      // The request line alone over the limit is a target too long; with room left, it is the
      // fields that are too large.
      {"HugeTarget", "GET /x/" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"LongTargetAndHeader",
       "GET /x/" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n",
       431},
      {"DeclaredBody", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b'), 413},
      {"ChunkedBody", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') +
                          "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n",
       413},
      {"Garbage", "this is not http\r\n\r\n", 400},
      {"BadLength", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: zz\r\n\r\n", 400},
      // Two ways of framing one body is how requests are smuggled past proxies.
      {"LengthAndChunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"TwoLengths", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"TwoTypes",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\ncontent-type: text/plain\r\n"
       "Content-Length: 2\r\n\r\n{}",
       400},
      {"TwoAuthorizations",
       "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer a.b.c\r\nAUTHORIZATION: Bearer d.e.f\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    THttpTestClient client(dispatcher.Port());
    client.SendRaw(c.raw);
    auto r = client.ReadResponse();
    EXPECT_EQ(r.Status, c.status) << c.name;
    // The listener's own answers are plain, yet no less than every other answer.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_FALSE(r.KeepAlive) << c.name;
    EXPECT_TRUE(client.ServerClosed()) << c.name;
  }
  // Within the limits everything still works, chunked bodies and 100-continue included.
  THttpTestClient client(dispatcher.Port());
  EXPECT_EQ(client.Request("POST", "/x", {}, std::string(1000, 'd')).Body, "1000");
  client.SendRaw("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().Body, "5");
  client.SendRaw("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().Status, 100);
  client.SendRaw("abc");
  EXPECT_EQ(client.ReadResponse().Body, "3");
}

// The router gives each route its own limit, below the server's; the listener applies it as the
// header arrives: a declared length over it is refused with nothing of the body read, a chunked
// body is cut where it passes it.
TEST(HttpLimits, ARoutesOwnBodyLimitHoldsFromItsHeaderOn) {
  THttpDispatcher dispatcher("http://+:0/x", EchoChain());
  dispatcher.Settings().MaxBodyBytes = 1000;
  dispatcher.SetRouter([](std::string_view method, THttpRoute& route) {
    const auto rest = route.Rest();
    if (rest.empty()) return;
    if (rest[0] == "small" && method == "POST") route.MaxBodyBytes = 100;
    if (rest[0] == "wide") route.MaxBodyBytes = 5000;  // never above the server's
  });
  dispatcher.Start();

  struct TCase {
    std::string target;
    std::size_t bytes;
    bool chunked;
    int status;
  };
  const TCase cases[] = {
      {"/x/small", 100, false, 200},  {"/x/small", 101, false, 413}, {"/x/small", 101, true, 413},
      {"/x/small/", 100, true, 200},  {"/x//small", 101, false, 413}, {"/x/%73mall", 101, false, 413},
      {"/x/other", 101, false, 200},  {"/x/other", 1000, false, 200}, {"/x/other", 1001, false, 413},
      {"/x/wide", 1000, false, 200},  {"/x/wide", 1001, false, 413},  {"/x/wide", 1001, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.bytes) + (c.chunked ? " chunked" : ""));
    THttpTestClient client(dispatcher.Port());
    const std::string body(c.bytes, 'b');
    if (c.chunked) {
      std::ostringstream size;
      size << std::hex << body.size();
      client.SendRaw("POST " + c.target + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     size.str() + "\r\n" + body + "\r\n0\r\n\r\n");
    } else if (c.status == 413) {
      // The header alone: the answer may not wait for a body.
      client.SendRaw("POST " + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.bytes) +
                     "\r\n\r\n");
    } else {
      client.SendRaw("POST " + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.bytes) +
                     "\r\n\r\n" + body);
    }
    const auto r = client.ReadResponse();
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.Body, std::to_string(c.bytes));
    }
  }
  // A method the router gives no limit of its own takes the server's.
  THttpTestClient client(dispatcher.Port());
  EXPECT_EQ(client.Request("PUT", "/x/small", {}, std::string(1000, 'p')).Status, 200);
}

TEST(HttpLimits, SlowAndSilentClientsAreDisconnected) {
  THttpDispatcher dispatcher("http://+:0/x", EchoChain());
  dispatcher.Settings().HeaderTimeout = std::chrono::milliseconds(400);
  dispatcher.Settings().IdleTimeout = std::chrono::milliseconds(400);
  dispatcher.Start();
  {
    // Half a header, then nothing: told 408 and dropped.
    THttpTestClient client(dispatcher.Port());
    client.SendRaw("GET /x HTTP/1.1\r\nHost: h\r\n");
    const std::string raw = client.ReadAll();
    EXPECT_EQ(raw.rfind("HTTP/1.1 408 ", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << raw;
  }
  {
    // Kept alive after one request, then silent: closed without a word.
    THttpTestClient client(dispatcher.Port());
    EXPECT_EQ(client.Request("GET", "/x").Status, 200);
    EXPECT_EQ(client.ReadAll(), "");
  }
}

// A connection has one deadline at a time, and each one counts: the idle time after an answer
// even past the header time of the request before, then the header time of the next request
// although the longer idle time was running.
TEST(HttpLimits, AKeptAliveConnectionGetsItsIdleTimeThenItsHeaderTime) {
  THttpDispatcher dispatcher("http://+:0/x", EchoChain());
  dispatcher.Settings().HeaderTimeout = std::chrono::milliseconds(300);
  dispatcher.Settings().IdleTimeout = std::chrono::seconds(30);
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  EXPECT_EQ(client.Request("GET", "/x").Status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(client.Request("GET", "/x").Status, 200);
  client.SendRaw("GET /x HTTP/1.1\r\nHost: h\r\n");
  const auto sent = std::chrono::steady_clock::now();
  const std::string raw = client.ReadAll();
  EXPECT_EQ(raw.rfind("HTTP/1.1 408 ", 0), 0u) << raw;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << "the idle time was applied";
}

TEST(HttpLimits, AtTheCapTheConnectionIdleLongestMakesRoomUnlessEveryOneIsBusy) {
  TGate release;
  std::atomic<int> blocked{0};
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [&](THttpContext& c) {
                               if (c.Request().Path == "/x/block") {
                                 ++blocked;
                                 release.Wait();
                               }
                               c.Response().SetStatus(200);
                               c.Response().Send("text/plain", c.Request().Path);
                             }));
  dispatcher.Settings().MaxConnections = 2;
  // No timeout may close a connection while the test watches: only the cap can.
  dispatcher.Settings().HeaderTimeout = dispatcher.Settings().IdleTimeout = std::chrono::hours(1);
  dispatcher.Start();
  THttpTestClient first(dispatcher.Port());
  THttpTestClient second(dispatcher.Port());
  // A served request proves a connection has been counted; first has been idle longer.
  EXPECT_EQ(first.Request("GET", "/x").Status, 200);
  // The server lists a connection as idle once its answer is written, which may come after the
  // client has read it: a moment here keeps the order of the two.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(second.Request("GET", "/x").Status, 200);
  THttpTestClient third(dispatcher.Port());
  EXPECT_EQ(third.Request("GET", "/x").Status, 200);
  EXPECT_TRUE(first.ServerClosed()) << "the connection idle longest";

  // Both connections with a request under way: none makes room.
  second.SendRequest("GET", "/x/block");
  third.SendRequest("GET", "/x/block");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (blocked < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (blocked < 2) {
    release.Open();  // or the server's stop would wait for the blocked one
    FAIL() << "a busy request did not reach the handler";
  }
  THttpTestClient fourth(dispatcher.Port());
  EXPECT_TRUE(fourth.ServerClosed());
  release.Open();
  EXPECT_EQ(second.ReadResponse().Body, "/x/block") << "the busy ones are unaffected";
  EXPECT_EQ(third.ReadResponse().Body, "/x/block");
}

TEST(HttpLimits, ClientLeavingMidResponseLeavesTheServerWorking) {
  std::promise<std::string> outcome;
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [&](THttpContext& c) {
                               if (c.Request().Path != "/x/big") {
                                 c.Response().SetStatus(200);
                                 c.Response().Send("text/plain", "ok");
                                 return;
                               }
                               c.Response().SetStatus(200);
                               c.Response().SetContentType("application/octet-stream");
                               const std::string piece(64 * 1024, 'z');
                               try {
                                 // Far more than socket buffers hold: the write must fail.
                                 for (int i = 0; i < 16 * 1024; ++i) c.Response().Write(piece);
                                 outcome.set_value("finished");
                               } catch (const std::exception& e) {
                                 outcome.set_value("failed");
                                 throw;
                               }
                             }));
  dispatcher.Start();
  {
    THttpTestClient client(dispatcher.Port());
    client.SendRequest("GET", "/x/big");
    char some[1000];
    boost::asio::read(client.Socket(), boost::asio::buffer(some));
  }
  EXPECT_EQ(outcome.get_future().get(), "failed");
  THttpTestClient again(dispatcher.Port());
  EXPECT_EQ(again.Request("GET", "/x/small").Body, "ok");
}

TEST(HttpLimits, StopLetsARunningRequestFinish) {
  TGate entered, stopCalled;
  std::atomic<bool> handlerDone{false};
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [&](THttpContext& c) {
                               entered.Open();
                               stopCalled.Wait();
                               c.Response().SetStatus(200);
                               c.Response().Write("still ");
                               c.Response().Write("here");
                               handlerDone = true;
                             }));
  dispatcher.Start();
  const auto port = dispatcher.Port();
  THttpTestClient client(port);
  client.SendRequest("GET", "/x");
  std::thread stopper([&] {
    entered.Wait();
    stopCalled.Open();
    dispatcher.Stop();
    EXPECT_TRUE(handlerDone.load()) << "Stop returned before the running request ended";
  });
  auto r = client.ReadResponse();
  stopper.join();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "still here");
  EXPECT_FALSE(dispatcher.Active());
  EXPECT_THROW(THttpTestClient{port}, boost::system::system_error) << "the port is closed after the last prefix";
}

// Requests counted on different I/O threads all hold a stop, also once the first has ended.
TEST(HttpLimits, StopWaitsForTheRequestsOfEveryIoThread) {
  constexpr int kRequests = 4;
  std::array<TGate, kRequests> entered, release;
  std::atomic<int> done{0};
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [&](THttpContext& c) {
                               const int i = c.Request().Path.back() - '0';
                               entered[i].Open();
                               release[i].Wait();
                               c.Response().SetStatus(200);
                               c.Response().Send("text/plain", "done");
                               ++done;
                             }));
  dispatcher.Settings().IoThreads = kRequests;  // connections go to the I/O threads in turn
  dispatcher.Start();
  std::vector<std::unique_ptr<THttpTestClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<THttpTestClient>(dispatcher.Port()));
    clients.back()->SendRequest("GET", "/x/" + std::to_string(i));
    entered[i].Wait();
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    dispatcher.Stop();
    stopped = true;
  });
  release[0].Open();
  EXPECT_EQ(clients[0]->ReadResponse().Status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stopped.load()) << "Stop returned while requests of other I/O threads ran";
  for (int i = 1; i < kRequests; ++i) release[i].Open();
  stopper.join();
  EXPECT_EQ(done.load(), kRequests);
  for (int i = 1; i < kRequests; ++i) EXPECT_EQ(clients[i]->ReadResponse().Body, "done") << i;
}

TEST(HttpLimits, AGigabyteCompressedStreamKeepsMemoryFlat) {
  constexpr std::uint64_t total = 1ull << 30;
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({std::make_shared<TCompressMiddleware>()}, [](THttpContext& c) {
                               c.Response().SetStatus(200);
                               c.Response().SetContentType("text/plain");
                               std::string piece;
                               while (piece.size() < 256 * 1024) piece += "line of a very long log file, number 42\n";
                               piece.resize(256 * 1024);
                               for (std::uint64_t sent = 0; sent < total; sent += piece.size()) c.Response().Write(piece);
                             }));
  dispatcher.Start();
  const std::uint64_t before = PeakRssKiB();
  THttpTestClient client(dispatcher.Port());
  client.SendRequest("GET", "/x", {{"Accept-Encoding", "gzip"}});
  std::uint64_t compressedBytes = 0;
  auto r = client.ReadResponseDiscarding(compressedBytes);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_TRUE(r.Chunked);
  EXPECT_GT(compressedBytes, 0u);
  EXPECT_LT(compressedBytes, total / 50);
  const std::uint64_t grownKiB = PeakRssKiB() - before;
  RecordProperty("PeakRssGrowthKiB", std::to_string(grownKiB));
  // Loose bound: a body held in memory would add a gigabyte.
  EXPECT_LT(grownKiB, 64u * 1024u) << "peak RSS grew by " << grownKiB << " KiB";
}

TEST(HttpLimits, AClientThatStopsReadingReleasesTheWorker) {
  std::promise<std::string> outcome;
  THttpDispatcher dispatcher("http://+:0/x", kwtest::GigabyteAnswer(outcome));
  dispatcher.Settings().WriteTimeout = std::chrono::milliseconds(300);
  dispatcher.Start();
  // Connected and silent: never reads a byte of the gigabyte.
  THttpTestClient client(dispatcher.Port());
  client.SendRequest("GET", "/x");
  EXPECT_EQ(outcome.get_future().get(), "failed");
}

TEST(HttpLimits, BlockedHandlersDoNotStallOtherConnections) {
  TGate release;
  std::mutex lock;
  std::condition_variable changed;
  int blocked = 0;
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [&](THttpContext& c) {
                               if (c.Request().Path == "/x/block") {
                                 {
                                   std::lock_guard<std::mutex> guard(lock);
                                   ++blocked;
                                 }
                                 changed.notify_all();
                                 release.Wait();
                               }
                               c.Response().SetStatus(200);
                               c.Response().Send("text/plain", c.Request().Path);
                             }));
  // More waiting requests than I/O threads: handling must not happen on those.
  dispatcher.Settings().IoThreads = 2;
  dispatcher.Settings().WorkerThreads = 8;
  dispatcher.Start();
  std::vector<std::unique_ptr<THttpTestClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<THttpTestClient>(dispatcher.Port()));
    waiting.back()->SendRequest("GET", "/x/block");
  }
  {
    // All four are inside the handler before the fast one is sent.
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return blocked == 4; });
  }
  THttpTestClient fast(dispatcher.Port());
  EXPECT_EQ(fast.Request("GET", "/x/fast").Body, "/x/fast");
  release.Open();
  for (auto& client : waiting) EXPECT_EQ(client->ReadResponse().Body, "/x/block");
}

TEST(HttpLimits, StopDoesNotWaitForAClientStillSendingItsBody) {
  THttpDispatcher dispatcher("http://+:0/x", EchoChain());
  // Far longer than any test run: only the client decides when the body would end.
  dispatcher.Settings().BodyTimeout = std::chrono::hours(1);
  dispatcher.Start();
  THttpTestClient slow(dispatcher.Port());
  slow.SendRaw("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
  // A full exchange afterwards: the server has read the slow client's header by now.
  THttpTestClient other(dispatcher.Port());
  EXPECT_EQ(other.Request("POST", "/x", {}, "abc").Body, "3");
  dispatcher.Stop();  // returns without the rest of the slow body
  EXPECT_FALSE(dispatcher.Active());
}

TEST(HttpLimits, ABodyThatArrivesAfterItsServerStoppedIsNotServed) {
  // Two servers on one port, so the connection outlives the stopped one.
  THttpDispatcher stays("http://+:0/stays", EchoChain());
  stays.Settings().BodyTimeout = std::chrono::hours(1);
  stays.Start();
  THttpDispatcher stops("http://+:" + std::to_string(stays.Port()) + "/x", EchoChain());
  stops.SetListeners(stays.Listeners());
  stops.Settings().BodyTimeout = std::chrono::hours(1);  // servers on one port share its settings
  stops.Start();
  THttpTestClient slow(stays.Port());
  slow.SendRaw("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab");
  THttpTestClient other(stays.Port());
  EXPECT_EQ(other.Request("POST", "/x", {}, "abc").Body, "3");
  stops.Stop();
  slow.SendRaw("cde");
  EXPECT_EQ(slow.ReadResponse().Status, 404);
}

TEST(HttpLimits, AnAnswerPastTheAnswerBudgetIsGivenUpWhileKeptOnesArrive) {
  const std::string big(12 * 1024 * 1024, 'b');
  std::atomic<int> handled{0};
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [&](THttpContext& c) {
                               struct TCount {
                                 std::atomic<int>& N;
                                 ~TCount() { ++N; }
                               } count{handled};
                               c.Response().SetStatus(200);
                               c.Response().Send("text/plain", c.Request().Path == "/x/big" ? big : "small");
                             }));
  // One kept answer fits, two do not: the socket takes a few MiB of each at most.
  dispatcher.Settings().AnswerMemoryBudget = 14 * 1024 * 1024;
  dispatcher.Start();
  const auto waitHandled = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handled < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return handled >= n;
  };

  // Two clients that read nothing for now, with small receive buffers: the kernel would
  // otherwise take in most of an answer for them.
  const auto quiet = [&] {
    auto client = std::make_unique<THttpTestClient>(dispatcher.Port());
    const int size = 16 * 1024;
    setsockopt(client->Socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return client;
  };
  const auto keptClient = quiet();
  THttpTestClient& kept = *keptClient;
  kept.SendRequest("GET", "/x/big");
  ASSERT_TRUE(waitHandled(1));
  const auto refusedClient = quiet();
  THttpTestClient& refused = *refusedClient;
  refused.SendRequest("GET", "/x/big");
  ASSERT_TRUE(waitHandled(2)) << "a worker waits for a client that does not read";

  // Neither holds a worker.
  EXPECT_EQ(THttpTestClient(dispatcher.Port()).Request("GET", "/x/small").Body, "small");
  // The answer that did not fit is cut short, never passed off as whole.
  const std::string cut = refused.ReadAll();
  EXPECT_LT(cut.size(), big.size()) << "an answer past the budget was sent whole";
  // The kept one arrives whole, and gives its room back.
  EXPECT_EQ(kept.ReadResponse().Body.size(), big.size());
  EXPECT_EQ(THttpTestClient(dispatcher.Port()).Request("GET", "/x/big").Body.size(), big.size());
}
