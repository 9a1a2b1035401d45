/*
 * Builds a Swagger 2.0 document from service contracts, one path and method per operation, with a
 * single body parameter and a 200 answer. The schema callbacks all receive the same definitions
 * object, so it is moved into the document only after the last operation.
 */
#include "http/Http.OpenApi.h"

#include "http/Http.Service.h"

// The template arguments go first: "a::TList<b::TItem>" becomes "a::TList", then "TList". In the
// other order the last "::" would be the one inside the brackets, leaving "TItem>".
std::string TransferObjectName(const char* AMangledName) {
  std::string name = boost::core::demangle(AMangledName);
  if (const auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

boost::json::object BuildOpenApiDocument(const std::vector<const TServiceContract*>& AContracts,
                                         const TOpenApiOptions& AOptions) {
  TSchemaDefinitions definitions;
  boost::json::object paths;
  for (const TServiceContract* contract : AContracts) {
    for (const TServiceOperation& op : contract->Operations) {
      boost::json::value body;
      // A lone transfer object is the body itself. Any other parameter list becomes an object with
      // one required property per parameter; no parameters give an empty "properties".
      if (op.Parameters.size() == 1 && op.Parameters.front().IsTransferObject) {
        body = op.Parameters.front().Schema(definitions);
      } else {
        boost::json::object properties;
        boost::json::array required;
        for (const TServiceParameter& p : op.Parameters) {
          properties[p.Name] = p.Schema(definitions);
          required.emplace_back(p.Name);
        }
        boost::json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
        // An empty "required" list is not allowed.
        if (!required.empty()) schema["required"] = std::move(required);
        body = std::move(schema);
      }

      boost::json::object ok{{"description", "Successful response"}};
      if (op.ResultSchema) ok["schema"] = op.ResultSchema(definitions);

      boost::json::object operation{
          {"tags", boost::json::array{contract->ServiceName}},
          {"operationId", contract->InterfaceName + "." + op.Name},
          {"consumes", boost::json::array{"application/json"}},
          {"produces", boost::json::array{"application/json"}},
          {"parameters",
           boost::json::array{boost::json::object{
               {"in", "body"}, {"name", "body"}, {"required", true}, {"schema", std::move(body)}}}},
          {"responses", boost::json::object{{"200", std::move(ok)}}},
      };
      // The name "jwt" must match the key under securityDefinitions below.
      if (AOptions.TokenAuth)
        operation["security"] = boost::json::array{boost::json::object{{"jwt", boost::json::array{}}}};

      std::string method = op.Method;
      // Swagger spells the method keys of a path item in lower case, so "POST" is stored as
      // "post".
      for (char& c : method) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const std::string path = "/" + contract->ServiceName + "/" + op.Name;
      // A new path starts as null and becomes an object once. Another method on the same path is
      // added beside the first; the same method replaces it.
      boost::json::value& item = paths[path];
      if (!item.is_object()) item.emplace_object();
      item.get_object()[method] = std::move(operation);
    }
  }

  boost::json::object doc;
  doc["swagger"] = "2.0";
  doc["info"] = boost::json::object{{"title", "Server API"}, {"version", "3"}};
  if (!AOptions.Host.empty()) doc["host"] = AOptions.Host;
  doc["basePath"] = AOptions.BasePath.empty() ? "/" : AOptions.BasePath;
  doc["paths"] = std::move(paths);
  doc["definitions"] = std::move(definitions);
  if (AOptions.TokenAuth) {
    doc["securityDefinitions"] = boost::json::object{
        {"jwt", boost::json::object{{"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}}}};
  }
  return doc;
}
