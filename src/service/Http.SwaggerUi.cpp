#include "service/Http.SwaggerUi.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "SwaggerUiAssets.h"
#include "service/Http.Json.h"

namespace {

std::string_view Span(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

const std::array<TSwaggerUiAsset, 3>& Assets() {
  static const std::array<TSwaggerUiAsset, 3> assets{{
      {"swagger-ui.css", "text/css; charset=utf-8",
       Span(kw_swagger_ui_asset_0_begin, kw_swagger_ui_asset_0_end),
       Span(kw_swagger_ui_asset_0_gzip_begin, kw_swagger_ui_asset_0_gzip_end), kSwaggerUiIntegrity0},
      {"swagger-ui-bundle.js", "application/javascript; charset=utf-8",
       Span(kw_swagger_ui_asset_1_begin, kw_swagger_ui_asset_1_end),
       Span(kw_swagger_ui_asset_1_gzip_begin, kw_swagger_ui_asset_1_gzip_end), kSwaggerUiIntegrity1},
      {"swagger-ui-standalone-preset.js", "application/javascript; charset=utf-8",
       Span(kw_swagger_ui_asset_2_begin, kw_swagger_ui_asset_2_end),
       Span(kw_swagger_ui_asset_2_gzip_begin, kw_swagger_ui_asset_2_gzip_end), kSwaggerUiIntegrity2},
  }};
  return assets;
}

// Text for a double-quoted HTML attribute.
std::string HtmlAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element it stands in.
std::string ScriptString(std::string_view s) {
  std::string quoted;
  AppendJsonString(quoted, s);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::span<const TSwaggerUiAsset> SwaggerUiAssets() { return Assets(); }

std::string_view SwaggerUiVersion() { return kSwaggerUiVersion; }

namespace {

// A script's source expression for a policy: 'sha256-' and the base64 of its digest.
std::string ScriptHashSource(std::string_view AScript) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(AScript.data(), AScript.size(), digest, &length, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// The scheme, host and port of an absolute URL: a policy names origins, not paths.
std::string OriginOf(std::string_view AUrl) {
  const std::size_t scheme = AUrl.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string origin(AUrl.substr(0, AUrl.find_first_of("/?#", scheme + 3)));
  // A separator inside would end the directive early.
  if (origin.find_first_of("; ,'\"") != std::string::npos) return {};
  return origin;
}

}  // namespace

TSwaggerUiPageText BuildSwaggerUiPage(const TSwaggerUiPage& APage) {
  const bool cdn = !APage.CdnBaseUrl.empty();
  std::string base = cdn ? APage.CdnBaseUrl : APage.AssetPath;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (cdn) base.append("@").append(kSwaggerUiVersion);

  auto link = [&](const TSwaggerUiAsset& asset) {
    std::string attrs = "=\"" + HtmlAttribute(base + "/" + std::string(asset.Name)) + "\"";
    if (cdn) attrs += " integrity=\"" + std::string(asset.Integrity) + "\" crossorigin=\"anonymous\"";
    return attrs;
  };
  const auto& assets = Assets();

  std::string page;
  page.reserve(2048);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>Server API</title>\n";
  page += "<link rel=\"stylesheet\" href" + link(assets[0]) + ">\n";
  page += "<style>html{box-sizing:border-box;overflow-y:scroll}*,*:before,*:after{box-sizing:inherit}"
          "body{margin:0;background:#fafafa}</style>\n";
  page += "</head>\n<body>\n<div id=\"swagger-ui\"></div>\n";
  page += "<script src" + link(assets[1]) + "></script>\n";
  page += "<script src" + link(assets[2]) + "></script>\n";
  // Swagger UI 3 lays the page's query over its settings (url, configUrl, any other), so a link
  // could make this origin show, and send the typed Authorization to, someone else's document.
  // The query goes before Swagger UI reads it: the page shows its own document only.
  std::string script = "\nwindow.onload = function () {\n"
                       "  if (window.location.search)\n"
                       "    window.history.replaceState(null, \"\", "
                       "window.location.pathname + window.location.hash);\n"
                       "  window.ui = SwaggerUIBundle({\n";
  script += "    url: " + ScriptString(APage.DocumentUrl) + ",\n";
  script += "    dom_id: \"#swagger-ui\",\n"
            "    filter: true,\n"
            "    tryItOutEnabled: true,\n"
            "    docExpansion: \"list\",\n"
            "    displayOperationId: false,\n"
            "    deepLinking: true,\n"
            "    showExtensions: true,\n"
            "    showCommonExtensions: true,\n"
            "    presets: [SwaggerUIBundle.presets.apis]\n"
            "  });\n};\n";
  page += "<script>" + script + "</script>\n</body>\n</html>\n";

  // Swagger UI sets style attributes and draws its icons from data: URLs.
  const std::string cdnOrigin = cdn ? " " + OriginOf(APage.CdnBaseUrl) : std::string();
  std::string policy = "default-src 'none'; script-src 'self' " + ScriptHashSource(script) + cdnOrigin +
                       "; style-src 'self' 'unsafe-inline'" + cdnOrigin + "; img-src 'self' data:" + cdnOrigin +
                       "; font-src 'self' data:" + cdnOrigin +
                       "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return {std::move(page), std::move(policy)};
}
