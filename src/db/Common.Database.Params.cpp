/*
 * Rewrites SQL with :name parameters into SQL with ? placeholders in one left-to-right pass.
 * Quoted text and comments are copied unchanged, so a colon inside them starts no parameter. Each
 * placeholder it writes gets an index into the list of distinct names, so a repeated name is
 * listed once.
 */
#include "db/Common.Database.Params.h"

#include <algorithm>

#include "common/Common.Ascii.h"

namespace {

bool IsNameChar(char c) { return AsciiIsAlnum(c) || c == '_'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool SameSqlName(std::string_view a, std::string_view b) { return IEquals(a, b); }

// "a = :x OR b = :y OR c = :x" gives three ? marks, Names x, y and Positions 0, 1, 0.
TNamedSql ConvertNamedParams(std::string_view sql) {
  TNamedSql out;
  out.Sql.reserve(sql.size());
  const std::size_t n = sql.size();
  std::size_t i = 0;
  // Copies a quoted run starting at i (a quote character) through its closing quote; a doubled
  // quote stays inside, and in strings a backslash escapes the next character.
  auto copyQuoted = [&](char quote) {
    const bool backslash = quote != '`';
    out.Sql += sql[i++];
    while (i < n) {
      const char c = sql[i];
      if (backslash && c == '\\' && i + 1 < n) {
        out.Sql.append(sql.substr(i, 2));
        i += 2;
        continue;
      }
      out.Sql += c;
      ++i;
      if (c == quote) {
        if (i < n && sql[i] == quote) {
          out.Sql += sql[i++];
          continue;
        }
        return;
      }
    }
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      copyQuoted(c);
    } else if (c == '#' || (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
                            (i + 2 == n || IsBlank(sql[i + 2])))) {
      // "--" with no blank or end after it is no comment, so "5--:n" still has its name converted.
      const auto end = sql.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      out.Sql.append(sql.substr(i, stop - i));
      i = stop;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const auto end = sql.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? n : end + 2;
      out.Sql.append(sql.substr(i, stop - i));
      i = stop;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // Both colons are consumed together, or the second would start a name in "::x".
      out.Sql.append("::");
      i += 2;
    } else if (c == ':' && i + 1 < n && IsNameChar(sql[i + 1])) {
      std::size_t end = i + 1;
      while (end < n && IsNameChar(sql[end])) ++end;
      const std::string_view name = sql.substr(i + 1, end - i - 1);
      auto found = std::find_if(out.Names.begin(), out.Names.end(),
                                [&](const std::string& known) { return SameSqlName(known, name); });
      // Growing the vector can invalidate found, so it takes the iterator insert returns.
      if (found == out.Names.end()) found = out.Names.insert(out.Names.end(), std::string(name));
      out.Positions.push_back(static_cast<std::size_t>(found - out.Names.begin()));
      out.Sql += '?';
      i = end;
    } else {
      out.Sql += c;
      ++i;
    }
  }
  return out;
}
