// The OpenAPI 2.0 document a service server publishes for its contracts.
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

class TServiceContract;

struct TOpenApiOptions {
  std::string Host;      // the authority the document was asked for; omitted when empty
  std::string BasePath;  // the server's base path, "/kw/api"
  // Declare the bearer token ("jwt") and list it as every operation's security requirement.
  // The document only says so: the token check is a stage of the server's chain.
  bool TokenAuth = false;
};

// The whole document for the given contracts.
boost::json::object BuildOpenApiDocument(const std::vector<const TServiceContract*>& AContracts,
                                         const TOpenApiOptions& AOptions);
