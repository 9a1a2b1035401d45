// Calls of the three operations a user makes against the real binary, and the database rows
// they need, for tests that drive the binary under faults.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "db/Common.Database.Connection.h"

namespace kwtest {

namespace json = boost::json;

// StartHostAt pastes this between JSON quotes without escaping, so it must hold no quote,
// backslash or control character.
inline const std::string kFaultSecret = "fault_test_secret_0123456789_abcdefgh";

// The values go in as they are, one per line, so a line break inside one would start a new
// setting. The log level is 2 here, against 5 in TestIniText.
inline std::string IniFor(const std::string& server, const std::string& database, const std::string& user,
                   const std::string& password) {
  return "[Settings]\nmemoLogLevel=2\n[Database]\nServer=" + server + "\nDatabase=" + database +
         "\nUsername=" + user + "\nPassword=" + password + "\n";
}

// The rows one load needs: an active user with a login link, and a task with one row.
struct TLoadRows {
  // The ids are drawn once, when the object is built: Insert, the calls and Delete must share one
  // object (or a copy) to mean the same rows.
  std::string user = UniqueId('U'), task = UniqueId('T'), item = UniqueId('I');
  std::string code = "link-code-" + UniqueId('C');

  // The statements run one by one with no transaction opened here. Delete finds rows by the ids
  // alone, so it also clears up after an Insert that stopped halfway.
  void Insert(TDbConnection& db) const {
    Exec(db, "insert into users (USER_ID, USER_NAME, NAME, STATUS) values (:ID, 'fault', 'Fault User', 'ACTIVE')",
         {{"ID", user}});
    Exec(db, "insert into web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP) "
             "values (:U, :T, :C, NOW() - INTERVAL 1 SECOND, 3600)",
         {{"U", user}, {"T", task}, {"C", code}});
    Exec(db, "insert into tasks (TASK_ID, TASK_NUM_1, SUBJECT) values (:T, 1, 'Fault')", {{"T", task}});
    Exec(db, "insert into task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID) values (:I, :T, 1, '')",
         {{"I", item}, {"T", task}});
  }
  // Goes from dependent rows to the rows they name, the reverse of Insert. Items are matched by
  // task, so rows added to the task later go too.
  void Delete(TDbConnection& db) const {
    Exec(db, "delete from task_items where TASK_ID = :T", {{"T", task}});
    Exec(db, "delete from tasks where TASK_ID = :T", {{"T", task}});
    Exec(db, "delete from web_tasks_url where USER_ID = :U", {{"U", user}});
    Exec(db, "delete from users where USER_ID = :U", {{"U", user}});
  }
};

// Keeps just the address; each call makes its own client, so no connection or token carries over
// from one call to the next.
class TCalls {
public:
  explicit TCalls(std::uint16_t port, std::string path) : FPort(port), FPath(std::move(path)) {}

  // With path "/t", AuthService and Login give "/t/auth/AuthService/Login", while ApiService
  // operations go under "/t/api/". An empty token sends no Authorization header at all.
  THttpTestResponse Post(const std::string& service, const std::string& operation, const json::object& body,
                         const std::string& token = "") const {
    THttpTestClient client(FPort);
    THttpTestHeaders headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    const std::string prefix = service == "AuthService" ? "/auth/" : "/api/";
    return client.Request("POST", FPath + prefix + service + "/" + operation, headers, json::serialize(body));
  }
  THttpTestResponse Login(const TLoadRows& rows) const {
    return Post("AuthService", "Login", {{"userId", rows.user}, {"taskId", rows.task}, {"urlCode", rows.code}});
  }
  THttpTestResponse Read(const TLoadRows& rows, const std::string& token) const {
    return Post("ApiService", "GetTaskItems", {{"taskId", rows.task}}, token);
  }
  // Everything but item and notes is fixed, so repeated saves of one item can be told apart by
  // their notes.
  THttpTestResponse Save(const std::string& item, const std::string& notes, const std::string& token) const {
    return Post("ApiService", "SaveTaskRow",
                {{"taskItemId", item}, {"application", "App"}, {"version", "1"}, {"taskDate", "2024-01-02"},
                 {"reportedBy", "A"}, {"assignedTo", "B"}, {"status", "Open"}, {"statusDate", "2024-01-03"},
                 {"fixedVersion", ""}, {"formSection", ""}, {"issue", ""}, {"notes", notes}},
                token);
  }

private:
  std::uint16_t FPort;
  std::string FPath;
};

// Throws when the body is not JSON or has no string "value", so it suits only a login that
// succeeded.
inline std::string Token(const THttpTestResponse& login) {
  return std::string(json::parse(login.Body).at("value").as_string());
}

// "code: message" of an error answer, or what was wrong with it.
inline std::string ErrorOf(const THttpTestResponse& r) {
  // Parsing with an error code keeps a non-JSON body from throwing; an empty one gives "<no error
  // object: >".
  boost::system::error_code ec;
  const json::value v = json::parse(r.Body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "<no error object: " + r.Body + ">";
  const auto& e = v.at("error").as_object();
  return std::string(e.at("code").as_string()) + ": " + std::string(e.at("message").as_string());
}

// Starts host with the settings text ini and its servers under path on a free port; the
// port, or 0 when the servers did not come up.
inline std::uint16_t StartHostAt(THostProcess& host, const std::string& ini, const std::string& path,
                                 const std::string& moreConfig = "") {
  // The probe socket behind this port stays bound until the test process ends, so the port remains
  // reserved across a restart of the host.
  const auto port = static_cast<std::uint16_t>(FreeTcpPort());
  host.WriteIni(ini);
  // moreConfig lands after the last member, so it must begin with a comma, as in ", \"name\": 1".
  host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + path + "\", \"jwtTokenSecret\": \"" +
                 kFaultSecret + "\"" + moreConfig + "}");
  host.Start();
  // On 0 the host may still be running; it is left to the caller's THostProcess, whose output can
  // still be read.
  return host.WaitForLine(StartsWith("ApiServer started at: ")) ? port : 0;
}

}  // namespace kwtest
