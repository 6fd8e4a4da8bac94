#pragma once
// multipart/form-data request bodies (RFC 7578 over the RFC 2046 framing).
//
// The server has read the whole body already (within the route's body
// limit), so the parser works on it in place: a part's data is a view into
// the body text, and a form must not outlive the text it was parsed from.
// Line ends may be CRLF or a bare LF; the preamble before the first
// delimiter and the epilogue after the closing one are ignored.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/http/context.h"

namespace taskwren::http {

// Kind of every parse failure; limit breaches also carry
// kMultipartTooLarge so a caller can tell them apart.
inline constexpr std::string_view kMultipartError = "multipart";
inline constexpr std::string_view kMultipartTooLarge = "multipart_too_large";

inline constexpr std::string_view kErrNotMultipart = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kErrNoBoundary = "no multipart boundary param in Content-Type";

struct MultipartLimits {
  size_t max_parts = 1000;
  // Header block of one part (all its header lines together).
  size_t max_header_bytes = 16 << 10;
  // Content of one part.
  size_t max_part_bytes = SIZE_MAX;
};

struct FormPart {
  std::vector<HeaderField> headers;  // as sent, in order
  // From Content-Disposition when its type is "form-data"; otherwise empty.
  std::string name;
  // As sent, directories included (callers keep only the last element).
  std::string filename;
  std::string content_type;  // the part's Content-Type ("" when absent)
  std::string_view data;     // view into the parsed body

  // A file part is one with a non-empty file name; the rest are values.
  bool IsFile() const { return !filename.empty(); }
  // First value of a part header, case-insensitive; "" when absent.
  std::string Header(std::string_view header) const;
};

struct MultipartForm {
  std::vector<FormPart> parts;  // in body order

  // The file parts of a field, in body order.
  std::vector<const FormPart*> Files(std::string_view field) const;
  // The first value (non-file) part of a field.
  std::optional<std::string_view> Value(std::string_view field) const;
};

// A media type ("multipart/form-data; boundary=x") split into its type,
// lower-cased, and its parameters (names lower-cased; quoted values
// unquoted; RFC 2231 "name*=charset'lang'%XX" values decoded when the
// charset is UTF-8 or US-ASCII and stored under the plain name, taking
// precedence). A duplicate parameter or a malformed list fails.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a multipart/form-data Content-Type value: kErrNotMultipart
// for another (or an unparsable) type, kErrNoBoundary without one.
Result<std::string> FormDataBoundary(std::string_view content_type);

// Parses a body framed by `boundary`.
Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary,
                                     const MultipartLimits& limits = {});

// The request's Content-Type checked, then its body parsed. The form's
// views point into c.Body().
Result<MultipartForm> ParseMultipartForm(const Context& c, const MultipartLimits& limits = {});

}  // namespace taskwren::http
