// A service server with a small contract for the browser tests: prints "PORT <n>" once it
// listens, then serves until its standard input closes.
#include <iostream>
#include <string>

#include "http/Http.Dispatcher.h"
#include "service/Http.Service.h"

namespace {

struct TFixtureOption {
  std::string name;
};
// The description lists the members by name, so a new field has to be added here as well to be
// part of it.
BOOST_DESCRIBE_STRUCT(TFixtureOption, (), (name))

struct TFixtureReply {
  std::int32_t count = 0;
  std::vector<std::shared_ptr<TFixtureOption>> items;
  // GetOptions leaves both dates at their defaults, so the reply carries dates that were never
  // set.
  TVariant statusDate;
  TDateTime taskDate;
};
BOOST_DESCRIBE_STRUCT(TFixtureReply, (), (count, items, statusDate, taskDate))

class IFixtureService {
public:
  virtual ~IFixtureService() = default;
  virtual std::shared_ptr<TFixtureReply> GetOptions(const std::string& taskId) = 0;
  virtual boost::json::object Echo(const std::string& messageText) = 0;
};

class TFixtureService final : public IFixtureService {
public:
  // For the task "T1" the reply holds one item named "Option for T1", and count is set by hand to
  // agree with it.
  std::shared_ptr<TFixtureReply> GetOptions(const std::string& taskId) override {
    auto reply = std::make_shared<TFixtureReply>();
    reply->items.push_back(std::make_shared<TFixtureOption>(TFixtureOption{"Option for " + taskId}));
    reply->count = 1;
    return reply;
  }
  boost::json::object Echo(const std::string& messageText) override {
    return {{"messageEcho", messageText}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  TServiceServer server;
  // C++ keeps no parameter names at run time, so they are given here, in the order of the method's
  // parameters.
  Contract<IFixtureService>(server.Contracts(), "IFixtureService", "Fixture")
      .Op("GetOptions", &IFixtureService::GetOptions, {"taskId"})
      .Op("Echo", &IFixtureService::Echo, {"messageText"});
  RegisterImplementation<IFixtureService>(server.Contracts(),
                                          [](const TServiceCallContext&) { return std::make_unique<TFixtureService>(); });

  // Port 0 leaves the choice to the system, which is why the port is printed from the dispatcher
  // after Start.
  server.SetBaseUrl(argc > 1 ? argv[1] : "http://+:0/kw/api");
  server.SetModelName("Fixture");
  server.Options().TokenAuth = true;
  THttpDispatcher dispatcher;
  dispatcher.SetBaseUrl(server.BaseUrl());
  server.ServeOn(dispatcher);
  dispatcher.Start();
  // std::endl flushes; on a pipe the line could otherwise stay in the buffer while the reader
  // waits for it.
  std::cout << "PORT " << dispatcher.Port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  dispatcher.Stop();
  return 0;
}
