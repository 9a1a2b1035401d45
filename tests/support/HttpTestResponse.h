// One HTTP response as a test sees it, whether it came over a socket or from an in-memory
// connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

struct THttpTestResponse {
  int Status = 0;
  std::string Reason;
  int Version = 11;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool Chunked = false;
  bool KeepAlive = true;

  bool Has(std::string_view name) const {
    for (const auto& [n, v] : Headers)
      if (boost::beast::iequals(n, name)) return true;
    return false;
  }
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : Headers)
      if (boost::beast::iequals(n, name)) return v;
    return {};
  }
};
