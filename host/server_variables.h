// The server variables filters and extensions read (GetServerVariable,
// HSE_REQ_MAP_URL_TO_PATH's root): looked up from the request's head, its
// state and the connection, with no state of their own.
#ifndef VARNGUARD_HOST_SERVER_VARIABLES_H_
#define VARNGUARD_HOST_SERVER_VARIABLES_H_

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "host/request_state.h"
#include "isapi/isapi.h"

namespace varnguard::host {

// The value of variable `name` (case-insensitive): false when there is no
// such variable, or for HTTP_x when the request has no such header.
// `*value` points into `headers`, `request`, `connection` or `*scratch`,
// which holds values that had to be made (joined headers, ALL_HTTP, ...).
bool LookUpServerVariable(std::string_view name, const boost::beast::http::fields& headers,
                          const RequestState& request, const ConnectionInfo& connection,
                          std::string* scratch, std::string_view* value);

// Copies a value and its terminating zero for a library: the size probe
// with no buffer, or a buffer too small, fails with ERROR_INSUFFICIENT_BUFFER
// and the size needed in `*size`; a null `size` fails with
// ERROR_INVALID_PARAMETER.  The error goes to `*error`.
BOOL CopyOut(std::string_view value, LPVOID buffer, LPDWORD size, DWORD* error);

// GetServerVariable for a library: ERROR_INVALID_INDEX for an unknown
// variable, else as CopyOut.
BOOL GetServerVariable(std::string_view name, const boost::beast::http::fields& headers,
                       const RequestState& request, const ConnectionInfo& connection, LPVOID buffer,
                       LPDWORD size, DWORD* error);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_SERVER_VARIABLES_H_
