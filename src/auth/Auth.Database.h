// The auth service's database module: one connection and the login-link lookup. One instance
// per service call; it connects with the settings it is given when it is created.
#pragma once

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

class TAuthDatabase {
public:
  explicit TAuthDatabase(const TDbConnectionParams& ASettings);
  ~TAuthDatabase();
  TAuthDatabase(const TAuthDatabase&) = delete;
  TAuthDatabase& operator=(const TAuthDatabase&) = delete;

  TDbConnection ucZolvaAuth;
  TDbQuery uqWebTasksUrl;

private:
  void DataModuleCreate();
  void DataModuleDestroy();
};
