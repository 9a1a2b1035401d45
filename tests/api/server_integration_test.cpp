// The task API end to end: the real binary against the private MariaDB, with tokens from the
// real Login, driven over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"
#include "http/Http.Jws.h"

namespace {

using kwtest::UniqueId;
namespace json = boost::json;

// StartHost writes this value into the host's settings, and TokenRules signs its expired token
// with it. That token therefore fails only because of its age; with a different value here and
// there it would fail on its signature instead, and the case would test the wrong rule.
const std::string kSecret = "api_test_secret_0123456789_abcdefgh";
// Counting this line tells which check refused a request. A missing token logs it once, while an
// expired or wrongly signed token logs none, although all of them are answered with 401.
const std::string kForbidLine = "[JWT] ForbidRequest fired (token missing/invalid/expired?)";

using TOptText = std::optional<std::string>;

// The defaults make a complete row, so a test sets only the fields it is about. An empty id makes
// AddItem create one, and a date that is reset is stored as NULL. The text fields are plain
// strings and can be empty but not NULL.
struct TItemRow {
  std::string id;
  int itemNum = 1;
  TOptText taskDate = "2024-03-05", statusDate = "2024-03-06";
  std::string application = "App", version = "1.0", reportedBy = "Ann", assignedTo = "Bob", status = "Open",
              fixedVersion = "", formSection = "Form", issue = "Issue", notes = "Notes";
};

// A value of another type gives a marker text instead of raising, so the comparison fails with a
// readable message and the test goes on. JSON null gives the marker too, which means that a
// comparison with "" proves an empty string and not a null.
std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : "<not a string>"; }

// Keeps the order of the answer, so comparing the result also checks how the server sorted the
// people. A list that is no array, or an entry without a name, raises and fails the test.
std::vector<std::string> Names(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& o : list.as_array()) out.push_back(Str(o.at("name")));
  return out;
}

// Boost.JSON keeps the members of a parsed object in the order of the text, so comparing these
// keys checks the order in which the server wrote them as well as their presence.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// The local date of this process (the test and the binary share the machine and TZ).
std::string LocalDateText(std::time_t t = std::time(nullptr)) {
  // localtime_r fills this caller's own struct, where localtime would share one static struct
  // between threads.
  std::tm local{};
  localtime_r(&t, &local);
  // A date with a four-digit year takes ten characters and the terminating zero, which fits with
  // room to spare. strftime leaves the contents unspecified when the text does not fit, so a
  // longer format needs a larger buffer.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Each test gets its own fixture object, with its own database connection, host process and port.
// Rows have to be made through AddProject, AddTask and LoginToken, because TearDown removes what
// those recorded. Rows may be added before or after StartHost, but environment variables for the
// host must be set before it, since a process takes its environment at its start.
class ApiServer : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but GoogleTest still calls TearDown, which then
    // finds both id sets empty.
    if (!kwtest::ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  }

  // Items and people are deleted by their task and not by their own ids, so a blank row that the
  // server inserted by itself goes too. The rows that point to a task are deleted before the task.
  void TearDown() override {
    for (const auto& id : tasks) {
      Exec("delete from task_items where TASK_ID = :ID", {{"ID", id}});
      Exec("delete from task_item_user where TASK_ID = :ID", {{"ID", id}});
      Exec("delete from tasks where TASK_ID = :ID", {{"ID", id}});
    }
    for (const auto& id : projects) Exec("delete from project where PROJECT_ID = :ID", {{"ID", id}});
    users.RemoveAll();
  }

  // A nullopt value becomes NULL and an empty string stays an empty string; the tests depend on
  // that difference. Parameter names are given without the colon they have in the SQL text.
  std::uint64_t Exec(const std::string& sql, const std::vector<std::pair<std::string, TOptText>>& params = {}) {
    TDbQuery q(db, sql);
    for (const auto& [n, v] : params) {
      if (v) q.ParamByName(n).AsString(*v);
      else q.ParamByName(n).Clear();
    }
    return q.ExecSQL();
  }

  std::string AddProject(const std::string& name) {
    const std::string id = UniqueId('P');
    // Recorded before the insert, so TearDown also covers an insert that raised. Deleting an id
    // that has no row does no harm.
    projects.insert(id);
    Exec("insert into project (PROJECT_ID, NAME) values (:ID, :N)", {{"ID", id}, {"N", name}});
    return id;
  }

  // nums: TASK_NUM_1..6 as texts, nullopt for NULL.
  std::string AddTask(TOptText project = std::nullopt, TOptText subject = "Subject", TOptText parent = std::nullopt,
                      std::array<TOptText, 6> nums = {"1"}) {
    const std::string id = UniqueId('T');
    tasks.insert(id);
    // The six number parts are bound one by one. The default array sets only the first to "1"; the
    // other five elements are value-initialized to nullopt and stored as NULL, so a plain
    // AddTask() makes a task numbered 1.
    Exec("insert into tasks (TASK_ID, PARENT_ID, TASK_NUM_1, TASK_NUM_2, TASK_NUM_3, TASK_NUM_4, TASK_NUM_5, "
         "TASK_NUM_6, PROJECT_ID, SUBJECT) values (:ID, :PA, :N1, :N2, :N3, :N4, :N5, :N6, :PR, :S)",
         {{"ID", id}, {"PA", parent}, {"N1", nums[0]}, {"N2", nums[1]}, {"N3", nums[2]}, {"N4", nums[3]},
          {"N5", nums[4]}, {"N6", nums[5]}, {"PR", project}, {"S", subject}});
    return id;
  }

  // The row is taken by value, so an id created here does not show in the caller's object; use the
  // returned one. PROJECT_ID is stored empty whatever project the task has, which is what the
  // full-row comparison in the save test expects.
  std::string AddItem(const std::string& task, TItemRow row) {
    if (row.id.empty()) row.id = UniqueId('I');
    Exec("insert into task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID, APPLICATION, APP_VERSION, TASK_DATE, "
         "STATUS_DATE, REPORTED_BY, ASSIGNED_TO, STATUS, FIXED_VERSION, FORM_SECTION, ISSUE, NOTES) values "
         "(:ID, :T, :NUM, '', :AP, :V, :TD, :SD, :RB, :AT, :ST, :FV, :FS, :IS, :NO)",
         {{"ID", row.id}, {"T", task}, {"NUM", std::to_string(row.itemNum)}, {"AP", row.application},
          {"V", row.version}, {"TD", row.taskDate}, {"SD", row.statusDate}, {"RB", row.reportedBy},
          {"AT", row.assignedTo}, {"ST", row.status}, {"FV", row.fixedVersion}, {"FS", row.formSection},
          {"IS", row.issue}, {"NO", row.notes}});
    return row.id;
  }

  // The type is stored exactly as given, with its letter case and blanks, because the sorting of
  // people into lists is tested with such variants.
  void AddPerson(const std::string& task, const std::string& type, const std::string& name) {
    Exec("insert into task_item_user (TASK_ITEM_USER_ID, TASK_ID, USER_TYPE, NAME) values (:ID, :T, :U, :N)",
         {{"ID", UniqueId('U') + UniqueId('U')}, {"T", task}, {"U", type}, {"N", name}});
  }

  // Column values of one row read on a new connection, so only committed data is seen.
  std::map<std::string, TOptText> ReadRow(const std::string& itemId) {
    TDbConnection fresh;
    kwtest::ConnectTestDatabase(fresh);
    TDbQuery q(fresh, "select * from task_items where TASK_ITEM_ID = :ID");
    q.ParamByName("ID").AsString(itemId);
    q.Open();
    std::map<std::string, TOptText> row;
    // An empty map means that there is no such row. The test of saving an unknown row uses this to
    // show that nothing was inserted.
    if (q.IsEmpty()) return row;
    for (std::size_t i = 0; i < q.FieldCount(); ++i) {
      const TDbField& f = q.Fields(i);
      // NULL stays nullopt and is thereby kept apart from an empty text. With "select *" each
      // column of the table lands in the map, so a test that compares the whole map also notices a
      // column it does not know.
      row[f.Name()] = f.IsNull() ? TOptText() : TOptText(f.AsString());
    }
    return row;
  }

  // count(*) returns one row even when nothing matches, so the field can be read without asking
  // IsEmpty first.
  std::int64_t CountItems(const std::string& task) {
    TDbQuery q(db, "select count(*) as N from task_items where TASK_ID = :T");
    q.ParamByName("T").AsString(task);
    q.Open();
    return q.FieldByName("N").AsLargeInt();
  }

  // The blank row is compared with the database's date and not with this process's, as the two
  // clocks or zones may stand on different days.
  std::string DbDate() {
    TDbQuery q(db, "select curdate() as D");
    q.Open();
    return q.FieldByName("D").AsString();
  }

  // Chooses the port, writes both settings files and only then starts the process. The api and the
  // auth service share the port and differ in the path: "/kw/test" gives "/kw/test/api" and
  // "/kw/test/auth". The settings argument adds to the ini text, and server replaces the database
  // server named there.
  void StartHost(const std::string& settings = "", const std::string& server = "", const std::string& path = "/kw/test") {
    basePath = path + "/api";
    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host.WriteIni(kwtest::TestIniText(db, settings, server));
    host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + path + "\", \"jwtTokenSecret\": \"" +
                   kSecret + "\"}");
    host.Start();
    // Tests send requests as soon as this returns, so the start has to be waited for. The output
    // of the process goes into the failure message, because it usually tells why the line did not
    // come.
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("ApiServer started at: "))) << host.Stdout() << host.Stderr();
    authPath = path + "/auth";
  }

  // A token from the real Login for a fresh user and link.
  std::string LoginToken() {
    const std::string user = users.AddWithLink();
    THttpTestClient client(port);
    const auto r = client.Request("POST", authPath + "/AuthService/Login", {{"Content-Type", "application/json"}},
                                  R"({"userId":")" + user + R"(","taskId":"T1","urlCode":"code"})");
    // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
    // returns one, so this is an EXPECT. After a failed login the parse or the lookup below may
    // raise, which also ends the test.
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Str(json::parse(r.Body).at("value"));
  }

  // Logs in at first use and keeps the token for the rest of the test. The member has no lock, so
  // a test that posts from several threads must call this once beforehand. The same goes for a
  // test that compares exact log lines, where a late login would add its own, or one that takes
  // the database away.
  const std::string& Token() {
    if (token.empty()) token = LoginToken();
    return token;
  }

  // Opens a client of its own for each call, so it can run on several threads once the token is
  // there. Extra headers are added to the standard ones and do not replace them: a test with its
  // own Authorization header passes withToken as false, or two would be sent.
  THttpTestResponse Post(const std::string& operation, const std::string& body, const THttpTestHeaders& extra = {},
                         bool withToken = true) {
    THttpTestClient client(port);
    THttpTestHeaders headers = {{"Content-Type", "application/json"}};
    if (withToken) headers.emplace_back("Authorization", "Bearer " + Token());
    headers.insert(headers.end(), extra.begin(), extra.end());
    return client.Request("POST", basePath + "/ApiService/" + operation, headers, body);
  }

  json::object GetTaskItems(const std::string& taskId) {
    const auto r = Post("GetTaskItems", json::serialize(json::object{{"taskId", taskId}}));
    EXPECT_EQ(r.Status, 200) << r.Body;
    // Returns an empty object after a failed call, since the body then is not the expected answer.
    // The caller's at() raises on it, or the caller asks contains first.
    if (r.Status != 200) return {};
    return json::parse(r.Body).as_object();
  }

  THttpTestResponse Save(const json::object& row) { return Post("SaveTaskRow", json::serialize(row)); }

  TDbConnection db;
  std::set<std::string> tasks, projects;
  // Built from db, and members are initialized in the order of their declaration, so db has to
  // stay above this line.
  kwtest::TTestUsers users{db};
  kwtest::THostProcess host;
  std::uint16_t port = 0;
  std::string basePath, authPath, token;
};

// A full row as the client sends it.
json::object SaveBody(const std::string& itemId) {
  // The taskId and taskNum values differ from those of the stored row on purpose: a save must
  // leave TASK_ID and ITEM_NUM as they are. The issue text holds quotes, a comment sign and a
  // semicolon, which arrive unchanged only if the text is bound as data and not pasted into the
  // SQL, and the notes hold a character outside ASCII.
  return {{"taskItemId", itemId}, {"taskId", "ignored"},    {"taskNum", 99},       {"application", "App2"},
          {"version", "2.0"},     {"taskDate", "2024-04-01"}, {"reportedBy", "Cy"},  {"assignedTo", "Di"},
          {"status", "Fixed"},    {"statusDate", "2024-04-02"}, {"fixedVersion", "2.1"}, {"formSection", "Sec"},
          {"issue", "It's \"quoted\" -- ; drop"}, {"notes", "Zoë"}};
}

}  // namespace

TEST_F(ApiServer, ItemsComeInRowOrderWithBothKindsOfNullDate) {
  const std::string project = AddProject("Web Portal");
  const std::string task = AddTask(project, "Login fails", std::nullopt, {"12", "3"});
  // Inserted out of order; the answer follows ITEM_NUM.
  TItemRow third{.id = "", .itemNum = 3};
  // The two dates treat NULL differently in the answer. A missing task date comes back as the text
  // of day zero, 1899-12-30, while a missing status date, tested with the second row, comes back
  // as JSON null.
  third.taskDate.reset();
  const std::string id3 = AddItem(task, third);
  const std::string id1 = AddItem(task, {.id = "", .itemNum = 1});
  TItemRow second{.id = "", .itemNum = 2};
  second.statusDate.reset();
  const std::string id2 = AddItem(task, second);
  // A child task's rows are not the parent's.
  const std::string child = AddTask(project, "Child", task, {"12", "3", "1"});
  AddItem(child, {.id = "", .itemNum = 1});
  StartHost();

  const json::object body = GetTaskItems(task);
  // The comparison covers names and order, so a member added, dropped or moved in the answer fails
  // here.
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"$id", "count", "task", "items", "reportedByOptions",
                                                  "assignedToOptions"}));
  EXPECT_EQ(body.at("count"), 3);
  const auto& items = body.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(Str(i.at("taskItemId")));
  EXPECT_EQ(ids, (std::vector<std::string>{id1, id2, id3}));

  const auto& first = items[0].as_object();
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"$id", "taskItemId", "taskId", "itemNum", "application", "version",
                                                   "taskDate", "reportedBy", "assignedTo", "status", "statusDate",
                                                   "fixedVersion", "formSection", "issue", "notes"}));
  EXPECT_EQ(Str(first.at("taskId")), task);
  EXPECT_EQ(first.at("itemNum"), 1);
  EXPECT_EQ(Str(first.at("taskDate")), "2024-03-05");
  // This has to be an ASSERT: to_number raises on a value that is no number, and the message here
  // says more than the exception would.
  ASSERT_TRUE(first.at("statusDate").is_number());
  // The status date is a count of days from 1899-12-30. The first of January has number 45292, and
  // 6 March comes 65 days later in a leap year, which makes 45357.
  EXPECT_NEAR(first.at("statusDate").to_number<double>(), 45357.0, 1e-9);  // 2024-03-06
  EXPECT_EQ(Str(first.at("issue")), "Issue");
  EXPECT_TRUE(items[1].at("statusDate").is_null());
  EXPECT_EQ(Str(items[1].at("taskDate")), "2024-03-05");
  EXPECT_EQ(Str(items[2].at("taskDate")), "1899-12-30");

  const auto& header = body.at("task").as_object();
  EXPECT_EQ(Str(header.at("taskId")), task);
  EXPECT_EQ(Str(header.at("parentId")), "");
  EXPECT_EQ(Str(header.at("title")), "Task - 12.3 | Web Portal | Login fails");

  const json::object childBody = GetTaskItems(child);
  EXPECT_EQ(childBody.at("count"), 1);
  EXPECT_EQ(Str(childBody.at("task").at("parentId")), task);
}

// The task number joins the parts that are not NULL with points. A zero counts as a part, so 4, 0,
// three NULLs and 1 give "4.0.1", while 7, NULL, 2 gives "7.2". The title then joins number,
// project name and subject, leaving out an empty piece together with its separator: without
// project and subject, number 5 gives just "Task - 5". A subject of blanks is left out of the
// title but is returned untrimmed in its own member.
TEST_F(ApiServer, HeaderNumbersAndTitles) {
  const std::string portal = AddProject("Web Portal");
  struct TCase {
    const char* name;
    TOptText project;
    TOptText subject;
    std::array<TOptText, 6> nums;
    std::string taskNumber, projectName, title;
  };
  const TOptText null;
  const std::vector<TCase> cases = {
      {"two parts", portal, "Login fails", {"12", "3", null, null, null, null}, "12.3", "Web Portal",
       "Task - 12.3 | Web Portal | Login fails"},
      {"gap", portal, "Login fails", {"7", null, "2", null, null, null}, "7.2", "Web Portal",
       "Task - 7.2 | Web Portal | Login fails"},
      {"zero and last", portal, "Login fails", {"4", "0", null, null, null, "1"}, "4.0.1", "Web Portal",
       "Task - 4.0.1 | Web Portal | Login fails"},
      {"no number", portal, "Login fails", {null, null, null, null, null, null}, "", "Web Portal",
       "Task | Web Portal | Login fails"},
      {"negative part", portal, "S", {"-3", "10", null, null, null, null}, "-3.10", "Web Portal",
       "Task - -3.10 | Web Portal | S"},
      {"without project", null, "", {"5", null, null, null, null, null}, "5", "", "Task - 5"},
      {"project row missing", "NOPROJ", "Login fails", {"12", "3", null, null, null, null}, "12.3", "",
       "Task - 12.3 | Login fails"},
      {"blank subject kept untrimmed", null, "  ", {null, null, null, null, null, null}, "", "", "Task"},
      {"null subject", null, null, {"1", null, null, null, null, null}, "1", "", "Task - 1"},
  };
  // The tasks of all cases exist before the one host starts, and ids keeps the order of the cases,
  // so the same index serves both lists below.
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(AddTask(c.project, c.subject, std::nullopt, c.nums));
  StartHost();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const json::object body = GetTaskItems(ids[i]);
    // GetTaskItems gives an empty object after a failed call. Stopping here reports that plainly
    // before at() would raise.
    ASSERT_TRUE(body.contains("task"));
    const auto& header = body.at("task").as_object();
    EXPECT_EQ(Keys(header), (std::vector<std::string>{"$id", "taskId", "parentId", "taskNumber", "projectName",
                                                      "subject", "title"}));
    EXPECT_EQ(Str(header.at("taskNumber")), c.taskNumber);
    EXPECT_EQ(Str(header.at("projectName")), c.projectName);
    // A NULL subject is answered as an empty string, so both kinds of missing subject look the
    // same to the client.
    EXPECT_EQ(Str(header.at("subject")), c.subject.value_or(""));
    EXPECT_EQ(Str(header.at("title")), c.title);
  }
}

TEST_F(ApiServer, UnknownTaskGivesTheEmptyAnswer) {
  StartHost();
  // Taken before the request, so that waiting for a line looks only at what this call logs and not
  // at the output of the start.
  const std::size_t mark = host.LineCount();
  const auto r = Post("GetTaskItems", R"({"taskId":"NOSUCH"})");
  ASSERT_EQ(r.Status, 200);
  // Compared as raw text and not parsed, so that the layout counts too: CRLF line breaks, an
  // indent of four blanks, and empty lists written as [].
  EXPECT_EQ(r.Body,
            "{\r\n    \"$id\": 1,\r\n    \"count\": 0,\r\n    \"task\": null,\r\n    \"items\": [],\r\n"
            "    \"reportedByOptions\": [],\r\n    \"assignedToOptions\": []\r\n}");
  EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 2,
                                       kwtest::Equals("ApiService.GetTaskItems - no task header found for "
                                                      "TASK_ID=\"NOSUCH\"")));

  // A line break in the id cannot start a made-up log line.
  const std::size_t forged = host.LineCount();
  // In this raw string the \r\n are JSON escapes, which the server's parser turns into a real
  // carriage return and line feed. The log must write them back as the visible text \x0D\x0A,
  // which keeps the id on a single line.
  EXPECT_EQ(Post("GetTaskItems", R"({"taskId":"X\r\n[2026-01-01 00:00:00.000][1] Forged"})").Status, 200);
  ASSERT_TRUE(kwtest::WaitForLineSince(host, forged, 4,
                                       kwtest::Equals("ApiService.GetTaskItems - TASK_ID=\"X\\x0D\\x0A"
                                                      "[2026-01-01 00:00:00.000][1] Forged\"")));
  // Unescaped, the part of the id behind the line break would stand at the start of a line and
  // look like an entry with its own time and level. The wait above makes sure that the line is
  // there before this looks for it.
  for (const auto& [level, text] : kwtest::LinesSince(host, forged)) EXPECT_NE(text.rfind("[2026", 0), 0u) << text;
}

// The type is matched without regard to letter case but otherwise exactly. "Reported " with its
// trailing blank and "Watcher" therefore land in neither list, and neither does a person of
// another task.
TEST_F(ApiServer, PeopleAreSortedIntoTheirListsByType) {
  const std::string task = AddTask();
  AddItem(task, {});
  AddPerson(task, "Reported", "Zoë Quill");
  AddPerson(task, "reported", "Ann Lee");
  AddPerson(task, "REPORTED", "Mo Tan");
  AddPerson(task, "Assigned", "Bob Ray");
  AddPerson(task, "assigned", "Al Fox");
  AddPerson(task, "Reported ", "Trailing Blank");
  AddPerson(task, "Watcher", "Third Type");
  AddPerson(AddTask(), "Reported", "Other Task");
  StartHost();
  const json::object body = GetTaskItems(task);
  // Ordered by the database: type, then name, letter case ignored by its collation.
  EXPECT_EQ(Names(body.at("reportedByOptions")), (std::vector<std::string>{"Ann Lee", "Mo Tan", "Zoë Quill"}));
  EXPECT_EQ(Names(body.at("assignedToOptions")), (std::vector<std::string>{"Al Fox", "Bob Ray"}));
}

TEST_F(ApiServer, TaskWithoutRowsGetsOneBlankRowOnce) {
  const std::string project = AddProject("Blank");
  const std::string task = AddTask(project);
  const std::string noProject = AddTask();
  StartHost();
  // Logs in before the mark is taken. Otherwise the first GetTaskItems would do it, and the
  // login's lines could get into the exact list compared below.
  Token();
  const std::size_t mark = host.LineCount();
  // The server dates the row at some moment between the two readings. Accepting either date keeps
  // the test right when midnight falls between them.
  const std::string before = DbDate();
  const json::object first = GetTaskItems(task);
  const std::string after = DbDate();
  EXPECT_EQ(first.at("count"), 1);
  ASSERT_EQ(first.at("items").as_array().size(), 1u);
  const auto& blank = first.at("items").as_array()[0].as_object();
  // The blank row uses the task's id as its own item id, which is why ReadRow(task) finds it
  // further down.
  EXPECT_EQ(Str(blank.at("taskItemId")), task);
  EXPECT_EQ(Str(blank.at("taskId")), task);
  EXPECT_EQ(blank.at("itemNum"), 1);
  const std::string date = Str(blank.at("taskDate"));
  EXPECT_TRUE(date == before || date == after) << date;
  EXPECT_TRUE(blank.at("statusDate").is_number());
  for (const char* text : {"application", "version", "reportedBy", "assignedTo", "status", "fixedVersion",
                           "formSection", "issue", "notes"})
    EXPECT_EQ(Str(blank.at(text)), "") << text;
  const auto row = ReadRow(task);
  EXPECT_EQ(row.at("PROJECT_ID"), project);
  // Both dates of the blank row are the same day in the table, although the answer gives one as
  // text and the other as a number.
  EXPECT_EQ(row.at("STATUS_DATE"), row.at("TASK_DATE"));

  // The last line of the call may be written after its answer has arrived, so the list is
  // collected only when that line is there.
  ASSERT_TRUE(kwtest::WaitForLineSince(host, mark, 4, kwtest::Equals("ApiService.BeforeDestruction - freeing apiDB")));
  std::vector<std::string> callLines;
  // Levels below 4 are left out, and what remains has to match in content and order. A new line at
  // level 4 or above in this call has to be added to the expected list.
  for (const auto& [level, text] : kwtest::LinesSince(host, mark))
    if (level >= 4) callLines.push_back(std::to_string(level) + " " + text);
  EXPECT_EQ(callLines, (std::vector<std::string>{
                           "5 TApiDatabase.DataModuleCreate",
                           "4 ApiService.AfterConstruction - apiDB created",
                           "4 ApiService.GetTaskItems - TASK_ID=\"" + task + "\"",
                           "4 ApiService.GetTaskItems - no rows for TASK_ID=\"" + task + "\", ensuring blank row",
                           "4 ApiService.EnsureBlankWebTaskRow - TASK_ID=\"" + task + "\"",
                           "4 ApiService.GetTaskItems - returned 1 item(s)",
                           "4 ApiService.BeforeDestruction - freeing apiDB",
                       }));

  // The second read finds the row as an ordinary one.
  const std::size_t second = host.LineCount();
  const json::object again = GetTaskItems(task);
  // The whole array is compared, so the second read must give the same id, dates and texts as the
  // one that created the row.
  EXPECT_EQ(again.at("items"), first.at("items"));
  EXPECT_EQ(CountItems(task), 1);
  ASSERT_TRUE(kwtest::WaitForLineSince(host, second, 4, kwtest::Equals("ApiService.BeforeDestruction - freeing apiDB")));
  // The absence of the line proves something only because the wait above has seen the end of this
  // second call.
  for (const auto& [level, text] : kwtest::LinesSince(host, second))
    EXPECT_EQ(text.find("EnsureBlankWebTaskRow"), std::string::npos) << text;

  // A task without project gets the empty project id.
  EXPECT_EQ(GetTaskItems(noProject).at("count"), 1);
  EXPECT_EQ(ReadRow(noProject).at("PROJECT_ID"), "");
}

// Both threads ask for a task that has no rows, so both may find that the blank row is missing and
// try to insert it. The one that comes second must neither fail nor add another row, and both must
// answer with the same one.
TEST_F(ApiServer, TwoRacingFirstReadsLeaveOneBlankRow) {
  StartHost();
  // Fetches the token before the threads start, because both of them read the cached member
  // without a lock.
  Token();
  // A race does not show on each run, so it is tried five times, with a new task in each round
  // since the first read uses the task up.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string task = AddTask();
    std::atomic<int> ready{0};
    // Each thread writes only its own element, and the main thread reads them after join, so the
    // array needs no lock.
    std::array<json::object, 2> answers;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        // Each thread counts itself in and spins until both are there. Without this the first
        // request could be finished before the second thread has even started.
        ++ready;
        while (ready < 2) std::this_thread::yield();
        answers[static_cast<std::size_t>(i)] = GetTaskItems(task);
      });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) {
      EXPECT_EQ(a.at("count"), 1);
      EXPECT_EQ(Str(a.at("items").as_array().at(0).at("taskItemId")), task);
    }
    // The table is counted as well, since two answers with one item each do not prove that only
    // one row was stored.
    EXPECT_EQ(CountItems(task), 1);
  }
}

TEST_F(ApiServer, SaveTaskRowWritesEveryColumnAndIsSeenAtOnce) {
  const std::string task = AddTask();
  // The number 4 is neither the default 1 nor the 99 in the body, so a save that resets the number
  // and one that takes it from the client would both be noticed.
  const std::string item = AddItem(task, {.id = "", .itemNum = 4});
  StartHost();
  const std::size_t mark = host.LineCount();
  const auto r = Save(SaveBody(item));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "{\r\n    \"value\": true\r\n}");
  const auto row = ReadRow(item);
  const std::map<std::string, TOptText> expected = {
      {"TASK_ITEM_ID", item},      {"TASK_ID", task},        {"ITEM_NUM", "4"},          {"PROJECT_ID", ""},
      {"APPLICATION", "App2"},     {"APP_VERSION", "2.0"},   {"TASK_DATE", "2024-04-01"}, {"STATUS_DATE", "2024-04-02"},
      {"REPORTED_BY", "Cy"},       {"ASSIGNED_TO", "Di"},    {"STATUS", "Fixed"},        {"FIXED_VERSION", "2.1"},
      {"FORM_SECTION", "Sec"},     {"ISSUE", "It's \"quoted\" -- ; drop"},               {"NOTES", "Zoë"}};
  // The whole row is compared, which also shows that TASK_ID, ITEM_NUM and PROJECT_ID were left
  // alone.
  EXPECT_EQ(row, expected);
  EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 4, kwtest::Equals("ApiService.SaveTaskRow - TASK_ITEM_ID=\"" + item + "\"")));
  EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 4, kwtest::Equals("ApiService.SaveTaskRow - OK")));

  // The next read shows the saved row.
  const auto saved = GetTaskItems(task).at("items").as_array().at(0);
  EXPECT_EQ(Str(saved.at("status")), "Fixed");
  EXPECT_EQ(Str(saved.at("taskDate")), "2024-04-01");
}

TEST_F(ApiServer, SaveTaskRowDates) {
  StartHost();
  // Each case edits a valid body and names the dates the table must hold afterwards. For a refused
  // save those are the 5 and 6 March that AddItem stored, and for an accepted one a date left
  // alone is the 2 April set in the loop.
  struct TCase {
    const char* name;
    std::function<void(json::object&)> edit;
    int status;
    std::string taskDate, statusDate;  // "" for NULL, "today" for the local date
    std::string message;               // of the 500
  };
  // A blank or absent task date is stored as NULL, but a blank or absent status date becomes
  // today. Day 065 of a leap year is 31 + 29 + 5, so 5 March, and the third day of week 10 is 6
  // March. The time 10:15 at +01:00 is 09:15 UTC, which is still 5 March in zones from UTC-9 to
  // UTC+14. With the offset -23:00, 23:00 on the last day of the year becomes 22:00 UTC on the
  // next day and so leaves the range.
  const std::vector<TCase> cases = {
      {"blank dates", [](json::object& b) { b["taskDate"] = ""; b["statusDate"] = "  "; }, 200, "", "today", ""},
      {"members left out", [](json::object& b) { b.erase("taskDate"); b.erase("statusDate"); b.erase("taskId"); b.erase("taskNum"); },
       200, "", "today", ""},
      {"date and time with offset", [](json::object& b) { b["taskDate"] = "20240305T101500,5+01:00"; }, 200,
       "2024-03-05", "2024-04-02", ""},
      {"ordinal and week dates", [](json::object& b) { b["taskDate"] = "2024-065"; b["statusDate"] = "2024-W10-3"; }, 200,
       "2024-03-05", "2024-03-06", ""},
      {"day/month/year", [](json::object& b) { b["taskDate"] = "05/03/2024"; }, 500, "2024-03-05", "2024-03-06",
       "Invalid date string: 05/03/2024"},
      {"leading blank", [](json::object& b) { b["taskDate"] = " 2024-03-05"; }, 500, "2024-03-05", "2024-03-06",
       "Invalid date string:  2024-03-05"},
      {"bad status date", [](json::object& b) { b["statusDate"] = "2024-02-30"; }, 500, "2024-03-05", "2024-03-06",
       "Invalid date string: 2024-02-30"},
      {"bad time", [](json::object& b) { b["taskDate"] = "2024-03-05T25:00"; }, 500, "2024-03-05", "2024-03-06",
       "Invalid time string: 2024-03-05T25:00"},
      {"bad offset", [](json::object& b) { b["statusDate"] = "2024-03-05T10:00+1"; }, 500, "2024-03-05", "2024-03-06",
       "Invalid time Offset string: 2024-03-05T10:00+1"},
      // Out of range once in local time, whatever the server's zone: nothing is stored as zero.
      {"task date in the year 10000", [](json::object& b) { b["taskDate"] = "9999-12-31T23:00-23:00"; }, 500,
       "2024-03-05", "2024-03-06", "Date out of range (0100-01-01 to 9999-12-31): 9999-12-31T23:00-23:00"},
      {"status date in the year 0", [](json::object& b) { b["statusDate"] = "0000-01-01"; }, 500, "2024-03-05",
       "2024-03-06", "Date out of range (0100-01-01 to 9999-12-31): 0000-01-01"},
      {"status date before the year 100 through its offset",
       [](json::object& b) { b["statusDate"] = "0001-01-01T00:00+01:00"; }, 500, "2024-03-05", "2024-03-06",
       "Date out of range (0100-01-01 to 9999-12-31): 0001-01-01T00:00+01:00"},
      {"first and last days", [](json::object& b) { b["taskDate"] = "0100-01-01"; b["statusDate"] = "9999-12-31"; },
       200, "0100-01-01", "9999-12-31", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own task and row, so what an earlier case saved cannot make a later one
    // pass.
    const std::string item = AddItem(AddTask(), {});
    json::object body = SaveBody(item);
    body["taskDate"] = "2024-04-01";
    body["statusDate"] = "2024-04-02";
    c.edit(body);
    const std::size_t mark = host.LineCount();
    // The host fills in "today" at some moment between these two readings, and the check accepts
    // the date of either, in case midnight passes in between.
    const std::time_t before = std::time(nullptr);
    const auto r = Save(body);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.Status, c.status) << r.Body;
    const auto row = ReadRow(item);
    if (c.status == 500) {
      const auto error = json::parse(r.Body).at("error");
      EXPECT_EQ(Str(error.at("message")), c.message);
      EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 2, kwtest::Equals("ApiService.SaveTaskRow - ERROR: " + c.message)));
      // The body carries "App2", so finding the old "App" shows that one bad date holds back the
      // other columns too and not just the date itself.
      EXPECT_EQ(row.at("APPLICATION"), "App") << "nothing was written";
    }
    // The table of cases writes NULL as "", so a NULL column is turned into that before comparing.
    EXPECT_EQ(row.at("TASK_DATE").value_or(""), c.taskDate);
    if (c.statusDate == "today") {
      const std::string date = row.at("STATUS_DATE").value_or("");
      EXPECT_TRUE(date == LocalDateText(before) || date == LocalDateText(after)) << date;
    } else {
      EXPECT_EQ(row.at("STATUS_DATE").value_or(""), c.statusDate);
    }
  }
}

// An update that meets no row counts as success for the client and does not turn into an insert.
TEST_F(ApiServer, SaveOfAnUnknownRowAnswersTrue) {
  StartHost();
  const auto r = Save(SaveBody("NOROW01"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\r\n    \"value\": true\r\n}");
  EXPECT_TRUE(ReadRow("NOROW01").empty());
}

// A date without zone is the date the user typed, wherever the server is; Z and offsets are
// still converted to the server's local time.
class ApiServerTimeZone : public ApiServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(ApiServerTimeZone, DateWithoutZoneIsStoredAsTyped) {
  const std::string zone = GetParam();
  // Set before StartHost, because the variable reaches the host only through the environment it is
  // started with.
  host.SetEnv("TZ", zone);
  StartHost();
  // In this POSIX form the number is what has to be added to local time to get UTC. "KWW5" is five
  // hours behind UTC and "KWE-9" nine hours ahead, so the minus sign marks the eastern zone.
  const bool west = zone.find('-') == std::string::npos;  // POSIX: a positive offset is west of UTC
  struct TCase {
    std::string text, stored;
  };
  // Forms without a zone keep their day in both zones. 02:00Z is 21:00 of the day before in the
  // west and 11:00 in the east; 20:00Z is 15:00 in the west and 05:00 of the next day in the east.
  // 12:00+12:00 is midnight UTC, so 19:00 of the day before in the west and 09:00 in the east.
  const std::vector<TCase> cases = {
      {"2024-03-05", "2024-03-05"},
      {"2024-03-05T00:30", "2024-03-05"},
      {"2024-03-05T23:30:00", "2024-03-05"},
      {"2024-03-05T02:00Z", west ? "2024-03-04" : "2024-03-05"},
      {"2024-03-05T20:00Z", west ? "2024-03-05" : "2024-03-06"},
      {"2024-03-05T12:00+12:00", west ? "2024-03-04" : "2024-03-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string item = AddItem(AddTask(), {});
    json::object body = SaveBody(item);
    body["taskDate"] = c.text;
    body["statusDate"] = c.text;
    ASSERT_EQ(Save(body).Status, 200);
    const auto row = ReadRow(item);
    // Comparing the optional itself with the text makes a NULL fail too, without reading a value
    // that is not there.
    EXPECT_EQ(row.at("TASK_DATE"), c.stored);
    EXPECT_EQ(row.at("STATUS_DATE"), c.stored);
  }
}

// GoogleTest allows no minus sign in a test name, so the parameter cannot be the name itself. The
// fourth character tells the two apart: "KWE-9" has the minus there, "KWW5" a digit.
INSTANTIATE_TEST_SUITE_P(Zones, ApiServerTimeZone, ::testing::Values("KWW5", "KWE-9"),
                         [](const auto& info) { return std::string(info.param[3] == '-' ? "East" : "West"); });

TEST_F(ApiServer, TestApiAnswersItsFourMembers) {
  // Fixes the locale of the host, and with it the format of serverTime; under the machine's own
  // locale the pattern below might not match.
  host.SetEnv("LC_ALL", "C");
  StartHost("webClientVersion=1.6.2");
  const std::size_t mark = host.LineCount();
  const auto r = Post("TestApi", R"({"messageText":"hello"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  const auto body = json::parse(r.Body).as_object();
  // This answer has no "$id" member, unlike that of GetTaskItems.
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"messageEcho", "serverTime", "requiredWebClientVersion", "note"}));
  EXPECT_EQ(Str(body.at("messageEcho")), "hello");
  // The C locale's short date and long time.
  EXPECT_TRUE(std::regex_match(Str(body.at("serverTime")), std::regex(R"(\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)?)")))
      << Str(body.at("serverTime"));
  EXPECT_EQ(Str(body.at("requiredWebClientVersion")), "1.6.2");
  EXPECT_EQ(Str(body.at("note")), "If this endpoint is reachable, JWT auth passed. Version enforcement on every API "
                                  "call is a separate step (middleware).");
  EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 3, kwtest::Equals("IApiService.TestApi called")));

  // The settings file is read on every call.
  host.WriteIni(kwtest::TestIniText(db));
  // The settings were just rewritten without the version, and the same process has to answer with
  // an empty one. A value kept from the start would still be 1.6.2.
  const auto again = json::parse(Post("TestApi", R"({"messageText":""})").Body);
  EXPECT_EQ(Str(again.at("requiredWebClientVersion")), "");
}

TEST_F(ApiServer, TokenRules) {
  StartHost();
  const std::string valid = Token();
  const std::int64_t now = std::time(nullptr);
  const std::vector<std::pair<std::string, std::string>> claims = {{"user_id", "U1"}};
  // Signed with the right key but issued two days ago (86400 seconds make a day), so its age is
  // the only reason to refuse it. This works as long as a login token lives for less than two
  // days.
  const std::string expired = Jws::BuildLoginToken(claims, now - 2 * 86400, kSecret);
  // The opposite case: issued now but signed with another key, so only the signature can be the
  // reason.
  const std::string wrongKey = Jws::BuildLoginToken(claims, now, "another_secret_0123456789_abcdefghij");

  struct TCase {
    const char* name;
    THttpTestHeaders headers;
    int status;
    std::string bodyStart;  // of a 401
    bool forbidLine;
  };
  const std::vector<TCase> cases = {
      {"valid token", {{"Authorization", "Bearer " + valid}}, 200, "", false},
      {"scheme in lower case", {{"Authorization", "bearer " + valid}}, 200, "", false},
      {"no token", {}, 401, "Unauthorized", true},
      {"other scheme", {{"Authorization", "Basic dXNlcjpwdw=="}}, 401, "Unauthorized", true},
      {"bearer without token", {{"Authorization", "Bearer "}}, 401, "Unauthorized", true},
      {"expired", {{"Authorization", "Bearer " + expired}}, 401, "JWT (claims: ", false},
      {"wrongly signed", {{"Authorization", "Bearer " + wrongKey}}, 401, "JWS signature is invalid: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = host.LineCount();
    // Sent without the fixture's token, so the case's own header, or none, is what the server
    // sees.
    const auto r = Post("TestApi", R"({"messageText":"x"})", c.headers, false);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (c.status == 401) {
      // Only the start is compared, because the messages for an expired or wrongly signed token go
      // on with further details. The plain "Unauthorized" is checked in full below.
      EXPECT_EQ(r.Body.substr(0, c.bodyStart.size()), c.bodyStart);
      if (c.bodyStart == "Unauthorized") {
        EXPECT_EQ(r.Body, "Unauthorized");
      }
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
    }
    // The next call's entry line marks the end of this one's lines.
    Post("TestApi", R"({"messageText":"end"})");
    ASSERT_TRUE(kwtest::WaitForLineSince(host, mark, 3, kwtest::Equals("IApiService.TestApi called")));
    int forbidLines = 0;
    for (const auto& [level, text] : kwtest::LinesSince(host, mark))
      if (level == 1 && text == kForbidLine) ++forbidLines;
    // A request without a usable bearer token is refused by the rule that logs this line. An
    // expired or wrongly signed token is refused with its own message and must not log it.
    EXPECT_EQ(forbidLines, c.forbidLine ? 1 : 0);
  }
}

TEST_F(ApiServer, PreflightsAndDocumentationNeedNoToken) {
  StartHost();
  THttpTestClient client(port);
  const std::size_t mark = host.LineCount();
  const auto preflight = client.Request("OPTIONS", basePath + "/ApiService/GetTaskItems",
                                        {{"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(preflight.Status, 200);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "POST");
  // The answer repeats the headers that the preflight asked for.
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "authorization,content-type");
  // Passed by the forbid rule, so the service layer answers it: no operation takes this method.
  const auto lower = client.Request("options", basePath + "/ApiService/GetTaskItems");
  // Method names are case-sensitive in HTTP, so "options" is not a preflight. The status is 405
  // and not 401, which shows that the request got past the token rule.
  EXPECT_EQ(lower.Status, 405);

  const auto doc = client.Request("GET", basePath + "/openapi/swagger.json");
  ASSERT_EQ(doc.Status, 200);
  const auto docBody = json::parse(doc.Body).as_object();
  std::set<std::string> paths;
  for (const auto& p : docBody.at("paths").as_object()) paths.insert(std::string(p.key()));
  // The set is exact, so a new operation has to be added here. The order of the paths in the
  // document does not matter.
  EXPECT_EQ(paths, (std::set<std::string>{"/ApiService/GetTaskItems", "/ApiService/SaveTaskRow", "/ApiService/TestApi"}));
  EXPECT_TRUE(docBody.at("securityDefinitions").as_object().contains("jwt"));
  const auto page = client.Request("GET", basePath + "/swaggerui");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_EQ(client.Request("GET", basePath + "/swaggerui/swagger-ui.css").Status, 200);
  // The auth server's operations are not here.
  EXPECT_EQ(client.Request("POST", basePath + "/AuthService/Login", {}, "{}").Status, 401);

  // A documentation name elsewhere in the path opens nothing.
  for (const std::string& path : {basePath + "/ApiService/TestApi/swaggerui", basePath + "/ApiService/TestApi%2Fswaggerui",
                                 basePath + "/ApiService/TestApi?x=/swaggerui"}) {
    SCOPED_TRACE(path);
    const auto r = client.Request("POST", path, {{"Content-Type", "application/json"}}, R"({"messageText":"x"})");
    EXPECT_NE(r.Status, 200) << r.Body;
  }
  Post("TestApi", R"({"messageText":"end"})");
  ASSERT_TRUE(kwtest::WaitForLineSince(host, mark, 3, kwtest::Equals("IApiService.TestApi called")));
  int forbidLines = 0;
  for (const auto& [level, text] : kwtest::LinesSince(host, mark))
    if (text == kForbidLine) ++forbidLines;
  // The Login path under the api gives one line and the three lookalikes one each. The preflight,
  // the lower-case options and the documents give none, nor does the last call, which carries a
  // token.
  EXPECT_EQ(forbidLines, 4) << "the auth path and the three lookalikes";
}

// What a path names is found once, by one decoder and one match: segments percent-decoded,
// empty ones dropped, names compared without regard to letter case, dot segments and an escaped
// slash taken as they are. The token check's opening for the documentation asks that match, so
// a path is open without a token exactly when it names a document.
TEST_F(ApiServer, APathNeedsNoTokenExactlyWhenItNamesADocument) {
  StartHost();
  struct TCase {
    std::string path;  // below the api's base path
    int status;
  };
  // The escapes %73 and %55 are "s" and "U", so that path reads "swaggerUI" and matches. An
  // escaped slash does not separate: "openapi%2Fswagger.json" stays one segment and names nothing.
  // Dot segments are not resolved, so "/x/../swaggerui" has three segments and stays closed. What
  // names no document is answered with 401 and not 404, so without a token the two cannot be told
  // apart.
  const TCase cases[] = {
      {"/swaggerui", 200},
      {"/SwaggerUI", 200},
      {"/swaggerui/", 200},
      {"//swaggerui//", 200},
      {"/%73wagger%55I", 200},
      {"/openapi/swagger.json", 200},
      {"/OpenAPI/Swagger.JSON", 200},
      {"/openapi//swagger.json/", 200},
      {"/swaggerui/swagger-ui.css", 200},
      // Asset names are file names: exact.
      {"/swaggerui/SWAGGER-UI.CSS", 401},
      {"/swaggerui/nothing.js", 401},
      {"/swaggerui/swagger-ui.css/x", 401},
      {"/openapi%2Fswagger.json", 401},
      {"/./swaggerui", 401},
      {"/x/../swaggerui", 401},
      {"/swaggerui%", 401},
      {"/ApiService/TestApi", 401},
      {"/apiservice/testapi", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    THttpTestClient client(port);
    const auto r = client.Request("GET", basePath + c.path);
    EXPECT_EQ(r.Status, c.status) << r.Body;
  }
  // The base path compares the same way, on the listener.
  THttpTestClient client(port);
  // Decoded, with the empty segment dropped and letter case ignored, this is
  // /kw/test/api/swaggerui.
  EXPECT_EQ(client.Request("GET", "/KW//Test/%41pi/swaggerui").Status, 200);
  // With a token, a lookalike is the service layer's unknown path, in its decoded form.
  const auto unknown = client.Request("GET", basePath + "/swaggerui/%41|x", {{"Authorization", "Bearer " + Token()}});
  EXPECT_EQ(unknown.Status, 404);
  // The path appears decoded, with %41 as "A". The backslashes are part of the text searched for,
  // as the quotes stand inside a JSON string.
  EXPECT_NE(unknown.Body.find(R"(Unknown path \"swaggerui/A|x\")"), std::string::npos) << unknown.Body;
}

// The longest row a client can honestly send, every text column full and each character one
// outside the BMP, escaped: it fits the operation's limit, and every character is stored.
TEST_F(ApiServer, TheLargestHonestRowIsTakenAndSavedWhole) {
  const std::string task = AddTask();
  const std::string item = AddItem(task, {});
  StartHost();
  const auto full = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "\xF0\x9F\x98\x80";  // U+1F600
    return text;
  };
  // Widths are in characters and not in bytes. They add up to 2810, and at twelve bytes for each
  // escaped character the texts alone take 33720 bytes of the request.
  const std::map<std::string, std::size_t> widths = {
      {"application", 255}, {"version", 50},      {"reportedBy", 50}, {"assignedTo", 50},
      {"status", 100},      {"fixedVersion", 50}, {"formSection", 255}, {"issue", 1000}, {"notes", 1000}};
  // The other members are long as well: the lowest 32-bit integer takes eleven characters with its
  // sign, and both dates carry milliseconds and an offset.
  std::string body = R"({"taskItemId":")" + item + R"(","taskId":")" + task +
                     R"(","taskNum":-2147483648,"taskDate":"2024-03-05T12:00:00.000+01:00",)"
                     R"("statusDate":"2024-03-06T12:00:00.000+01:00")";
  for (const auto& [name, width] : widths) {
    body += ",\"" + name + "\":\"";
    for (std::size_t i = 0; i < width; ++i) body += "\\uD83D\\uDE00";
    body += "\"";
  }
  body += "}";
  // Checks the test and not the server: if a width above is reduced, the body is no longer near
  // the limit and the test would pass without proving much.
  ASSERT_GT(body.size(), 34000u) << "not the longest row";
  const auto r = Post("SaveTaskRow", body);
  ASSERT_EQ(r.Status, 200) << r.Body;
  const auto row = ReadRow(item);
  for (const auto& [column, width] :
       std::map<std::string, std::size_t>{{"APPLICATION", 255}, {"STATUS", 100}, {"ISSUE", 1000}, {"NOTES", 1000}}) {
    // Must stop the test on NULL, because the next line dereferences the optional.
    ASSERT_TRUE(row.at(column)) << column;
    EXPECT_EQ(*row.at(column), full(width)) << column;
  }
}

TEST_F(ApiServer, ABaseUrlNamedLikeTheDocumentationOpensNoOperation) {
  // The base path itself now contains the names of both documents. The token rule must look only
  // at what follows the base path, or every operation under it would be open.
  StartHost("", "", "/swaggerui/openapi/swagger.json");
  THttpTestClient client(port);
  const auto r = client.Request("POST", basePath + "/ApiService/TestApi", {{"Content-Type", "application/json"}},
                                R"({"messageText":"x"})");
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, "Unauthorized");
  // The counterpart: the real documentation below this odd base path still opens without a token.
  EXPECT_EQ(client.Request("GET", basePath + "/swaggerui").Status, 200);
}

TEST_F(ApiServer, DatabaseDownFailsReadsButNotTheTestCall) {
  // Log in while the database is reachable, then point the settings at a dead port.
  StartHost();
  Token();
  // The running host takes up the new address without a restart. The port was free a moment ago,
  // so nothing is expected to listen there and connecting fails.
  host.WriteIni(kwtest::TestIniText(db, "", "127.0.0.1:" + std::to_string(kwtest::FreeTcpPort())));
  const std::size_t mark = host.LineCount();
  const auto r = Post("GetTaskItems", R"({"taskId":"T1"})");
  EXPECT_EQ(r.Status, 500);
  EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 2,
                                       kwtest::StartsWith("--TApiDatabase.DataModuleCreate -Error connecting to database: ")));
  EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 2, kwtest::StartsWith("ApiService.GetTaskItems - ERROR: ")));
  const auto save = Save(SaveBody("ANY"));
  EXPECT_EQ(save.Status, 500);
  EXPECT_TRUE(kwtest::WaitForLineSince(host, mark, 2, kwtest::StartsWith("ApiService.SaveTaskRow - ERROR: ")));
  // TestApi answers although the database cannot be reached, and the token is accepted as well, so
  // checking it needs no database either.
  EXPECT_EQ(Post("TestApi", R"({"messageText":"x"})").Status, 200);
}

// Uses no fixture, as the process must stop before it serves anything and no database is needed.
TEST(ApiServerStart, EmptySecretFailsTheStartAfterTheModelLine) {
  kwtest::THostProcess host;
  host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(kwtest::FreeTcpPort()) +
                 "/kw\", \"jwtTokenSecret\": \"\"}");
  host.Start();
  // The process has to end by itself with status 1. Its output is complete after that, so the
  // checks for lines that must be absent can be relied on.
  EXPECT_EQ(host.WaitForExit(), 1) << host.Stdout();
  const auto lines = host.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "API ServiceServer.ModelName=Api"), lines.end()) << host.Stdout();
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Api server module listening"), std::string::npos) << line;
    // With position 0, rfind looks only at the start of the line. It gives npos and not 0 for a
    // line without the prefix, so only a line that begins with "Exe=" fails.
    EXPECT_NE(line.rfind("Exe=", 0), 0u) << line;
  }
  // The reason goes to the error output and has to mention the secret, so that whoever starts the
  // server can see which setting is empty.
  EXPECT_NE(host.Stderr().find("secret"), std::string::npos) << host.Stderr();
}
