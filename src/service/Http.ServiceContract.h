// What a contract is once declared: its operations with their parameters, result forms and
// schemas, and how a call is bound and run. The service table serves it, the OpenAPI document
// describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "service/Http.Json.h"
#include "service/Http.Schema.h"

// What an implementation object is made from (Http.Service.h).
struct TServiceCallContext;

enum class TResultForm { None, Scalar, JsonObject, TransferObject };

// What a finished call hands to the writer.
struct TCallOutcome {
  bool NoObject = false;                      // an object result was declared, none came
  std::function<void(TJsonWriter&)> Write;    // writes the body; keeps the result alive
};

// Arguments bound from one request body, ready to run on an implementation object.
class IBoundCall {
public:
  virtual ~IBoundCall() = default;
  virtual TCallOutcome Invoke(void* AImplementation) = 0;
};

struct TServiceParameter {
  std::string Name;
  bool IsTransferObject = false;
  TSchemaFunction Schema = nullptr;
};

struct TServiceOperation {
  std::string Name;
  std::string Method = "POST";
  std::vector<TServiceParameter> Parameters;
  TResultForm Result = TResultForm::None;
  TSchemaFunction ResultSchema = nullptr;
  // Binds a request body (empty: no argument gets a value); throws EInvalidJson and the
  // "MissingParameter" EHttpError.
  std::function<std::unique_ptr<IBoundCall>(std::string_view ABody)> Bind;
  // Runs with the bound call before the implementation object is made, and refuses the call
  // by throwing; empty for most operations. A refusal here costs nothing the object's
  // construction would (its database connection).
  std::function<void(const IBoundCall& ACall)> Admit;
  // The longest body an honest call can bring, from the widths of its texts; 0 when a text
  // without a width (or a list) leaves it open, and the call takes its server's limit.
  std::uint64_t MaxBodyBytes = 0;
};

// The widest text each named parameter or field takes, in characters: what the column it is
// stored in or compared with holds.
using TTextWidths = std::vector<std::pair<std::string, std::size_t>>;

class TServiceContract {
public:
  std::type_index Type = typeid(void);
  std::string InterfaceName;  // "IApiService"
  std::string ServiceName;    // "ApiService": the interface name without its "I"
  std::string ModelName;      // "Api"
  std::vector<TServiceOperation> Operations;
  // A new implementation object, as a pointer to the contract's interface.
  std::function<std::shared_ptr<void>(const TServiceCallContext&)> CreateImplementation;
};
