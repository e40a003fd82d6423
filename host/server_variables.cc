/*
 * Resolves the server variables that filters and extensions ask for, and copies them out in the
 * library's calling style. LookUpServerVariable maps a name to a view into the request head, the
 * request state, the connection or a caller-owned scratch string that it fills when a value must
 * be built. CopyOut writes that view as a zero-terminated string into the caller's buffer.
 * GetServerVariable chains the two, so the scratch string lives until the copy is made.
 */
#include "host/server_variables.h"

#include <cstring>

#include "common/ascii.h"
#include "host/http_text.h"

namespace varnguard::host {

namespace http = boost::beast::http;

bool LookUpServerVariable(std::string_view name, const http::fields& headers,
                          const RequestState& request, const ConnectionInfo& connection,
                          std::string* scratch, std::string_view* value) {
  // The size check sends a bare "HTTP_" on to the named variables, where it matches nothing and
  // returns false; "HTTPS" lacks the underscore and also reaches its own branch below.
  if (StartsWithIgnoreAsciiCase(name, "HTTP_") && name.size() > 5) {
    // HTTP_ACCEPT_ENCODING is the header Accept-Encoding: underscores stand
    // for dashes, so a header spelt with underscores never answers here.
    const std::string_view header = name.substr(5);
    const auto matches = [header](std::string_view field_name) {
      if (field_name.size() != header.size()) return false;
      for (std::size_t i = 0; i < header.size(); ++i) {
        // Both sides are compared in lower case, and an underscore in the variable wants a dash:
        // HTTP_X_FOO matches "X-Foo" and "x-foo", but never a header sent as "X_Foo".
        const char want = header[i] == '_' ? '-' : AsciiToLower(header[i]);
        if (AsciiToLower(field_name[i]) != want) return false;
      }
      return true;
    };
    // One header answers with its value as it is; several are joined in
    // `scratch`.
    int found = 0;
    for (const auto& field : headers) {
      if (!matches(std::string_view(field.name_string().data(), field.name_string().size()))) {
        continue;
      }
      const std::string_view field_value(field.value().data(), field.value().size());
      // The first match is only a view into `headers`, with no copy made; a second match seeds
      // `scratch` with it. For example, "Accept: a" and "Accept: b" give "a, b".
      if (++found == 1) {
        *value = field_value;
        continue;
      }
      if (found == 2) scratch->assign(*value);
      scratch->append(", ").append(field_value);
      *value = *scratch;
    }
    return found > 0;
  }
  if (StartsWithIgnoreAsciiCase(name, "HEADER_") && name.size() > 7) {
    // The rest of the name is looked up as spelt, with no underscore-to-dash change; beast
    // compares field names case-insensitively and returns the first of any repeated header.
    const auto field = headers.find(boost::beast::string_view(name.data() + 7, name.size() - 7));
    if (field == headers.end()) return false;
    *value = std::string_view(field->value().data(), field->value().size());
    return true;
  }
  const auto is = [&](std::string_view candidate) {
    return EqualsIgnoreAsciiCase(name, candidate);
  };
  if (is("QUERY_STRING")) {
    *value = request.query;
  } else if (is("URL") || is("PATH_INFO") || is("SCRIPT_NAME")) {
    *value = request.url;
  } else if (is("REQUEST_METHOD")) {
    *value = request.method;
  } else if (is("SERVER_NAME")) {
    *value = request.host_name.empty() ? std::string_view(connection.local_addr)
                                       : std::string_view(request.host_name);
  } else if (is("SERVER_PORT")) {
    *value = connection.local_port;
  } else if (is("REMOTE_ADDR") || is("REMOTE_HOST")) {
    *value = connection.remote_addr;
  } else if (is("REMOTE_PORT")) {
    *value = connection.remote_port;
  } else if (is("LOCAL_ADDR")) {
    *value = connection.local_addr;
  } else if (is("SCRIPT_TRANSLATED") || is("PATH_TRANSLATED")) {
    *value = request.physical;
  } else if (is("SERVER_PROTOCOL")) {
    *value = request.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  } else if (is("SERVER_SOFTWARE")) {
    *value = kServer;
  } else if (is("GATEWAY_INTERFACE")) {
    *value = "CGI/1.1";
  } else if (is("HTTPS")) {
    *value = connection.secure ? "on" : "off";
  } else if (is("SERVER_PORT_SECURE")) {
    *value = connection.secure ? "1" : "0";
  } else if (is("CONTENT_LENGTH")) {
    *scratch = std::to_string(request.body ? request.body->size() : 0);
    *value = *scratch;
  } else if (is("CONTENT_TYPE")) {
    // A missing Content-Type gives an empty view, and the lookup still returns true.
    const auto type = headers[http::field::content_type];
    *value = std::string_view(type.data(), type.size());
  } else if (is("INSTANCE_ID")) {
    *value = request.site ? std::string_view(request.site->id) : std::string_view();
  } else if (is("APPL_MD_PATH")) {
    *scratch = "/LM/W3SVC/" + (request.site ? request.site->id : std::string()) + "/ROOT";
    *value = *scratch;
  } else if (is("APPL_PHYSICAL_PATH")) {
    *scratch = request.site ? request.site->document_root : std::string("/");
    // This keeps one trailing slash, so "/srv/www" becomes "/srv/www/".
    if (scratch->back() != '/') *scratch += '/';
    *value = *scratch;
  } else if (is("VG_PROXIED")) {
    // Ours: "1" when an upstream application answers the URL, so a filter
    // knows the host's files are not what the client gets.
    *value = request.site && request.site->GoesUpstream(request.url) ? "1" : "0";
  } else if (is("UNENCODED_URL")) {
    *value = request.target;
  } else if (is("AUTH_TYPE") || is("AUTH_USER") || is("LOGON_USER") || is("REMOTE_USER") ||
             is("AUTH_PASSWORD")) {
    *value = "";
  } else if (is("ALL_HTTP") || is("ALL_RAW")) {
    const bool raw = is("ALL_RAW");
    scratch->clear();
    // ALL_HTTP upper-cases each name, turns dashes into underscores and adds "HTTP_", then a colon
    // with no space and a "\n" ending. ALL_RAW keeps names as sent, with ": " and CRLF.
    // "User-Agent: x" gives "HTTP_USER_AGENT:x\n" or "User-Agent: x\r\n".
    for (const auto& field : headers) {
      std::string header(field.name_string().data(), field.name_string().size());
      if (!raw) {
        for (char& c : header) c = c == '-' ? '_' : AsciiToUpper(c);
        scratch->append("HTTP_").append(header).append(":");
      } else {
        scratch->append(header).append(": ");
      }
      scratch->append(field.value().data(), field.value().size()).append(raw ? "\r\n" : "\n");
    }
    *value = *scratch;
  } else {
    // Unknown names fail here, and GetServerVariable reports them as ERROR_INVALID_INDEX.
    return false;
  }
  return true;
}

BOOL CopyOut(std::string_view value, LPVOID buffer, LPDWORD size, DWORD* error) {
  if (!size) {
    *error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // The count includes the terminating zero, so a 5-byte value needs 6. It is reported on both
  // success and shortage, which lets a caller probe with a null buffer and then retry.
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    *error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = needed;
  return TRUE;
}

BOOL GetServerVariable(std::string_view name, const http::fields& headers,
                       const RequestState& request, const ConnectionInfo& connection, LPVOID buffer,
                       LPDWORD size, DWORD* error) {
  // This is owned here so that a built value stays alive until CopyOut has copied it.
  std::string scratch;
  std::string_view value;
  if (!LookUpServerVariable(name, headers, request, connection, &scratch, &value)) {
    *error = ERROR_INVALID_INDEX;
    return FALSE;
  }
  return CopyOut(value, buffer, size, error);
}

}  // namespace varnguard::host
