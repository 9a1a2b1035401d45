/*
 * Connects when the module is created and closes the query and connection when it is destroyed; a
 * failed connect is logged at level 2 and not raised, so the module still comes into being.
 */
#include "auth/Auth.Database.h"

#include "auth/Auth.Sql.h"
#include "config/Common.Config.h"
#include "logging/Common.Logging.h"

TAuthDatabase::TAuthDatabase(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> AShared)
    : ucZolvaAuth(ASettings, std::move(AShared)), uqWebTasksUrl(ucZolvaAuth, AuthSql::WebTasksUrl) {
  DataModuleCreate();
}

TAuthDatabase::~TAuthDatabase() { DataModuleDestroy(); }

void TAuthDatabase::DataModuleCreate() {
  Logger()->Log(5, "TAuthDatabase.DataModuleCreate");
  try {
    ucZolvaAuth.Connect();
  } catch (const std::exception& e) {
    // The lookup connects again on its own and reports what still fails.
    Logger()->Log(2, std::string("--TAuthDatabase.DataModuleCreate -Error connecting to database: ") + e.what());
  }
}

// The query was built on this connection, so it closes first.
void TAuthDatabase::DataModuleDestroy() {
  uqWebTasksUrl.Close();
  ucZolvaAuth.Close();
}
