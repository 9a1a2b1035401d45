// The argument binder of every operation of the auth and api services: a request body either
// binds or is refused with the service layer's own errors (invalid JSON, missing parameter),
// never with anything else. The first byte picks the operation.
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "api/Api.Service.h"
#include "auth/Auth.LoginThrottle.h"
#include "auth/Auth.Service.h"
#include "db/Common.Database.Connection.h"
#include "service/Http.Service.h"

namespace {

struct TOperations {
  std::vector<std::shared_ptr<const TServiceContract>> Contracts;
  std::vector<const TServiceOperation*> All;
};

const TOperations& Operations() {
  static const TOperations ops = [] {
    TServiceRegistry registry;
    RegisterAuthService(registry, std::make_shared<TLoginThrottle>(TLoginThrottleSettings{}), "fuzz",
                        std::make_shared<TDbShared>());
    RegisterApiService(registry, std::make_shared<TDbShared>());
    TOperations result;
    for (const char* model : {"Auth", "Api"})
      for (auto& contract : registry.ContractsOfModel(model)) result.Contracts.push_back(contract);
    for (const auto& contract : result.Contracts)
      for (const auto& op : contract->Operations) result.All.push_back(&op);
    return result;
  }();
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& ops = Operations().All;
  if (size == 0 || ops.empty()) return 0;
  const TServiceOperation& op = *ops[data[0] % ops.size()];
  try {
    op.Bind(Fuzz::Text(data + 1, size - 1));
  } catch (const EInvalidJson&) {
  } catch (const EHttpError& e) {
    if (e.Status() != 400) Fuzz::Fail("a binding error that is no 400");
  }
  return 0;
}
