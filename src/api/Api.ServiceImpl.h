#pragma once

#include <memory>
#include <string>

#include "api/Api.Database.h"
#include "api/Api.Service.h"
#include "common/Common.DateTime.h"
#include "service/Http.Service.h"

// One instance per call; its construction creates the call's database module with the call's
// settings.
class TApiService final : public IApiService {
public:
  TApiService(const TServiceCallContext& AContext, std::shared_ptr<TDbShared> ADatabase);
  ~TApiService() override;

  std::shared_ptr<TTaskItemsResponse> GetTaskItems(const std::string& taskId) override;
  bool SaveTaskRow(std::shared_ptr<TTaskRowSave> Item) override;
  std::shared_ptr<boost::json::object> TestApi(const std::string& messageText) override;

private:
  void AfterConstruction(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> ADatabase);
  void BeforeDestruction();
  void EnsureBlankWebTaskRow(const std::string& taskId);
  // From the current row of uqTaskHeader.
  std::string BuildTaskNumber() const;
  std::shared_ptr<TTaskItem> TaskItemFromRow() const;
  // Read from the settings file on every call; empty when unset.
  static std::string GetWebClientVersion();

  TServiceClock FClock;
  std::unique_ptr<TApiDatabase> apiDB;
};

// Binds the parameters of the row update ASave: the texts as received; a blank task date as
// NULL and a blank status date as the date of ALocalNow; any other date as read, once in local
// time. Throws EIso8601Error for a date text that cannot be read or lies outside the years a
// date column holds.
void BindTaskRowSave(TDbQuery& ASave, const TTaskRowSave& AItem, TDateTime ALocalNow);

// The machine's short date and long time (the locale's %x and %X) joined by a blank; the time
// is left out at exactly midnight.
std::string RegionalDateTimeText(TDateTime AValue);
