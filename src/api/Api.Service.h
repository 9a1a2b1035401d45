// The task API's contract and the objects it carries: one task with its rows and people to the
// client, one edited row back.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Common.DateTime.h"
#include "service/Http.Json.h"
#include "service/Http.Schema.h"

// One row of task_items.
struct TTaskItem {
  std::string taskItemId;
  std::string taskId;
  std::int32_t itemNum = 0;
  std::string application;
  std::string version;
  TDateTime taskDate;  // zero when the column is NULL
  std::string reportedBy;
  std::string assignedTo;
  std::string status;
  TVariant statusDate;  // null, or the date: unlike taskDate it goes out as a number
  std::string fixedVersion;
  std::string formSection;
  std::string issue;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(TTaskItem, (),
                      (taskItemId, taskId, itemNum, application, version, taskDate, reportedBy, assignedTo,
                       status, statusDate, fixedVersion, formSection, issue, notes))

// The status date only ever holds a date or nothing.
template <> struct TFieldSchema<&TTaskItem::statusDate, TVariant> {
  static boost::json::value Get(TSchemaDefinitions&) {
    return {{"type", "number"},
            {"format", "double"},
            {"x-nullable", true},
            {"description",
             "null, or the date as days since 1899-12-30 with the time of day as fraction "
             "(2024-03-05 is 45356)"}};
  }
};

struct TTaskHeader {
  std::string taskId;
  std::string parentId;
  std::string taskNumber;
  std::string projectName;
  std::string subject;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(TTaskHeader, (), (taskId, parentId, taskNumber, projectName, subject, title))

// A person who may be named as reporter or assignee.
struct TTaskUserOption {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(TTaskUserOption, (), (name))

// The response holds the header and every list element; writing it out is their last use.
struct TTaskItemsResponse {
  std::int32_t count = 0;
  std::shared_ptr<TTaskHeader> task;  // none when the task was not found
  std::vector<std::shared_ptr<TTaskItem>> items;
  std::vector<std::shared_ptr<TTaskUserOption>> reportedByOptions;
  std::vector<std::shared_ptr<TTaskUserOption>> assignedToOptions;
};
BOOST_DESCRIBE_STRUCT(TTaskItemsResponse, (), (count, task, items, reportedByOptions, assignedToOptions))

// An edited row as the client sends it; both dates travel as ISO 8601 text or blank.
struct TTaskRowSave {
  std::string taskItemId;
  std::string taskId;        // not used
  std::int32_t taskNum = 0;  // not used
  std::string application;
  std::string version;
  std::string taskDate;
  std::string reportedBy;
  std::string assignedTo;
  std::string status;
  std::string statusDate;
  std::string fixedVersion;
  std::string formSection;
  std::string issue;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(TTaskRowSave, (),
                      (taskItemId, taskId, taskNum, application, version, taskDate, reportedBy, assignedTo,
                       status, statusDate, fixedVersion, formSection, issue, notes))

class IApiService {
public:
  virtual ~IApiService() = default;
  // Never none: a missing task gives count 0, no header and three empty lists.
  virtual std::shared_ptr<TTaskItemsResponse> GetTaskItems(const std::string& taskId) = 0;
  // True once the update has run; failures are raised.
  virtual bool SaveTaskRow(std::shared_ptr<TTaskRowSave> Item) = 0;
  virtual std::shared_ptr<boost::json::object> TestApi(const std::string& messageText) = 0;
};

struct TDbShared;
class TServiceRegistry;

// Makes the contract of model "Api" and its implementation known to ARegistry, its calls
// connecting through ADatabase; harmless to call more than once.
void RegisterApiService(TServiceRegistry& ARegistry, std::shared_ptr<TDbShared> ADatabase);
