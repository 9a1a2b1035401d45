/*
 * Turns service contracts into a Swagger 2.0 document held as a Boost.JSON object. Each
 * operation's parameters become one body schema, its result the schema of the 200 answer, and a
 * common set of error answers is added around them. A single definitions table runs through the
 * whole walk: the schema callbacks receive it, and it moves into the document only after the last
 * operation, so no callback may run later than that.
 */
#include "service/Http.OpenApi.h"

#include "common/Common.Ascii.h"
#include "service/Http.ServiceContract.h"

namespace {

// Both the "$ref" in the error answers and the key in the definitions table come from this name;
// if they differed, the references would point at nothing.
constexpr const char* kErrorDefinition = "ErrorResponse";

// The body of every error answer of the service layer but the 405.
boost::json::object ErrorSchema() {
  const boost::json::object text{{"type", "string"}};
  return {{"type", "object"},
          {"required", boost::json::array{"error"}},
          {"properties",
           {{"error",
             {{"type", "object"},
              {"required", boost::json::array{"code", "message"}},
              {"properties", {{"code", text}, {"message", text}}}}}}}};
}

// What an operation answers: 200, the service layer's errors and, behind the token, the token
// check's plain-text refusal.
boost::json::object Responses(boost::json::object AOk, bool ATokenAuth) {
  const boost::json::object ref{{"$ref", std::string("#/definitions/") + kErrorDefinition}};
  auto error = [&](const char* description) {
    return boost::json::object{{"description", description}, {"schema", ref}};
  };
  boost::json::object responses{{"200", std::move(AOk)}};
  responses["400"] = error("Malformed JSON, a value of the wrong kind (InvalidJson) or a missing parameter (MissingParameter)");
  if (ATokenAuth) {
    responses["401"] = boost::json::object{
        {"description", "No valid bearer token: the reason as plain text"},
        {"schema", {{"type", "string"}}},
        {"headers", {{"WWW-Authenticate", {{"type", "string"}, {"description", "Bearer"}}}}}};
  }
  responses["404"] = error("No such operation (UrlInfoError), or no object to answer with (EntityNotFound)");
  responses["405"] = boost::json::object{{"description", "Another method than the operation's; no body"},
                                         {"headers", {{"Allow", {{"type", "string"}}}}}};
  responses["415"] = error("Content-Type or Accept is not JSON (UnsupportedMediaType)");
  responses["500"] = error("The operation or its database failed; the code names the error's kind");
  // Covers the statuses not listed above. Without token checking no 401 entry exists, so a 401
  // falls under this one too.
  responses["default"] = error("Another error raised by the operation, such as a refused login (401, Unauthorized)");
  return responses;
}

}  // namespace

// No pointer in AContracts may be null, as each is dereferenced unchecked. An empty list still
// gives a document, with empty paths.
boost::json::object BuildOpenApiDocument(const std::vector<const TServiceContract*>& AContracts,
                                         const TOpenApiOptions& AOptions) {
  TSchemaDefinitions definitions;
  boost::json::object paths;
  for (const TServiceContract* contract : AContracts) {
    for (const TServiceOperation& op : contract->Operations) {
      boost::json::value body;
      // A lone transfer object is the body itself. Anything else is wrapped in an object keyed by
      // parameter name, so a single string parameter "id" gives {"id": ...}, and no parameters
      // give an object without properties.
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
      // An operation without a result has no schema callback; its 200 then carries the description
      // alone.
      if (op.ResultSchema) ok["schema"] = op.ResultSchema(definitions);
      // The token check refuses in plain text.
      boost::json::array produces{"application/json"};
      if (AOptions.TokenAuth) produces.emplace_back("text/plain");

      // The body parameter is marked required even when the operation takes no parameters.
      boost::json::object operation{
          {"tags", boost::json::array{contract->ServiceName}},
          {"operationId", contract->InterfaceName + "." + op.Name},
          {"consumes", boost::json::array{"application/json"}},
          {"produces", std::move(produces)},
          {"parameters",
           boost::json::array{boost::json::object{
               {"in", "body"}, {"name", "body"}, {"required", true}, {"schema", std::move(body)}}}},
          {"responses", Responses(std::move(ok), AOptions.TokenAuth)},
      };
      // "jwt" must match the key under securityDefinitions below.
      if (AOptions.TokenAuth)
        operation["security"] = boost::json::array{boost::json::object{{"jwt", boost::json::array{}}}};

      // Swagger wants its method keys in lower case, so "POST" is stored as "post".
      const std::string method = AsciiLower(op.Method);
      const std::string path = "/" + contract->ServiceName + "/" + op.Name;
      // A new path starts as null and is made an object once. Operations sharing a path but not a
      // method sit side by side; the same path and method again replaces the earlier entry.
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
  // Only operations refer to this schema, so it is left out when there are no contracts. Being set
  // after the walk, it replaces a schema already stored under that name.
  if (!AContracts.empty()) definitions[kErrorDefinition] = ErrorSchema();
  doc["definitions"] = std::move(definitions);
  // Swagger 2.0 has no bearer scheme, so the token is described as an API key in the Authorization
  // header, and the caller must supply the word Bearer as well.
  if (AOptions.TokenAuth) {
    doc["securityDefinitions"] = boost::json::object{
        {"jwt",
         boost::json::object{
             {"type", "apiKey"},
             {"in", "header"},
             {"name", "Authorization"},
             {"description",
              "The whole Authorization value: the word Bearer, a blank and the token that AuthService/Login "
              "answers, for example: Bearer eyJhbGciOiJIUzI1NiIs..."}}}};
  }
  return doc;
}
