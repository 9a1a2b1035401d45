// The auth service's database module: one connection and the login-link lookup. One instance
// per service call; it connects with the settings it is given when it is created, through the
// host's pool.
#pragma once

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

class TAuthDatabase {
public:
  TAuthDatabase(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> AShared);
  ~TAuthDatabase();
  TAuthDatabase(const TAuthDatabase&) = delete;
  TAuthDatabase& operator=(const TAuthDatabase&) = delete;

  TDbConnection ucZolvaAuth;
  TDbQuery uqWebTasksUrl;

private:
  void DataModuleCreate();
  void DataModuleDestroy();
};
