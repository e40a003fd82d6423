/*
 * Splits a request's query, cookies and body into Input entries, each tagged with a Where kind and
 * a dotted location, for the protection checks to inspect. ReadBody picks a reader from the
 * Content-Type: ReadMultipart, ReadUrlencoded or ReadJson (through JsonReader). Each reader stops
 * after kMaxFields fields or at text it cannot parse, and appends the unread rest as one raw
 * value. Every reader only appends to the caller's vector and keeps no state of its own.
 */
#include "engine/protect/inputs.h"

#include <cstdint>

#include "common/ascii.h"
#include "engine/protect/normalize.h"

namespace varnguard::protect {
namespace {

// Builds "<prefix>.<name>" with the name cut to kMaxNameInLocation bytes, so a long name cannot
// bloat every location. An empty name gives "<prefix>.".
std::string Located(std::string_view prefix, std::string_view name) {
  std::string location(prefix);
  location += '.';
  location.append(name.substr(0, kMaxNameInLocation));
  return location;
}

void Add(Inputs* inputs, Where where, std::string location, std::string value) {
  inputs->push_back(Input{where, std::move(location), std::move(value)});
}

// ---- JSON -------------------------------------------------------------------

class JsonReader {
 public:
  // A recursive-descent reader over `text`. pos_ is the read position, fields_ counts the string
  // values added, and good_ marks the end of the last string value, where ReadJson resumes after a
  // fault.
  JsonReader(std::string_view text, Inputs* inputs) : text_(text), inputs_(inputs) {}

  // Reads the whole text; stops at the first fault (a cut-off body ends in
  // one), leaving what was read.
  bool Read() {
    SkipSpace();
    std::string path = "json";
    // The location path grows as members and elements are entered and is cut back after each
    // value, so one string serves the whole tree.
    if (!Value(&path, 0)) return false;
    SkipSpace();
    // Trailing bytes after a complete value also count as a fault, and ReadJson keeps them.
    return pos_ == text_.size();
  }
  // Where the text is no longer understood: after the last value read whole.
  std::size_t position() const { return good_; }
  std::size_t fields() const { return fields_; }

 private:
  // Nesting deeper than this makes Value fail, so a body of thousands of "[" ends as a raw value
  // instead of a deep recursion.
  static constexpr int kMaxDepth = 64;

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Value(std::string* path, int depth) {
    // Only string values are counted against kMaxFields, so a document of many strings stops here
    // and the rest becomes raw.
    if (depth > kMaxDepth || pos_ >= text_.size() || fields_ >= kMaxFields) return false;
    const char c = text_[pos_];
    if (c == '{') return Object(path, depth);
    if (c == '[') return Array(path, depth);
    if (c == '"') {
      std::string value;
      if (!String(&value)) return false;
      ++fields_;
      Add(inputs_, Where::kFormArg, *path, std::move(value));
      // good_ moves only after a string, never after a number, literal or closing bracket.
      good_ = pos_;
      return true;
    }
    // A number or a literal: nothing to inspect.
    const std::size_t start = pos_;
    // A number or literal runs to the next delimiter or white space.
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
           text_[pos_] != ' ' && text_[pos_] != '\n' && text_[pos_] != '\r' &&
           text_[pos_] != '\t') {
      ++pos_;
    }
    const std::string_view word = text_.substr(start, pos_ - start);
    if (word == "true" || word == "false" || word == "null") return true;
    if (word.empty()) return false;
    // Only the characters are checked, not the number's form, so "1-2e" passes. Nothing is added,
    // since a number carries no text to inspect.
    for (char d : word) {
      if (!((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E')) {
        return false;
      }
    }
    return true;
  }

  bool Object(std::string* path, int depth) {
    ++pos_;  // '{'
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      // Keys must be strings; an unquoted key fails the whole read here.
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      std::string key;
      if (!String(&key)) return false;
      const std::size_t old = path->size();
      path->push_back('.');
      path->append(std::string_view(key).substr(0, kMaxNameInLocation));
      // The key is added in full as kArgName, though the path holds at most kMaxNameInLocation
      // bytes of it. An empty key adds nothing but still gets a "json." location segment.
      if (!key.empty()) Add(inputs_, Where::kArgName, *path, key);
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      SkipSpace();
      if (!Value(path, depth + 1)) return false;
      // Restoring the old size drops ".key" before the next member, so siblings do not nest in
      // each other's paths.
      path->resize(old);
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != '}') return false;
      ++pos_;
      return true;
    }
  }

  bool Array(std::string* path, int depth) {
    ++pos_;  // '['
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      SkipSpace();
      const std::size_t old = path->size();
      path->push_back('.');
      // Elements are named by index: the second element of "items" is at "json.items.1".
      path->append(std::to_string(index));
      if (!Value(path, depth + 1)) return false;
      path->resize(old);
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != ']') return false;
      ++pos_;
      return true;
    }
  }

  long Hex4(std::size_t at) const {
    // -1 when fewer than four bytes remain or any of them is not hexadecimal.
    if (at + 4 > text_.size()) return -1;
    long value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = HexDigitValue(text_[at + i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // A string with its escapes decoded (\u escapes, surrogate pairs included).
  bool String(std::string* out) {
    ++pos_;  // '"'
    while (pos_ < text_.size()) {
      // Raw control bytes inside a string are kept as they are, not rejected.
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': {
          long cp = Hex4(pos_);
          if (cp < 0) return false;
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            const long low = Hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          AppendUtf8(static_cast<char32_t>(cp), out);
          break;
        }
        default: out->push_back(e); break;  // \" \\ \/ and anything else as itself
      }
    }
    return false;
  }

  std::string_view text_;
  Inputs* inputs_;
  std::size_t pos_ = 0;
  std::size_t good_ = 0;
  std::size_t fields_ = 0;
};

// ---- multipart ------------------------------------------------------------------

// The value of parameter `name` (name="x", filename="y") in a part header.
bool HeaderParameter(std::string_view header, std::string_view name, std::string* value) {
  // The parameter is found in the lowered copy but its value is taken from `header`, so values
  // such as a boundary keep their case.
  const std::string lower = AsciiLower(header);
  std::size_t at = 0;
  while ((at = lower.find(name, at)) != std::string::npos) {
    // The word-start test keeps "name" from matching inside "filename": there the byte before is
    // 'e'.
    const bool starts_word =
        at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t';
    std::size_t p = at + name.size();
    while (p < lower.size() && lower[p] == ' ') ++p;
    if (!starts_word || p >= lower.size() || lower[p] != '=') {
      at += name.size();
      continue;
    }
    ++p;
    while (p < lower.size() && lower[p] == ' ') ++p;
    // A quoted value runs to the next quote, or to the end when it is never closed. An unquoted
    // one runs to ";" and is trimmed.
    if (p < header.size() && header[p] == '"') {
      const std::size_t end = header.find('"', p + 1);
      *value = std::string(header.substr(
          p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1));
    } else {
      const std::size_t end = header.find(';', p);
      *value = std::string(TrimAsciiWhiteSpace(
          header.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p)));
    }
    return true;
  }
  return false;
}

}  // namespace

void ReadUrlencoded(std::string_view text, std::string_view prefix, Where value_kind,
                    Inputs* inputs) {
  std::size_t fields = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Past kMaxFields, everything from the current pair on is added as one value at the bare
    // prefix, unsplit.
    if (++fields > kMaxFields) {
      Add(inputs, value_kind, std::string(prefix), PercentDecode(text.substr(pos), true));
      return;
    }
    std::size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(pos, end - pos);
    pos = end + 1;
    // Empty pairs ("a=1&&b=2", or a trailing "&") are skipped. With an empty text the loop runs
    // once, finds an empty pair and ends.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    // A lone "=" is skipped. "=x" still adds "x" as a value at "<prefix>.".
    if (name.empty() && (eq != std::string_view::npos && value.empty())) continue;
    std::string location = Located(prefix, name);
    if (!name.empty()) Add(inputs, Where::kArgName, location, name);
    if (eq == std::string_view::npos) {
      // A bare word ("?<script>") is a value as much as a name.
      Add(inputs, value_kind, std::move(location), name);
    } else if (!value.empty()) {
      Add(inputs, value_kind, std::move(location), std::move(value));
    }
  }
}

void ReadCookies(std::string_view header, Inputs* inputs) {
  std::size_t pos = 0;
  std::size_t fields = 0;
  // When the field limit stops the loop, pos is still at the first unread pair, which the last
  // line keeps.
  while (pos < header.size() && ++fields <= kMaxFields) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view pair = TrimAsciiWhiteSpace(header.substr(pos, end - pos));
    pos = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name(TrimAsciiWhiteSpace(pair.substr(0, eq)));
    const std::string location = Located("cookie", name);
    if (!name.empty()) Add(inputs, Where::kArgName, location, name);
    if (eq != std::string_view::npos) {
      std::string_view value = TrimAsciiWhiteSpace(pair.substr(eq + 1));
      // Surrounding double quotes are stripped before decoding. Cookie values decode "%" escapes
      // but leave "+" as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) Add(inputs, Where::kCookie, location, PercentDecode(value, false));
    }
  }
  // Only reached with unread bytes when kMaxFields cut the loop short.
  if (pos < header.size()) Add(inputs, Where::kCookie, "cookie", std::string(header.substr(pos)));
}

void ReadJson(std::string_view text, Inputs* inputs) {
  JsonReader reader(text, inputs);
  if (reader.Read()) return;
  // The rest after a fault (a cut-off or malformed text) is still looked at.
  const std::size_t at = std::min(reader.position(), text.size());
  if (at < text.size()) Add(inputs, Where::kRawBody, "json", std::string(text.substr(at)));
}

std::string MultipartBoundary(std::string_view content_type) {
  std::string boundary;
  if (!HeaderParameter(content_type, "boundary", &boundary)) return {};
  return boundary;
}

void ReadMultipart(std::string_view body, std::string_view boundary, Inputs* inputs) {
  if (boundary.empty()) {
    Add(inputs, Where::kRawBody, "body", std::string(body));
    return;
  }
  const std::string delimiter = "--" + std::string(boundary);
  // A body that never holds "--<boundary>" is inspected whole as raw.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) {
    Add(inputs, Where::kRawBody, "body", std::string(body));
    return;
  }
  std::size_t parts = 0;
  while (pos != std::string_view::npos && ++parts <= kMaxFields) {
    pos += delimiter.size();
    // "--" right after a delimiter closes the body. Anything after it, such as an epilogue, is not
    // read.
    if (body.substr(pos, 2) == "--") return;  // the closing delimiter
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) {
      Add(inputs, Where::kRawBody, "form", std::string(body.substr(pos)));
      return;
    }
    const std::string_view head = body.substr(pos, head_end - pos);
    const std::size_t data_start = head_end + 4;
    // A part's data ends at CRLF plus the next delimiter. When none follows, the data runs to the
    // end of the body and this part is the last.
    std::size_t next = body.find("\r\n" + delimiter, data_start);
    const std::string_view data = body.substr(
        data_start, next == std::string_view::npos ? std::string_view::npos : next - data_start);
    std::string name;
    std::string file_name;
    // Parameters are looked for in the Content-Disposition line only.
    std::string_view disposition;
    // Walks the header lines. If several are Content-Disposition lines, the last one is used.
    // Stepping past "\r\n" ends the loop once the final line is read.
    for (std::size_t line = 0; line <= head.size();) {
      std::size_t line_end = head.find("\r\n", line);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view text = head.substr(line, line_end - line);
      // Longer than 20 bytes, so a bare "Content-Disposition:" with nothing after it is ignored.
      if (text.size() > 20 && EqualsIgnoreAsciiCase(text.substr(0, 20), "content-disposition:")) {
        disposition = text;
      }
      line = line_end + 2;
    }
    // Without a name parameter, name stays empty and the location becomes "form." or "file.".
    HeaderParameter(disposition, "name", &name);
    const bool is_file = HeaderParameter(disposition, "filename", &file_name);
    // Any filename parameter makes the part a file, even an empty one; only the first
    // kFileDataBytes of its content are kept.
    if (is_file) {
      const std::string location = Located("file", name);
      if (!file_name.empty()) Add(inputs, Where::kFileName, location, file_name);
      if (!data.empty()) {
        Add(inputs, Where::kFileData, location, std::string(data.substr(0, kFileDataBytes)));
      }
    } else {
      const std::string location = Located("form", name);
      if (!name.empty()) Add(inputs, Where::kArgName, location, name);
      if (!data.empty()) Add(inputs, Where::kFormArg, location, std::string(data));
    }
    if (next == std::string_view::npos) return;
    // Skips the CRLF so that pos sits on the next delimiter, which the loop steps over.
    pos = next + 2;
  }
}

void ReadBody(std::string_view body, std::string_view content_type, Inputs* inputs) {
  if (body.empty()) return;
  // Only the media type before ";" is compared, trimmed and lowered, so "Application/JSON;
  // charset=utf-8" counts as "application/json".
  const std::string type =
      AsciiLower(TrimAsciiWhiteSpace(content_type.substr(0, content_type.find(';'))));
  if (type == "multipart/form-data") {
    ReadMultipart(body, MultipartBoundary(content_type), inputs);
    return;
  }
  if (type == "application/x-www-form-urlencoded") {
    ReadUrlencoded(body, "form", Where::kFormArg, inputs);
    return;
  }
  // A body without a Content-Type is sniffed from its first 64 bytes: a leading "{" or "[" after
  // white space means JSON.
  const std::string_view start = TrimAsciiWhiteSpace(body.substr(0, 64));
  const bool json_type = type == "application/json" || type == "text/json" ||
                         (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
  if (json_type ||
      (type.empty() && !start.empty() && (start.front() == '{' || start.front() == '['))) {
    ReadJson(body, inputs);
    return;
  }
  // An untyped body with any "=" is read as a form. Any other type, including text/plain or XML,
  // is kept whole.
  if (type.empty() && body.find('=') != std::string_view::npos) {
    ReadUrlencoded(body, "form", Where::kFormArg, inputs);
    return;
  }
  Add(inputs, Where::kRawBody, "body", std::string(body));
}

}  // namespace varnguard::protect
