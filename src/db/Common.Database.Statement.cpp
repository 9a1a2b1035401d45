/*
 * Runs prepared statements through Connector/C and turns their results into values held in memory.
 * SetSQL converts the text and creates one parameter per name; Open and ExecSQL both go through
 * Execute, which binds the parameters, takes a kept statement from the session or makes one, and
 * runs it. For Open, ReadRows then copies the result into FRows, and a field looks up its cell in
 * the query's current row and converts it on request. A failed statement ends in StatementFailed,
 * which drops the statement or the whole connection before it throws.
 */
#include "db/Common.Database.Statement.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

namespace {

// The width decides the integer kinds: a year counts as 16 bits, a 24-bit integer as 32.
// Signedness is not part of the answer; ReadRows passes it to the field as a flag of its own.
TDbFieldType FieldType(const MYSQL_FIELD& f) {
  constexpr unsigned kBinaryCharset = 63;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return TDbFieldType::Int8;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return TDbFieldType::Int16;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      return TDbFieldType::Int32;
    case MYSQL_TYPE_LONGLONG:
      return TDbFieldType::Int64;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return TDbFieldType::Float;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return TDbFieldType::Decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return TDbFieldType::Date;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return TDbFieldType::DateTime;
    case MYSQL_TYPE_TIME:
      return TDbFieldType::Time;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // TEXT travels as a blob type; only the character set tells them apart.
      return f.charsetnr == kBinaryCharset ? TDbFieldType::Blob : TDbFieldType::String;
    default:
      return TDbFieldType::Other;
  }
}

// Errors after which the connection is gone; the next statement connects anew.
bool ConnectionLost(unsigned error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST || error == CR_CONNECTION_ERROR ||
         error == CR_CONN_HOST_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDbParam

void TDbParam::AsString(std::string value) { FValue = std::move(value); }
void TDbParam::AsInteger(std::int64_t value) { FValue = value; }
void TDbParam::AsDate(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  FValue = TDbTime{TDbTime::TKind::Date, p.Year, p.Month, p.Day, 0, 0, 0, 0, false};
}
void TDbParam::AsDateTime(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  // Milliseconds become microseconds: 250 is stored as 250000.
  FValue = TDbTime{TDbTime::TKind::DateTime,
                   p.Year,
                   p.Month,
                   p.Day,
                   p.Hour,
                   p.Minute,
                   p.Second,
                   static_cast<unsigned long>(p.Millisecond) * 1000,
                   false};
}
void TDbParam::Clear() { FValue = std::monostate{}; }

// ---------------------------------------------------------------------------------------------
// TDbField

const TDbValue& TDbField::Value() const {
  // Static, because the caller gets a reference and there is no cell to refer to.
  static const TDbValue null;
  if (FQuery->Eof()) return null;
  // The row is looked up at each call, so a field follows First and Next without being touched.
  // FIndex is in range because ReadRows gives each row one cell per column.
  return FQuery->FRows[FQuery->FRow][FIndex];
}

void TDbField::Fail(const std::string& what) const {
  throw EDatabaseError("Field '" + FName + "': " + what);
}

bool TDbField::IsNull() const { return std::holds_alternative<std::monostate>(Value()); }

namespace {
// A fraction is added only when it is not zero, in six digits: half past twelve and 250000
// microseconds give "12:30:00.250000". Hours of a TIME may pass 99; the width of two is a minimum,
// so they are not cut.
std::string TimeText(const TDbTime& t) {
  char buf[64];
  int len = 0;
  switch (t.Kind) {
    case TDbTime::TKind::Date:
      len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.Year, t.Month, t.Day);
      break;
    case TDbTime::TKind::DateTime:
      len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day,
                          t.Hour, t.Minute, t.Second);
      break;
    case TDbTime::TKind::Time:
      len = std::snprintf(buf, sizeof buf, "%s%02d:%02d:%02d", t.Negative ? "-" : "", t.Hour,
                          t.Minute, t.Second);
      break;
  }
  std::string s(buf, static_cast<std::size_t>(len));
  if (t.Microsecond != 0 && t.Kind != TDbTime::TKind::Date) {
    std::snprintf(buf, sizeof buf, ".%06lu", t.Microsecond);
    s += buf;
  }
  return s;
}
}  // namespace

std::string TDbField::AsString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[32];
      // Gives the shortest text that reads back as the same double, with a point whatever the
      // locale; 32 characters are enough for that.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, end);
    }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const TDbTime& v) const { return TimeText(v); }
  };
  return std::visit(Visitor{}, Value());
}

std::int64_t TDbField::AsLargeInt() const {
  const TDbValue& v = Value();
  if (std::holds_alternative<std::monostate>(v)) return 0;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto u = std::get_if<std::uint64_t>(&v)) {
    // Checked before the cast: 9223372036854775808 would otherwise turn negative.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      Fail(std::to_string(*u) + " is out of range");
    return static_cast<std::int64_t>(*u);
  }
  if (auto s = std::get_if<std::string>(&v)) {  // DECIMAL and texts holding a number
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), value);
    // The number must use up the whole text: "42" passes, while "42.00", " 42" and an empty text
    // raise.
    if (ec != std::errc() || end != s->data() + s->size()) Fail("'" + *s + "' is not an integer");
    return value;
  }
  if (auto d = std::get_if<double>(&v)) {
    // The limit lies a little below 2^63 (about 9.22e18), so the cast cannot overflow. Infinity
    // fails the second test, and NaN the first, since it differs from itself.
    if (std::trunc(*d) != *d || std::fabs(*d) > 9.0e18) Fail(AsString() + " is not an integer");
    return static_cast<std::int64_t>(*d);
  }
  Fail("a date is not an integer");
}

std::int32_t TDbField::AsInteger() const {
  const std::int64_t v = AsLargeInt();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    Fail(std::to_string(v) + " is out of range");
  return static_cast<std::int32_t>(v);
}

TDateTime TDbField::AsDateTime() const {
  const TDbValue& v = Value();
  if (std::holds_alternative<std::monostate>(v)) return TDateTime{};
  const TDbTime* t = std::get_if<TDbTime>(&v);
  if (!t) Fail("'" + AsString() + "' is not a date");
  const int ms = static_cast<int>(t->Microsecond / 1000);
  if (t->Kind == TDbTime::TKind::Time) {
    // A time of day becomes a fraction of a day: 06:00:00 is 21600000 of 86400000 milliseconds, so
    // 0.25, and 36:00:00 gives 1.5. Microseconds below a full millisecond were cut off above.
    const double days =
        (((t->Hour * 60.0 + t->Minute) * 60.0 + t->Second) * 1000.0 + ms) / 86400000.0;
    return TDateTime{t->Negative ? -days : days};
  }
  if (t->Year == 0 && t->Month == 0 && t->Day == 0) return TDateTime{};  // the zero date
  return EncodeDateTime({t->Year, t->Month, t->Day, t->Hour, t->Minute, t->Second, ms});
}

// ---------------------------------------------------------------------------------------------
// TDbQuery

TDbQuery::TDbQuery(TDbConnection& connection, std::string sql) : FConnection(connection.FSelf) {
  SetSQL(std::move(sql));
}

TDbConnection& TDbQuery::Connection() const {
  // What is shared is a cell holding the connection's address, hence the two dereferences below.
  // Locking it tells whether the connection still exists; it does not keep the connection alive.
  const auto connection = FConnection.lock();
  if (!connection) throw EDatabaseError("The query's connection no longer exists");
  return **connection;
}

void TDbQuery::SetSQL(std::string sql) {
  Close();
  FSql = std::move(sql);
  FNamed = ConvertNamedParams(FSql);
  // Compares the question marks in the text with those put in for names. "SELECT '?', :A" has two
  // against one, so it is not direct and NewStatement prepares it first.
  FDirect = static_cast<std::size_t>(std::count(FNamed.Sql.begin(), FNamed.Sql.end(), '?')) ==
            FNamed.Positions.size();
  FParams.clear();
  // FParams has the same order as FNamed.Names, so an index from Positions also fits FParams;
  // Execute relies on this.
  for (const auto& name : FNamed.Names) FParams.emplace_back(name);
}

TDbParam& TDbQuery::ParamByName(std::string_view name) {
  // The reference returned points into FParams and is good until the next SetSQL.
  for (auto& p : FParams)
    if (SameSqlName(p.Name(), name)) return p;
  throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

void TDbQuery::Close() {
  FActive = false;
  FFields.clear();
  FRows.clear();
  FRow = 0;
}

void TDbQuery::StatementFailed(TDbSession& session, MYSQL_STMT*& stmt) {
  // Number and text are read first, since Discard frees the handle they come from.
  const unsigned error = mysql_stmt_errno(stmt);
  EDatabaseError e(mysql_stmt_error(stmt));
  TDbConnection& connection = Connection();
  connection.NoteUnclean();
  if (ConnectionLost(error))
    connection.Close();
  else
    session.Discard(stmt);
  // stmt is the caller's own variable: the null keeps the guard in ReadRows from touching a freed
  // statement.
  stmt = nullptr;
  throw e;
}

MYSQL_STMT* TDbQuery::NewStatement(TDbSession& session) {
  MYSQL_STMT* stmt = mysql_stmt_init(session.Handle());
  if (!stmt) throw EDatabaseError(mysql_error(session.Handle()));
  // Kept from the start, so that it goes with its connection whatever happens next.
  session.Keep(FNamed.Sql, stmt);
  const my_bool updateMaxLength = 1;  // so that string buffers can be sized before fetching
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  if (FDirect) {
    // The parameters are bound before the server has counted them.
    const unsigned count = static_cast<unsigned>(FNamed.Positions.size());
    // Must come before mysql_stmt_bind_param, which otherwise learns the number of parameters from
    // a prepare that has not happened yet. The text itself is sent by Execute.
    mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &count);
    return stmt;
  }
  // A text with question marks of its own is prepared first, since only the server's count of
  // its parameters would tell.
  if (mysql_stmt_prepare(stmt, FNamed.Sql.data(), FNamed.Sql.size()) != 0)
    StatementFailed(session, stmt);
  // For "SELECT ?, :A" the server counts two parameters against one position, and the second would
  // have no value. A question mark inside quotes is not counted and passes.
  if (mysql_stmt_param_count(stmt) != FNamed.Positions.size()) {
    session.Discard(stmt);
    throw EDatabaseError("The statement has parameters that are not named");
  }
  return stmt;
}

void TDbQuery::Execute(bool wantRows) {
  // Done before anything can fail, so that a failed run does not show the rows of the one before.
  Close();
  TDbConnection& connection = Connection();
  TDbSession& session = connection.Session();  // implicit connecting
  try {
    const std::size_t count = FNamed.Positions.size();
    // The binds hold addresses into times, lengths and the parameter values, so these must neither
    // grow nor move until the statement has run. They start zeroed, which leaves integers signed
    // and times positive.
    std::vector<MYSQL_BIND> binds(count);
    std::vector<MYSQL_TIME> times(count);
    std::vector<unsigned long> lengths(count);
    for (std::size_t i = 0; i < count; ++i) {
      MYSQL_BIND& b = binds[i];
      // A name used twice has two positions that lead to the same parameter. The setters of
      // TDbParam store null, text, signed integers and dates; a setter for another kind would need
      // a branch here.
      const TDbValue& v = FParams[FNamed.Positions[i]].Value();
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        lengths[i] = static_cast<unsigned long>(s->size());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      } else if (auto n = std::get_if<std::int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(n);
      } else if (auto t = std::get_if<TDbTime>(&v)) {
        MYSQL_TIME& mt = times[i];
        mt.year = static_cast<unsigned>(t->Year);
        mt.month = static_cast<unsigned>(t->Month);
        mt.day = static_cast<unsigned>(t->Day);
        mt.hour = static_cast<unsigned>(t->Hour);
        mt.minute = static_cast<unsigned>(t->Minute);
        mt.second = static_cast<unsigned>(t->Second);
        mt.second_part = t->Microsecond;
        const bool date = t->Kind == TDbTime::TKind::Date;
        mt.time_type = date ? MYSQL_TIMESTAMP_DATE : MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
      }
    }
    // A statement new on this connection goes to the server together with its first
    // execution: one round trip instead of two. Kept, it is only run again.
    MYSQL_STMT* stmt = session.Statement(FNamed.Sql);
    // Ends after two passes at the latest, as retried is true in the second.
    for (bool retried = false;; retried = true) {
      const bool fresh = stmt == nullptr;
      if (fresh) stmt = NewStatement(session);
      // Bound on each run, also for a kept statement: its earlier binds point into vectors of a
      // call that has ended.
      if (count > 0 && mysql_stmt_bind_param(stmt, binds.data()) != 0) StatementFailed(session, stmt);
      // A fresh statement that is not direct was already prepared in NewStatement, so it is
      // executed like a kept one.
      const int rc = fresh && FDirect
                         ? mariadb_stmt_execute_direct(stmt, FNamed.Sql.data(), FNamed.Sql.size())
                         : mysql_stmt_execute(stmt);
      if (rc == 0) break;
      if (!RetryOnConflict || retried || mysql_stmt_errno(stmt) != ER_LOCK_DEADLOCK)
        StatementFailed(session, stmt);
      // The retry prepares anew: nothing of the failed run is trusted.
      session.Discard(stmt);
      // Null makes the next pass build a fresh statement.
      stmt = nullptr;
    }
    FAffected = mysql_stmt_affected_rows(stmt);

    if (wantRows) {
      ReadRows(session, stmt);
      // Set only once ReadRows has returned, so a query whose reading failed is not active.
      FActive = true;
    } else if (mysql_stmt_field_count(stmt) > 0) {
      mysql_stmt_free_result(stmt);  // a statement that answered rows anyway: drop them
    }
    // Results still to come (a procedure's) would meet the next call on this connection.
    if (mysql_stmt_more_results(stmt)) connection.NoteUnclean();
  } catch (...) {
    // Whatever broke off the statement may have left it half done on the connection.
    connection.NoteUnclean();
    throw;
  }
}

void TDbQuery::Open() { Execute(true); }

std::uint64_t TDbQuery::ExecSQL() {
  Execute(false);
  // The library reports all ones where it has no count, as for a statement that answers rows;
  // unchanged, that would read as 18446744073709551615 rows.
  return FAffected == static_cast<std::uint64_t>(static_cast<my_ulonglong>(-1)) ? 0 : FAffected;
}

void TDbQuery::ReadRows(TDbSession& session, MYSQL_STMT*& stmt) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) return;  // no result set: no fields, no rows
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> metaGuard(meta, mysql_free_result);
  // Storing the result also measures the longest value of each column, which sizes the text
  // buffers below. The buffers can therefore be bound only after this.
  if (mysql_stmt_store_result(stmt) != 0) StatementFailed(session, stmt);
  // From here on the stored rows are released on every way out.
  struct FreeResult {
    MYSQL_STMT*& s;  // a failure drops the statement before we get here
    ~FreeResult() {
      if (s) mysql_stmt_free_result(s);
    }
  } freeGuard{stmt};

  const unsigned columns = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);

  enum class TSlot { Signed, Unsigned, Double, Time, Text };
  struct TColumn {
    TSlot Slot;
    TDbTime::TKind TimeKind = TDbTime::TKind::DateTime;
    std::int64_t Int = 0;
    double Dbl = 0;
    MYSQL_TIME Time{};
    std::vector<char> Text;
    unsigned long Length = 0;
    my_bool Null = 0;
    my_bool Error = 0;
  };
  // Sized once and not grown afterwards: the binds point into its elements, and each fetch writes
  // there.
  std::vector<TColumn> cols(columns);
  std::vector<MYSQL_BIND> binds(columns);
  for (unsigned c = 0; c < columns; ++c) {
    const MYSQL_FIELD& f = fields[c];
    TColumn& col = cols[c];
    MYSQL_BIND& b = binds[c];
    b.is_null = &col.Null;
    b.error = &col.Error;
    b.length = &col.Length;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        col.Slot = (f.flags & UNSIGNED_FLAG) ? TSlot::Unsigned : TSlot::Signed;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
        b.buffer = &col.Int;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        col.Slot = TSlot::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.Dbl;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        col.Slot = TSlot::Time;
        col.TimeKind = f.type == MYSQL_TYPE_TIME ? TDbTime::TKind::Time
                       : (f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE)
                           ? TDbTime::TKind::Date
                           : TDbTime::TKind::DateTime;
        b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
        b.buffer = &col.Time;
        break;
      default:  // texts, DECIMAL, BLOB, JSON, ENUM, SET, BIT
        col.Slot = TSlot::Text;
        // At least one byte, so that the buffer has an address even when the column holds nothing
        // but NULLs and empty texts.
        col.Text.resize(std::max<unsigned long>(f.max_length, 1));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = col.Text.data();
        b.buffer_length = static_cast<unsigned long>(col.Text.size());
        break;
    }
  }
  if (columns > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) StatementFailed(session, stmt);

  // The names are copied because the metadata is freed on return. Each field also keeps the
  // address of this query.
  for (unsigned c = 0; c < columns; ++c)
    FFields.emplace_back(*this, c, std::string(fields[c].name, fields[c].name_length),
                         FieldType(fields[c]), (fields[c].flags & UNSIGNED_FLAG) != 0);

  FRows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(stmt)));
  for (;;) {
    // Besides the end and an error, a fetch may report truncation: the row is there, but some
    // column did not fit its buffer.
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) StatementFailed(session, stmt);
    // Cells start as NULL, so a null column is simply skipped. The rest must be copied out, since
    // the next fetch overwrites the buffers.
    std::vector<TDbValue> row(columns);
    for (unsigned c = 0; c < columns; ++c) {
      TColumn& col = cols[c];
      if (col.Null) continue;
      switch (col.Slot) {
        case TSlot::Signed:
          row[c] = col.Int;
          break;
        case TSlot::Unsigned:
          // Int only carried the 64 bits: 18446744073709551615 arrives there as -1, and the cast
          // restores it.
          row[c] = static_cast<std::uint64_t>(col.Int);
          break;
        case TSlot::Double:
          row[c] = col.Dbl;
          break;
        case TSlot::Time: {
          const MYSQL_TIME& t = col.Time;
          row[c] = TDbTime{col.TimeKind,
                           static_cast<int>(t.year),
                           static_cast<int>(t.month),
                           static_cast<int>(t.day),
                           static_cast<int>(t.hour),
                           static_cast<int>(t.minute),
                           static_cast<int>(t.second),
                           t.second_part,
                           t.neg != 0};
          break;
        }
        case TSlot::Text:
          // The return code says that some column was cut, Error that it was this one. Length then
          // holds the full size: for 300 bytes in a buffer of 200 it is 300, and the second fetch
          // reads them from offset 0.
          if (rc == MYSQL_DATA_TRUNCATED && col.Error) {
            // Longer than the stored maximum said: fetch this column again in full.
            std::vector<char> whole(col.Length);
            MYSQL_BIND again{};
            unsigned long length = 0;
            again.buffer_type = MYSQL_TYPE_STRING;
            again.buffer = whole.data();
            again.buffer_length = col.Length;
            again.length = &length;
            if (mysql_stmt_fetch_column(stmt, &again, c, 0) != 0) StatementFailed(session, stmt);
            row[c] = std::string(whole.data(), std::min(length, col.Length));
          } else {
            row[c] =
                std::string(col.Text.data(), std::min<unsigned long>(col.Length, col.Text.size()));
          }
          break;
      }
    }
    FRows.push_back(std::move(row));
  }
}

const TDbField* TDbQuery::FindField(std::string_view name) const {
  // Of two columns with the same name the first is found. The pointer is good until Close clears
  // FFields, which each new run does too.
  for (const auto& f : FFields)
    if (SameSqlName(f.Name(), name)) return &f;
  return nullptr;
}

const TDbField& TDbQuery::FieldByName(std::string_view name) const {
  if (const TDbField* f = FindField(name)) return *f;
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}
