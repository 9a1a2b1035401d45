// The auth service's database module: one connection and the login-link lookup. One instance
// per service call; it reads the database settings and connects when it is created.
#pragma once

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

class TAuthDatabase {
public:
  TAuthDatabase();
  ~TAuthDatabase();
  TAuthDatabase(const TAuthDatabase&) = delete;
  TAuthDatabase& operator=(const TAuthDatabase&) = delete;

  TDbConnection ucZolvaAuth;
  TDbQuery uqWebTasksUrl;

private:
  void DataModuleCreate();
  void DataModuleDestroy();
};
