// The task API's database module: one connection and the five statements. One instance per
// service call; it connects with the settings it is given when it is created, through the
// host's pool.
#pragma once

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

class TApiDatabase {
public:
  TApiDatabase(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> AShared);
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
