// Stopping servers while clients still send: in-process dispatchers, then the real binary.
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <thread>

#include <boost/asio/write.hpp>

#include "HostProcess.h"
#include "HttpClient.h"
#include "TestGate.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"

namespace {

// The handler waits in /x/hold until released; everything else answers at once.
struct THeldServer {
  THeldServer()
      : dispatcher("http://+:0/x", THttpChain({}, [this](THttpContext& c) {
                     if (c.Request().Path == "/x/hold") {
                       held.Open();
                       released.Wait();
                     }
                     c.Response().SetStatus(200);
                     c.Response().Send("text/plain", std::string(2000, 'a'));
                   })) {
    dispatcher.Start();
  }
  void WaitHeld() { held.Wait(); }
  void Release() { released.Open(); }
  kwtest::TGate held, released;
  THttpDispatcher dispatcher;
};

// Pipelines requests until the server goes away; the answers are read by a second thread.
class TPipeliningClient {
public:
  explicit TPipeliningClient(std::uint16_t port) : FClient(port) {
    FWriter = std::thread([this] {
      const std::string batch = "GET /x/a HTTP/1.1\r\nHost: h\r\n\r\nGET /nothing HTTP/1.1\r\nHost: h\r\n\r\n"
                                "POST /x/b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab";
      boost::system::error_code ec;
      while (!FStop && !ec) boost::asio::write(FClient.Socket(), boost::asio::buffer(batch), ec);
    });
    FReader = std::thread([this] {
      char buffer[16384];
      boost::system::error_code ec;
      while (!ec) FClient.Socket().read_some(boost::asio::buffer(buffer), ec);
    });
  }
  ~TPipeliningClient() {
    FStop = true;
    boost::system::error_code ignored;
    FClient.Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    FWriter.join();
    FReader.join();
  }

private:
  THttpTestClient FClient;
  std::atomic<bool> FStop{false};
  std::thread FWriter, FReader;
};

}  // namespace

// A request parsed from the buffer after the first one finished must not outlive the stop.
TEST(HttpStop, SecondPipelinedRequestDuringStop) {
  for (int run = 0; run < 10; ++run) {
    THeldServer server;
    THttpTestClient client(server.dispatcher.Port());
    client.SendRaw("GET /x/hold HTTP/1.1\r\nHost: h\r\n\r\nGET /x/next HTTP/1.1\r\nHost: h\r\n\r\n");
    server.WaitHeld();
    std::thread stopper([&] { server.dispatcher.Stop(); });
    server.Release();
    stopper.join();
    EXPECT_FALSE(server.dispatcher.Active());
  }
}

// Answers still being written while the connections are torn down.
TEST(HttpStop, StopWhileClientsPipeline) {
  for (int run = 0; run < 5; ++run) {
    THeldServer server;
    server.Release();
    std::vector<std::unique_ptr<TPipeliningClient>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<TPipeliningClient>(server.dispatcher.Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.dispatcher.Stop();
    clients.clear();
  }
}

namespace {

// Signals the real binary while keep-alive clients pipeline requests to its documentation.
int TermWhilePipelining(kwtest::THostProcess& host) {
  const int port = kwtest::FreeTcpPort();
  host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/kw\"}");
  host.Start();
  if (!host.WaitForLine(kwtest::StartsWith("AuthServer started at: "))) return -2;
  std::vector<std::unique_ptr<THttpTestClient>> clients;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<THttpTestClient>(static_cast<std::uint16_t>(port)));
    threads.emplace_back([&stop, &client = *clients.back()] {
      const std::string batch =
          "GET /kw/auth/openapi/swagger.json HTTP/1.1\r\nHost: h\r\n\r\n"
          "POST /kw/auth/AuthService/Nothing HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
          "Content-Length: 2\r\n\r\n{}";
      boost::system::error_code ec;
      char buffer[16384];
      while (!stop && !ec) {
        boost::asio::write(client.Socket(), boost::asio::buffer(batch), ec);
        if (!ec) client.Socket().read_some(boost::asio::buffer(buffer), ec);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  host.Signal(SIGTERM);
  const int status = host.WaitForExit();
  stop = true;
  for (auto& client : clients) {
    boost::system::error_code ignored;
    client->Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }
  for (auto& thread : threads) thread.join();
  return status;
}

}  // namespace

// The suite keeps a few runs; KW_STOP_RUNS=60 makes it the long loop.
TEST(HostStop, TermWithPipeliningKeepAliveClientsExitsZero) {
  const int runs = std::getenv("KW_STOP_RUNS") ? std::atoi(std::getenv("KW_STOP_RUNS")) : 3;
  for (int run = 0; run < runs; ++run) {
    kwtest::THostProcess host;
    const int status = TermWhilePipelining(host);
    ASSERT_EQ(status, 0) << "run " << run << "\nstdout:\n" << host.Stdout() << "stderr:\n" << host.Stderr();
  }
}
