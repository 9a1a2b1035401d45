// The task API's database module: one connection and the five statements. One instance per
// service call; it reads the database settings and connects when it is created.
#pragma once

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

class TApiDatabase {
public:
  TApiDatabase();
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
