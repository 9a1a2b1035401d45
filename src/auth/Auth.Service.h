// The authentication service's contract: a login link becomes a bearer token, and the client
// learns whether its version is the one the server expects.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>

class TLoginThrottle;

class IAuthService {
public:
  virtual ~IAuthService() = default;
  // The compact HS256 token for a valid link; refusals are raised as EHttpError.
  virtual std::string Login(const std::string& userId, const std::string& taskId,
                            const std::string& urlCode) = 0;
  virtual boost::json::object VerifyVersion(const std::string& ClientVersion) = 0;
};

struct TDbShared;
class TServiceRegistry;

// Makes the contract of model "Auth" and its implementation known to ARegistry, with the
// throttle every Login passes, its calls connecting through ADatabase; harmless to call more
// than once.
void RegisterAuthService(TServiceRegistry& ARegistry, std::shared_ptr<TLoginThrottle> AThrottle,
                         std::string ASigningSecret, std::shared_ptr<TDbShared> ADatabase);
