// The file server's content-type table: file extension (lower case, with its dot) to media
// type, generated at build time from mime.types and mime.overrides beside this file.
#pragma once

#include <span>
#include <string_view>

struct TContentTypeRow {
  std::string_view Extension;  // ".html"
  std::string_view MediaType;  // "text/html", never with a charset
};

// Every row, sorted by extension.
std::span<const TContentTypeRow> ContentTypeTable();

// The media type of a file by the extension of its name, compared in lower case;
// "application/octet-stream" for an unknown extension or a name without one.
std::string_view ContentTypeOf(std::string_view AFileName);
