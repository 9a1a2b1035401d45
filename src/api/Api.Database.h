// The task API's database module: one connection and the five statements. One instance per
// service call; it connects with the settings it is given when it is created.
#pragma once

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

class TApiDatabase {
public:
  explicit TApiDatabase(const TDbConnectionParams& ASettings);
  ~TApiDatabase();
  TApiDatabase(const TApiDatabase&) = delete;
  TApiDatabase& operator=(const TApiDatabase&) = delete;

  TDbConnection ucZolvaApi;
  TDbQuery uqTaskHeader;
  TDbQuery uqTaskItemUsers;
  TDbQuery uqTaskItems;
  TDbQuery uqEnsureBlankRow;
  TDbQuery uqSaveTaskRow;

private:
  void DataModuleCreate();
};
