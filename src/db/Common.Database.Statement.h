// Queries on prepared statements with named parameters: values are always bound, never spliced
// into SQL, and a query's whole result is read into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Common.DateTime.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Params.h"

class TDbQuery;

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

// A column of the current row of an open query; valid until the query is opened or closed
// again. Without a current row (empty result, past the end) it reads as NULL.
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

// A query runs on the connection it was made with while that lives; its rows stay readable
// after the connection has closed or gone, and running it then raises EDatabaseError.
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
  // Raises EDatabaseError when the connection is gone.
  TDbConnection& Connection() const;
  void Execute(bool wantRows);
  MYSQL_STMT* NewStatement(TDbSession& session);
  void ReadRows(TDbSession& session, MYSQL_STMT*& stmt);
  // Raises the statement's error. The statement goes, since it may be half run, and with it
  // the connection when that is lost; stmt is null afterwards.
  [[noreturn]] void StatementFailed(TDbSession& session, MYSQL_STMT*& stmt);

  std::weak_ptr<TDbConnection* const> FConnection;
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
