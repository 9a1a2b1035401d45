// The OpenAPI 2.0 document a service server publishes for its contracts.
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

class TServiceContract;

struct TOpenApiOptions {
  std::string Host;      // the authority the document was asked for; omitted when empty
  std::string BasePath;  // the server's base path, "/kw/api"
  bool TokenAuth = false;  // declare the bearer token ("jwt") and require it everywhere
};

// The whole document for the given contracts.
boost::json::object BuildOpenApiDocument(const std::vector<const TServiceContract*>& AContracts,
                                         const TOpenApiOptions& AOptions);
