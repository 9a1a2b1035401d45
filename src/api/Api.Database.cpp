#include "api/Api.Database.h"

#include "api/Api.Sql.h"
#include "logging/Common.Logging.h"

TApiDatabase::TApiDatabase(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> AShared)
    : ucZolvaApi(ASettings, std::move(AShared)),
      uqTaskHeader(ucZolvaApi, ApiSql::TaskHeader),
      uqTaskItemUsers(ucZolvaApi, ApiSql::TaskItemUsers),
      uqTaskItems(ucZolvaApi, ApiSql::TaskItems),
      uqEnsureBlankRow(ucZolvaApi, ApiSql::EnsureBlankRow),
      uqSaveTaskRow(ucZolvaApi, ApiSql::SaveTaskRow) {
  // Both only set what they set: on a cluster, the loser of two nodes writing the row at once
  // may run again.
  uqEnsureBlankRow.RetryOnConflict = true;
  uqSaveTaskRow.RetryOnConflict = true;
  DataModuleCreate();
}

// Closing the connection before the statements go spares the server one message per
// statement: a closed connection's statements are only freed on the client side.
TApiDatabase::~TApiDatabase() { ucZolvaApi.Close(); }

void TApiDatabase::DataModuleCreate() {
  Logger()->Log(5, "TApiDatabase.DataModuleCreate");
  try {
    ucZolvaApi.Connect();
  } catch (const std::exception& e) {
    // The first statement connects again on its own and reports what still fails.
    Logger()->Log(2, std::string("--TApiDatabase.DataModuleCreate -Error connecting to database: ") + e.what());
  }
}
