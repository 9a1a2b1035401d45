// What the service layer gives a registered factory, in process over real HTTP: every call gets
// an object of its own, made from the database settings as they are when that call arrives and
// from the server's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>

#include "HttpClient.h"
#include "api/Api.ServiceImpl.h"
#include "http/Http.Dispatcher.h"
#include "service/Http.Service.h"

namespace {

class IFactoryProbe {
public:
  virtual ~IFactoryProbe() = default;
  virtual std::string Seen() = 0;
  virtual std::string Guarded(const std::string& key) = 0;
};

std::atomic<int> gLive{0};
std::atomic<int> gMade{0};

// Answers with what its context held.
class TFactoryProbe final : public IFactoryProbe {
public:
  explicit TFactoryProbe(const TServiceCallContext& AContext)
      : FServer(AContext.Database.Server),
        FSeconds(std::chrono::duration_cast<std::chrono::seconds>(AContext.Clock().time_since_epoch()).count()) {
    ++gLive;
    ++gMade;
  }
  ~TFactoryProbe() override { --gLive; }
  std::string Seen() override {
    return FServer + " at " + std::to_string(FSeconds) + ", live " + std::to_string(gLive.load());
  }
  std::string Guarded(const std::string&) override { return "ran"; }

private:
  std::string FServer;
  std::int64_t FSeconds;
};

void RegisterProbe(TServiceRegistry& ARegistry) {
  Contract<IFactoryProbe>(ARegistry, "IFactoryProbe", "Factory")
      .Op("Seen", &IFactoryProbe::Seen)
      .Op("Guarded", &IFactoryProbe::Guarded, {"key"}, [](const std::string& key) {
        if (key != "open") throw EHttpError(403, "Refused before the object");
      });
  RegisterImplementation<IFactoryProbe>(
      ARegistry, [](const TServiceCallContext& AContext) { return std::make_unique<TFactoryProbe>(AContext); });
}

// Objects are released on the server's thread after the answer went out.
bool NoneLive() {
  for (int i = 0; i < 500 && gLive != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gLive == 0;
}

// A server of the model, with a stopped clock and settings a test may change between calls.
struct TCallServer {
  std::atomic<int> Asked{0};
  std::string Server = "first";  // changed only between calls
  TServiceServer Service;
  THttpDispatcher Dispatcher;

  TCallServer(const std::string& AModel, std::chrono::system_clock::time_point AStopped,
              const std::function<void(TServiceRegistry&)>& ARegister) {
    ARegister(Service.Contracts());
    Service.SetBaseUrl("http://+:0/kw");
    Service.SetModelName(AModel);
    Service.Options().DatabaseSettings = [this] {
      ++Asked;
      TDbConnectionParams settings;
      settings.Server = Server;
      return settings;
    };
    Service.Options().Clock = [AStopped] { return AStopped; };
    Dispatcher.SetBaseUrl(Service.BaseUrl());
    Service.ServeOn(Dispatcher);
    Dispatcher.Start();
  }

  THttpTestResponse Post(const std::string& APath, const std::string& ABody) {
    THttpTestClient client(Dispatcher.Port());
    return client.Request("POST", "/kw/" + APath, {{"Content-Type", "application/json"}}, ABody);
  }
  // The answer's value, or its status and error message.
  std::string Call(const std::string& AOperation, const std::string& ABody = "{}") {
    const THttpTestResponse r = Post("FactoryProbe/" + AOperation, ABody);
    const auto body = boost::json::parse(r.Body).as_object();
    if (r.Status != 200) return std::to_string(r.Status) + " " + std::string(body.at("error").at("message").as_string());
    return std::string(body.at("value").as_string());
  }
};

const auto kStopped = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST(ServiceFactory, EachCallGetsItsOwnObjectFromTheSettingsOfItsMoment) {
  TCallServer probe("Factory", kStopped, RegisterProbe);
  gMade = 0;
  EXPECT_EQ(probe.Call("Seen"), "first at 1700000000, live 1");
  EXPECT_TRUE(NoneLive());
  probe.Server = "second";
  EXPECT_EQ(probe.Call("Seen"), "second at 1700000000, live 1");
  EXPECT_TRUE(NoneLive());
  EXPECT_EQ(probe.Call("Seen"), "second at 1700000000, live 1");
  EXPECT_TRUE(NoneLive());
  EXPECT_EQ(gMade, 3);
  EXPECT_EQ(probe.Asked, 3);
}

// A call refused on its arguments, or by its body, costs no settings read and no object.
TEST(ServiceFactory, ARefusedCallMakesNothing) {
  TCallServer probe("Factory", kStopped, RegisterProbe);
  gMade = 0;
  EXPECT_EQ(probe.Call("Guarded", R"({"key": "shut"})"), "403 Refused before the object");
  EXPECT_EQ(probe.Call("Guarded", R"({"key": 1})"), "400 Expected a string but found a number at $.key");
  EXPECT_EQ(probe.Asked, 0);
  EXPECT_EQ(gMade, 0);
  EXPECT_EQ(probe.Call("Guarded", R"({"key": "open"})"), "ran");
  EXPECT_EQ(probe.Asked, 1);
  EXPECT_EQ(gMade, 1);
}

// The task API as registered, behind a stopped clock and settings naming a database that is not
// there: the time it tells is the clock's, and a row with an unreadable date is refused before
// any statement would run.
TEST(ServiceFactory, TheTaskApiTakesItsClockAndSettingsFromTheCall) {
  const auto registerApi = [](TServiceRegistry& ARegistry) { RegisterApiService(ARegistry, std::make_shared<TDbShared>()); };
  const auto stopped = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{14};
  TCallServer api("Api", stopped, registerApi);
  api.Server = "/nonexistent/kw-test.sock";

  const THttpTestResponse test = api.Post("ApiService/TestApi", R"({"messageText": "hello"})");
  ASSERT_EQ(test.Status, 200) << test.Body;
  EXPECT_EQ(boost::json::parse(test.Body).at("serverTime").as_string(), RegionalDateTimeText(LocalDateTimeOf(stopped)));

  const THttpTestResponse save = api.Post("ApiService/SaveTaskRow", R"({"taskItemId": "T1", "taskDate": "05/03/2024"})");
  EXPECT_EQ(save.Status, 500);
  EXPECT_EQ(boost::json::parse(save.Body).at("error").at("message").as_string(), "Invalid date string: 05/03/2024");
  EXPECT_EQ(api.Asked, 2);
}

}  // namespace
