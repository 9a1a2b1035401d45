// Database access on MariaDB Connector/C: one connection per database module and queries on
// prepared statements with named parameters. Values are always bound, never spliced into SQL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/Common.Config.h"
#include "common/Common.DateTime.h"
#include "db/Common.Database.Pool.h"

class EDatabaseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where the settings key Server points: "host", "host:port", "[v6-address]:port" or an
// absolute unix-socket path.
struct TDbServerAddress {
  std::string Host;  // empty for a socket
  unsigned Port = 3306;
  bool PortGiven = false;  // a port in the key means TCP even for "localhost"
  std::string Socket;      // set for a socket path
  friend bool operator==(const TDbServerAddress&, const TDbServerAddress&) = default;
};

// Raises EDatabaseError for an empty key or a port that is not 1..65535.
TDbServerAddress ParseDbServer(const std::string& server);

// One server of the Server key, which may list several separated by commas.
struct TDbServerEntry {
  std::string Text;  // as written (blanks around it dropped in a list): names it in log lines
  TDbServerAddress Address;
};

// A value without a comma is one server, read exactly as ParseDbServer reads it. Raises
// EDatabaseError for an empty entry or one ParseDbServer refuses.
std::vector<TDbServerEntry> ParseDbServerList(const std::string& servers);

// Servers that lately failed to answer; they are tried after the others for a while, so a
// dead node does not cost every call its connect timeout. Shared by all connections.
class TDbServerHealth {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRefusedFor{5};

  void Refused(const std::string& server, TClock::time_point now);
  void Answered(const std::string& server);
  // Indices into servers in the order to try them: those without a refusal in the last
  // kRefusedFor as written, then the others as written.
  std::vector<std::size_t> Order(const std::vector<TDbServerEntry>& servers,
                                 TClock::time_point now);

  static TDbServerHealth& Process();

private:
  std::mutex FLock;
  std::unordered_map<std::string, TClock::time_point> FRefusedUntil;
};

// An SQL text with its named parameters (":NAME") replaced by "?".
struct TNamedSql {
  std::string Sql;
  std::vector<std::string> Names;      // each name once, in order of first use
  std::vector<std::size_t> Positions;  // for each "?" in Sql: index into Names
  friend bool operator==(const TNamedSql&, const TNamedSql&) = default;
};

// Names are letters, digits and underscores after a single ":", matched without regard to
// case. Quoted strings and identifiers, comments and "::" are copied unchanged.
TNamedSql ConvertNamedParams(std::string_view sql);

class TDbQuery;

class TDbConnection : public TDbConnectionParams {
public:
  TDbConnection();
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  // Opens the connection with the current settings; does nothing when already open. Tries the
  // servers of the Server list in turn until one answers, logging each failover at level 2.
  // With a PoolSize it takes a kept connection of the same settings when there is one.
  void Connect();
  bool Connected() const { return static_cast<bool>(FSession); }
  // Nothing happens when already closed. A pooled connection whose call ended cleanly goes
  // back to the pool as it is, its statements still prepared; any other is closed.
  void Close();

  // The open handle, connecting first when closed.
  MYSQL* Handle();

private:
  friend class TDbQuery;
  // The open session, connecting first when closed.
  TDbSession& Session();
  // Something went wrong on the connection, or a statement did not finish: a pooled
  // connection is not kept after this call.
  void NoteUnclean() { FUnclean = true; }
  MYSQL* OpenFirstAnswering(const std::vector<TDbServerEntry>& servers, unsigned timeout);
  void TakePooled(const std::vector<TDbServerEntry>& servers, unsigned timeout);

  struct TPoolUse {
    TDbPoolKey Key;
    bool Counted;
    std::size_t Size;
  };

  TDbSession FSession;
  std::optional<TPoolUse> FPoolUse;  // set while the session belongs to the pool
  bool FUnclean = false;
};

// A date, date-time or time of day as the server sends it.
struct TDbTime {
  enum class TKind { Date, DateTime, Time } Kind = TKind::DateTime;
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  unsigned long Microsecond = 0;
  bool Negative = false;  // times only
  friend bool operator==(const TDbTime&, const TDbTime&) = default;
};

using TDbValue =
    std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, TDbTime>;

// A column of the current row of an open query; valid until the query is opened or closed
// again. Without a current row (empty result, past the end) it reads as NULL.
// The kind of a result column, so that a module can refuse a column of a type it does not
// expect.
enum class TDbFieldType {
  String,
  Blob,
  Int8,
  Int16,
  Int32,
  Int64,
  Float,
  Decimal,
  Date,
  DateTime,
  Time,
  Other
};

class TDbField {
public:
  TDbField(const TDbQuery& query, std::size_t index, std::string name, TDbFieldType type,
           bool isUnsigned)
      : FQuery(&query), FIndex(index), FName(std::move(name)), FType(type), FUnsigned(isUnsigned) {}

  const std::string& Name() const { return FName; }
  TDbFieldType DataType() const { return FType; }
  bool IsUnsigned() const { return FUnsigned; }
  bool IsNull() const;
  // NULL gives ""; numbers their decimal text; dates "YYYY-MM-DD", date-times
  // "YYYY-MM-DD hh:mm:ss".
  std::string AsString() const;
  // NULL gives 0; raises EDatabaseError for a value that is no 32-bit integer.
  std::int32_t AsInteger() const;
  std::int64_t AsLargeInt() const;
  // NULL gives the zero date-time (1899-12-30).
  TDateTime AsDateTime() const;

private:
  const TDbValue& Value() const;
  [[noreturn]] void Fail(const std::string& what) const;

  const TDbQuery* FQuery;
  std::size_t FIndex;
  std::string FName;
  TDbFieldType FType;
  bool FUnsigned;
};

// A parameter's value; unset parameters are NULL.
class TDbParam {
public:
  explicit TDbParam(std::string name) : FName(std::move(name)) {}

  const std::string& Name() const { return FName; }
  void AsString(std::string value);
  void AsInteger(std::int64_t value);
  // Only the date part reaches the server.
  void AsDate(TDateTime value);
  void AsDateTime(TDateTime value);
  void Clear();
  bool IsNull() const { return std::holds_alternative<std::monostate>(FValue); }
  const TDbValue& Value() const { return FValue; }

private:
  std::string FName;
  TDbValue FValue;
};

class TDbQuery {
public:
  TDbQuery(TDbConnection& connection, std::string sql);
  TDbQuery(const TDbQuery&) = delete;
  TDbQuery& operator=(const TDbQuery&) = delete;

  const std::string& SQL() const { return FSql; }
  // A new text drops the parameters and closes the query.
  void SetSQL(std::string sql);

  // For a statement that gives the same result when run twice: a conflict with a write of
  // the same row elsewhere (error 1213, also a cluster's certification failure) runs it once
  // more before it raises.
  bool RetryOnConflict = false;

  // Raises EDatabaseError "Parameter 'X' not found" for a name the text does not use.
  TDbParam& ParamByName(std::string_view name);

  // Runs the query and reads its whole result into memory; connects first when the
  // connection is closed.
  void Open();
  // Runs a statement; answers the number of rows it changed.
  std::uint64_t ExecSQL();
  // Drops the rows read; parameter values stay.
  void Close();
  bool Active() const { return FActive; }

  bool IsEmpty() const { return FRows.empty(); }
  std::size_t RecordCount() const { return FRows.size(); }
  bool Eof() const { return FRow >= FRows.size(); }
  void First() { FRow = 0; }
  void Next() {
    if (!Eof()) ++FRow;
  }

  std::size_t FieldCount() const { return FFields.size(); }
  const TDbField& Fields(std::size_t index) const { return FFields.at(index); }
  // Raises EDatabaseError "Field 'X' not found".
  const TDbField& FieldByName(std::string_view name) const;
  const TDbField* FindField(std::string_view name) const;

private:
  friend class TDbField;
  void Execute(bool wantRows);
  MYSQL_STMT* NewStatement(TDbSession& session);
  void ReadRows(TDbSession& session, MYSQL_STMT*& stmt);
  // Raises the statement's error. The statement goes, since it may be half run, and with it
  // the connection when that is lost; stmt is null afterwards.
  [[noreturn]] void StatementFailed(TDbSession& session, MYSQL_STMT*& stmt);

  TDbConnection& FConnection;
  std::string FSql;
  TNamedSql FNamed;
  bool FDirect = false;  // no question mark in the text but those of the named parameters
  std::vector<TDbParam> FParams;
  std::uint64_t FAffected = 0;  // rows the last ExecSQL changed
  bool FActive = false;
  std::vector<TDbField> FFields;
  std::vector<std::vector<TDbValue>> FRows;
  std::size_t FRow = 0;
};
