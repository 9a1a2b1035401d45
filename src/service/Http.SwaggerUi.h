// The Swagger UI page of a service server and the Swagger UI files embedded in the program.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct TSwaggerUiAsset {
  std::string_view Name;         // "swagger-ui.css"
  std::string_view ContentType;  // with charset
  std::string_view Data;
  std::string_view Gzip;         // Data compressed when the program was built
  std::string_view Integrity;    // "sha384-..." of Data
};

// The embedded files.
std::span<const TSwaggerUiAsset> SwaggerUiAssets();
// The installed swagger-ui-dist version the program was built with ("3.52.5").
std::string_view SwaggerUiVersion();

struct TSwaggerUiPage {
  std::string DocumentUrl;  // absolute URL of the OpenAPI document
  std::string AssetPath;    // where the server serves its own copy ("/kw/api/swaggerui")
  // A package CDN base address without version; empty for the server's own copy. Links to
  // it pin the built-in version and carry integrity hashes.
  std::string CdnBaseUrl;
};

struct TSwaggerUiPageText {
  std::string Html;
  // What the page may load and run: its own start-up script by its hash, the assets' origin,
  // its own server's calls; no other page may frame it.
  std::string ContentSecurityPolicy;
};

TSwaggerUiPageText BuildSwaggerUiPage(const TSwaggerUiPage& APage);
