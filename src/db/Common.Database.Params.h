// Named parameters in SQL texts, which Connector/C knows only as question marks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Parameter and column names match without regard to case.
bool SameSqlName(std::string_view a, std::string_view b);
