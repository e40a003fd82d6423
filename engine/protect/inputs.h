// The inputs of a request as the protection layer inspects them: each value
// with the kind of place it came from and a location that names it in logs
// ("args.id", "cookie.sid", "json.user.name", "header.user-agent").
//
// The readers never fail: a malformed or cut-off query, cookie, JSON or
// multipart text yields the inputs read up to the fault, and the rest of it
// as one raw value, so nothing is skipped unseen.  Pure functions; any thread.
#ifndef VARNGUARD_ENGINE_PROTECT_INPUTS_H_
#define VARNGUARD_ENGINE_PROTECT_INPUTS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard::protect {

enum class Where : unsigned {
  kPath,       // the URL path
  kQueryArg,   // a query argument's value
  kArgName,    // the name of a query or form argument, cookie or JSON key
  kCookie,     // a cookie's value
  kHeader,     // a header's value (User-Agent is kUserAgent)
  kUserAgent,  // the User-Agent header
  kFormArg,    // a value of a posted form (urlencoded or multipart) or JSON body
  kRawBody,    // a body of another type, whole
  kFileName,   // the file name of an uploaded file
  kFileData,   // the start of an uploaded file's content
};
inline constexpr std::size_t kWhereCount = 10;

struct Input {
  Where where;
  std::string location;
  std::string value;  // as the reader decoded it once; Normalize does the rest
};
using Inputs = std::vector<Input>;

// Fields read from one body at most; the rest of the body becomes one raw
// value, so a body of many tiny fields costs no more than one large field.
inline constexpr std::size_t kMaxFields = 4096;
// Bytes of an uploaded file's content that are inspected.
inline constexpr std::size_t kFileDataBytes = 64 * 1024;
// Longest argument name kept in a location; longer ones are cut.
inline constexpr std::size_t kMaxNameInLocation = 64;

// "a=1&b=2" (a query or an urlencoded body): each value as `value_kind` at
// "<prefix>.<name>", each non-empty name as kArgName.
void ReadUrlencoded(std::string_view text, std::string_view prefix, Where value_kind,
                    Inputs* inputs);

// A Cookie header: "a=1; b=2".
void ReadCookies(std::string_view header, Inputs* inputs);

// A JSON text: every string value as kFormArg at "json.<path>" (members by
// name, array elements by index: "json.items.0.name"), every key as kArgName.
// Numbers, true, false and null carry nothing and are skipped.
void ReadJson(std::string_view text, Inputs* inputs);

// A multipart/form-data body with `boundary`: fields as kFormArg at
// "form.<name>", file names as kFileName and the first kFileDataBytes of
// each file as kFileData at "file.<name>".
void ReadMultipart(std::string_view body, std::string_view boundary, Inputs* inputs);

// A body read by its Content-Type: urlencoded forms, multipart forms and
// JSON by their readers, anything else as one kRawBody value.  A body without
// a known type that starts like JSON is read as JSON, otherwise as a form.
void ReadBody(std::string_view body, std::string_view content_type, Inputs* inputs);

// The boundary parameter of a multipart Content-Type, or empty.
std::string MultipartBoundary(std::string_view content_type);

}  // namespace varnguard::protect

#endif  // VARNGUARD_ENGINE_PROTECT_INPUTS_H_
