/*
 * Answers the task API's calls from the database. The registered factory makes a TApiService that
 * owns its database module, so no query state passes from one call to the next. Reading a task
 * runs the header, people and row queries in that order, and a task without rows first gets a
 * blank one, so a read can also write. Saving binds one edited row to an update keyed by its row
 * id. What fails in a read or a save is logged here and raised again for the caller.
 */
#include "api/Api.ServiceImpl.h"

#include <array>
#include <cmath>
#include <ctime>

#include "common/Common.Iso8601.h"
#include "api/Api.TaskText.h"
#include "config/Common.Config.h"
#include "http/Http.Util.h"
#include "logging/Common.Logging.h"
#include "service/Http.Service.h"

namespace {

void Log(int level, const std::string& text) { Logger()->Log(level, text); }

// Client text goes through LogSafeText before it reaches a log line; the quotes make an empty id
// visible.
std::string Quoted(const std::string& text) { return "\"" + LogSafeText(text) + "\""; }

// The date part; the day count's whole part is the date on both sides of the origin.
TDateTime DateOf(TDateTime value) { return TDateTime{std::trunc(value.Value)}; }

}  // namespace

void RegisterApiService(TServiceRegistry& ARegistry, std::shared_ptr<TDbShared> ADatabase) {
  Contract<IApiService>(ARegistry, "IApiService", "Api")
      // The task_items columns a row is stored in; the dates as ISO 8601 text with time and
      // offset. TestApi's text has no width: it takes the server's limit.
      .TextWidths({{"taskId", 7}, {"taskItemId", 7}, {"application", 255}, {"version", 50}, {"taskDate", 40},
                   {"reportedBy", 50}, {"assignedTo", 50}, {"status", 100}, {"statusDate", 40},
                   {"fixedVersion", 50}, {"formSection", 255}, {"issue", 1000}, {"notes", 1000}})
      .Op("GetTaskItems", &IApiService::GetTaskItems, {"taskId"})
      .Op("SaveTaskRow", &IApiService::SaveTaskRow, {"Item"}, "POST")
      .Op("TestApi", &IApiService::TestApi, {"messageText"});
  // The factory holds its own share of ADatabase, which therefore outlives this function, and
  // hands a copy of the pointer to each service it makes.
  RegisterImplementation<IApiService>(ARegistry, [ADatabase = std::move(ADatabase)](const TServiceCallContext& AContext) {
    return std::make_unique<TApiService>(AContext, ADatabase);
  });
}

// The time comes from the call's clock, not from the system directly, so saves and TestApi follow
// whatever clock the context carries.
TApiService::TApiService(const TServiceCallContext& AContext, std::shared_ptr<TDbShared> ADatabase)
    : FClock(AContext.Clock) {
  AfterConstruction(AContext.Database, std::move(ADatabase));
}

TApiService::~TApiService() { BeforeDestruction(); }

// An unreachable server does not fail here: the database module logs the connection error, and the
// first statement tries again.
void TApiService::AfterConstruction(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> ADatabase) {
  apiDB = std::make_unique<TApiDatabase>(ASettings, std::move(ADatabase));
  Log(4, "ApiService.AfterConstruction - apiDB created");
}

// Dropping the module closes its connection, so no query reference taken from apiDB may be used
// afterwards.
void TApiService::BeforeDestruction() {
  Log(4, "ApiService.BeforeDestruction - freeing apiDB");
  apiDB.reset();
}

// uqTaskHeader must be open and on a row.
std::string TApiService::BuildTaskNumber() const {
  const TDbQuery& q = apiDB->uqTaskHeader;
  std::array<std::string, 6> parts;
  // Columns count from 1 and the array from 0: parts[0] takes TASK_NUM_1, parts[5] TASK_NUM_6.
  for (std::size_t i = 0; i < parts.size(); ++i)
    parts[i] = q.FieldByName("TASK_NUM_" + std::to_string(i + 1)).AsString();
  // The "::" is needed: inside the class the member of the same name hides the free function that
  // takes the parts.
  return ::BuildTaskNumber(parts);
}

// Copies the row uqTaskItems stands on into a new object, so the result stays good when the cursor
// moves on.
std::shared_ptr<TTaskItem> TApiService::TaskItemFromRow() const {
  const TDbQuery& q = apiDB->uqTaskItems;
  auto item = std::make_shared<TTaskItem>();
  item->taskItemId = q.FieldByName("TASK_ITEM_ID").AsString();
  item->taskId = q.FieldByName("TASK_ID").AsString();
  item->itemNum = q.FieldByName("ITEM_NUM").AsInteger();
  item->application = q.FieldByName("APPLICATION").AsString();
  item->version = q.FieldByName("APP_VERSION").AsString();
  // The time of day is cut off: 45356.75 goes out as 45356.
  item->taskDate = DateOf(q.FieldByName("TASK_DATE").AsDateTime());
  item->reportedBy = q.FieldByName("REPORTED_BY").AsString();
  item->assignedTo = q.FieldByName("ASSIGNED_TO").AsString();
  item->status = q.FieldByName("STATUS").AsString();
  const TDbField& statusDate = q.FieldByName("STATUS_DATE");
  // NULL is kept apart from a date here, and a date keeps its time of day, as it does not pass
  // through DateOf.
  if (statusDate.IsNull())
    item->statusDate = nullptr;
  else
    item->statusDate = statusDate.AsDateTime();
  item->fixedVersion = q.FieldByName("FIXED_VERSION").AsString();
  item->formSection = q.FieldByName("FORM_SECTION").AsString();
  item->issue = q.FieldByName("ISSUE").AsString();
  item->notes = q.FieldByName("NOTES").AsString();
  return item;
}

std::shared_ptr<TTaskItemsResponse> TApiService::GetTaskItems(const std::string& taskId) {
  Log(4, "ApiService.GetTaskItems - TASK_ID=" + Quoted(taskId));
  auto response = std::make_shared<TTaskItemsResponse>();
  try {
    TDbQuery& header = apiDB->uqTaskHeader;
    header.Close();
    header.ParamByName("TASK_ID").AsString(taskId);
    header.Open();
    // Leaving before the row query means that an unknown id never gets a blank row inserted.
    if (header.IsEmpty()) {
      Log(2, "ApiService.GetTaskItems - no task header found for TASK_ID=" + Quoted(taskId));
      response->count = 0;
      return response;
    }
    auto task = std::make_shared<TTaskHeader>();
    task->taskId = header.FieldByName("TASK_ID").AsString();
    task->parentId = header.FieldByName("PARENT_ID").AsString();
    // Reads the header query's current row, so it has to run while that query is open, and before
    // the title, which contains the number.
    task->taskNumber = BuildTaskNumber();
    task->projectName = header.FieldByName("PROJECT_NAME").AsString();
    task->subject = header.FieldByName("SUBJECT").AsString();
    task->title = BuildTaskTitle(task->taskNumber, task->projectName, task->subject);
    response->task = task;

    TDbQuery& users = apiDB->uqTaskItemUsers;
    users.Close();
    users.ParamByName("TASK_ID").AsString(taskId);
    users.Open();
    for (users.First(); !users.Eof(); users.Next()) {
      auto option = std::make_shared<TTaskUserOption>();
      option->name = users.FieldByName("NAME").AsString();
      // Compared as stored: "Reported " with a blank is another type and lands nowhere.
      const std::string type = users.FieldByName("USER_TYPE").AsString();
      // Letter case does not count: "REPORTED" lands in the same list as "Reported".
      if (IEquals(type, "Reported"))
        response->reportedByOptions.push_back(option);
      else if (IEquals(type, "Assigned"))
        response->assignedToOptions.push_back(option);
    }

    TDbQuery& items = apiDB->uqTaskItems;
    items.Close();
    items.ParamByName("TASK_ID").AsString(taskId);
    items.Open();
    if (items.IsEmpty()) {
      Log(4, "ApiService.GetTaskItems - no rows for TASK_ID=" + Quoted(taskId) + ", ensuring blank row");
      EnsureBlankWebTaskRow(taskId);
      // The open result was read before the insert, so the query must run again to show the new
      // row.
      items.Close();
      items.ParamByName("TASK_ID").AsString(taskId);
      items.Open();
    }
    for (items.First(); !items.Eof(); items.Next()) response->items.push_back(TaskItemFromRow());

    // Taken from the list after the loop, so the count includes a blank row that was just added.
    response->count = static_cast<std::int32_t>(response->items.size());
    Log(4, "ApiService.GetTaskItems - returned " + std::to_string(response->count) + " item(s)");
    return response;
  } catch (const std::exception& e) {
    Log(2, "ApiService.GetTaskItems - ERROR: " + LogSafeText(e.what()));
    throw;
  }
}

// Called when the row query came back empty. TASK_ID is the statement's only parameter, used as
// row key, as task id and to look up the project. A failure is logged here and once more by
// GetTaskItems, which passes it on.
void TApiService::EnsureBlankWebTaskRow(const std::string& taskId) {
  Log(4, "ApiService.EnsureBlankWebTaskRow - TASK_ID=" + Quoted(taskId));
  try {
    TDbQuery& insert = apiDB->uqEnsureBlankRow;
    insert.Close();
    insert.ParamByName("TASK_ID").AsString(taskId);
    insert.ExecSQL();
  } catch (const std::exception& e) {
    Log(2, "ApiService.EnsureBlankWebTaskRow - ERROR: " + LogSafeText(e.what()));
    throw;
  }
}

void BindTaskRowSave(TDbQuery& ASave, const TTaskRowSave& AItem, TDateTime ALocalNow) {
  // Shared by both dates; it is read only right after ParseDateOrZero has returned true and filled
  // it, so the task date cannot slip into the status date.
  TDateTime date;
  ASave.ParamByName("TASK_ITEM_ID").AsString(AItem.taskItemId);
  ASave.ParamByName("APPLICATION").AsString(AItem.application);
  ASave.ParamByName("APP_VERSION").AsString(AItem.version);
  // A blank task date clears the column; a blank status date means today.
  if (ParseDateOrZero(AItem.taskDate, date))
    ASave.ParamByName("TASK_DATE").AsDate(date);
  else
    ASave.ParamByName("TASK_DATE").Clear();
  ASave.ParamByName("REPORTED_BY").AsString(AItem.reportedBy);
  ASave.ParamByName("ASSIGNED_TO").AsString(AItem.assignedTo);
  ASave.ParamByName("STATUS").AsString(AItem.status);
  // The condition runs before either branch, so date is already filled when it is chosen. With a
  // blank text and a local time of 45356.75 the column gets 45356.
  ASave.ParamByName("STATUS_DATE").AsDate(ParseDateOrZero(AItem.statusDate, date) ? date : DateOf(ALocalNow));
  ASave.ParamByName("FIXED_VERSION").AsString(AItem.fixedVersion);
  ASave.ParamByName("FORM_SECTION").AsString(AItem.formSection);
  ASave.ParamByName("ISSUE").AsString(AItem.issue);
  ASave.ParamByName("NOTES").AsString(AItem.notes);
}

// Item must not be null: it is read for the log line before the try block begins.
bool TApiService::SaveTaskRow(std::shared_ptr<TTaskRowSave> Item) {
  Log(4, "ApiService.SaveTaskRow - TASK_ITEM_ID=" + Quoted(Item->taskItemId));
  try {
    TDbQuery& save = apiDB->uqSaveTaskRow;
    save.Close();
    // "Today" for a blank status date is the local day, not the UTC one. An unreadable date throws
    // here, before ExecSQL, so nothing of the row is written.
    BindTaskRowSave(save, *Item, LocalDateTimeOf(FClock()));
    save.ExecSQL();
  } catch (const std::exception& e) {
    Log(2, "ApiService.SaveTaskRow - ERROR: " + LogSafeText(e.what()));
    throw;
  }
  Log(4, "ApiService.SaveTaskRow - OK");
  return true;
}

std::string TApiService::GetWebClientVersion() { return WebClientVersionSetting(); }

std::string RegionalDateTimeText(TDateTime AValue) {
  const TDateTimeParts p = DecodeDateTime(AValue);
  std::tm t{};
  // tm counts years from 1900 and months from 0: 2024-03-05 becomes 124, 2 and 5.
  t.tm_year = p.Year - 1900;
  t.tm_mon = p.Month - 1;
  t.tm_mday = p.Day;
  t.tm_hour = p.Hour;
  t.tm_min = p.Minute;
  t.tm_sec = p.Second;
  t.tm_isdst = -1;
  std::tm weekday = t;  // a locale's date may name the weekday
  // timegm works out weekday and day of the year from the date. It gets a copy because it also
  // rewrites other fields such as tm_isdst, and it reads the time as UTC, so no zone rule can
  // shift the day.
  timegm(&weekday);
  t.tm_wday = weekday.tm_wday;
  t.tm_yday = weekday.tm_yday;
  // Milliseconds count too: half a second past midnight still shows the time.
  const bool midnight = p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.Millisecond == 0;
  char text[128];
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the string
  // is built from the returned length and is then empty.
  const std::size_t n = std::strftime(text, sizeof text, midnight ? "%x" : "%x %X", &t);
  return std::string(text, n);
}

// Runs no statement itself, though the service's construction has already tried to connect to the
// database.
std::shared_ptr<boost::json::object> TApiService::TestApi(const std::string& messageText) {
  Log(3, "IApiService.TestApi called");
  auto result = std::make_shared<boost::json::object>();
  const std::string requiredVersion = GetWebClientVersion();
  (*result)["messageEcho"] = messageText;
  (*result)["serverTime"] = RegionalDateTimeText(LocalDateTimeOf(FClock()));
  (*result)["requiredWebClientVersion"] = requiredVersion;
  (*result)["note"] =
      "If this endpoint is reachable, JWT auth passed. Version enforcement on every API call is a separate step "
      "(middleware).";
  return result;
}
