/*
 * Declares the per-call service object behind the auth contract. The constructor opens the
 * database module, Login passes its user data from the link check to the token through the private
 * fields, and the destructor closes the module.
 */
#pragma once

#include <memory>
#include <string>

#include "auth/Auth.Database.h"
#include "auth/Auth.LoginThrottle.h"
#include "auth/Auth.Service.h"
#include "service/Http.Service.h"

// One instance per call; its construction creates the call's database module with the call's
// settings.
class TAuthService final : public IAuthService {
public:
  // ASigningSecret signs the tokens Login hands out.
  TAuthService(std::shared_ptr<TLoginThrottle> AThrottle, std::string ASigningSecret, const TServiceCallContext& AContext,
               std::shared_ptr<TDbShared> ADatabase);
  ~TAuthService() override;

  std::string Login(const std::string& userId, const std::string& taskId,
                    const std::string& urlCode) override;
  boost::json::object VerifyVersion(const std::string& ClientVersion) override;

private:
  // NoValidLink and UserNotActive both end as a 401 and a counted failure.
  enum class TUrlLoginOutcome { NoValidLink, UserNotActive, Accepted };

  // Raises a 500 when the database module cannot be created, so a finished object has one.
  void AfterConstruction(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> ADatabase);
  void BeforeDestruction();
  TUrlLoginOutcome CheckUrlLogin(const std::string& AUserId, const std::string& ATaskId,
                                 const std::string& AUrlCode);
  void LoadUserFromUrlLoginQuery();

  // Shared with the admission check and other calls' instances.
  std::shared_ptr<TLoginThrottle> FThrottle;
  const std::string FSigningSecret;
  TServiceClock FClock;  // the time a token is signed at
  // Released explicitly in BeforeDestruction, ahead of the other members.
  std::unique_ptr<TAuthDatabase> authDB;
  // From here down: empty until CheckUrlLogin accepts a link.
  std::string userId;
  std::string userName;
  std::string userFullName;
  std::string userStatus;
  std::string userEmail;
  std::string userAccessLevel;
  std::string userTaskRights;
  std::string userPerspectiveId;
  std::string userFirstName;
  std::string userLastName;
};
