/*
 * Parses ini text into a flat list of entries, each tagged with the index of the section header it
 * came under, and answers lookups from that list. Parse strips a leading byte order mark, splits
 * on '\n', trims each line and keeps only key=value lines that follow some header. Find, GetString
 * and GetInt all resolve through the first section of a matching name. WriteIniString edits the
 * file as text lines instead. It then replaces the file through a temporary file and a rename,
 * carrying over owner, group and mode.
 */
#include "platform/ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/ascii.h"

namespace varnguard::platform {
namespace {

constexpr std::string_view Trim(std::string_view text) { return TrimAsciiWhiteSpace(text); }

// A trailing '\n' adds no empty last line, since the loop stops when text runs out: "a\nb" and
// "a\nb\n" both give {"a","b"}. A '\r' stays on its line for callers to trim.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "[name]" → name; nullopt for other lines.
std::optional<std::string_view> SectionName(std::string_view line) {
  // Callers trim lines before this test, so an indented header still counts.
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  const std::size_t close = line.find(']');
  // Without a closing bracket the rest of the line becomes the name, since find gives npos and
  // substr then takes everything.
  return Trim(line.substr(0, close));
}

bool SplitKeyValue(std::string_view line, std::string_view* key, std::string_view* value) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  // A line such as "=5" has an empty key and is rejected, while an empty value is kept.
  return !key->empty();
}

std::string_view StripDefaultBom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  std::optional<std::string> section;
  int section_index = -1;
  // section_index counts headers, so two "[a]" headers get different indexes and Find can keep
  // later sections of the same name out.
  for (std::string_view line : SplitLines(StripDefaultBom(text))) {
    line = Trim(line);
    if (auto name = SectionName(line)) {
      section = std::string(*name);
      ++section_index;
      continue;
    }
    std::string_view key, value;
    // Key lines before the first header are dropped.
    if (!section || !SplitKeyValue(line, &key, &value)) continue;
    // Quotes come off only when there are at least two characters and both ends carry the same
    // mark: 'x' gives x, while 'x" or a lone quote is kept as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    ini.entries_.push_back({section_index, *section, std::string(key), std::string(value)});
  }
  return ini;
}

IniFile IniFile::Load(const std::filesystem::path& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return IniFile();
  return Parse(text);
}

std::optional<std::string_view> IniFile::Find(std::string_view section,
                                              std::string_view key) const {
  // Only the first section of a name counts, as with the Windows functions.
  int first_section = -1;
  for (const Entry& entry : entries_) {
    if (!EqualsIgnoreAsciiCase(entry.section, section)) continue;
    // The first matching entry fixes which section counts. Entries of other names in between are
    // skipped, and the scan stops at the first entry of a later same-named section, so a key found
    // only there is missing.
    if (first_section < 0) first_section = entry.section_index;
    if (entry.section_index != first_section) break;
    if (EqualsIgnoreAsciiCase(entry.key, key)) return std::string_view(entry.value);
  }
  return std::nullopt;
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view fallback, std::size_t max_length) const {
  const std::optional<std::string_view> value = Find(section, key);
  std::string_view text = value ? *value : fallback;
  // substr clamps to the text length, so a value shorter than max_length comes back whole; a
  // fallback is cut the same way.
  return std::string(text.substr(0, max_length));
}

std::int32_t IniFile::GetInt(std::string_view section, std::string_view key,
                             std::int32_t fallback) const {
  const std::optional<std::string_view> value = Find(section, key);
  if (!value || value->empty()) return fallback;
  std::string_view text = *value;
  bool negative = false;
  // For "-12abc" the sign is taken, digits 1 and 2 give 12, the loop stops at 'a' and the result
  // is -12; "abc" gives 0, not the fallback.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Unsigned arithmetic wraps modulo 2^32 instead of overflowing; with the negation and the
    // final cast the result is the 32-bit wrapped value, e.g. "4294967295" gives -1.
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (negative) number = 0u - number;
  return static_cast<std::int32_t>(number);
}

bool WriteIniString(const std::filesystem::path& path, std::string_view section,
                    std::string_view key, std::string_view value, bool private_file) {
  std::string text;
  // The return value is ignored, so a file that exists but cannot be read is handled like a
  // missing one.
  ReadWholeFile(path, &text);  // a missing file starts empty
  std::vector<std::string_view> lines = SplitLines(StripDefaultBom(text));
  // Line ends follow the file: any "\r\n" in it, or an empty file, gives "\r\n" on every line
  // written back, otherwise "\n".
  const std::string eol = text.find("\r\n") != std::string::npos || text.empty() ? "\r\n" : "\n";
  const std::string new_line = std::string(key) + "=" + std::string(value);

  // Find the first section of the name, the key inside it and its last line.
  std::optional<std::size_t> section_line, key_line, section_end;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i]);
    if (auto name = SectionName(line)) {
      // A header after the found section ends the search, so later sections of the same name are
      // never touched.
      if (section_line) break;
      if (EqualsIgnoreAsciiCase(*name, section)) section_line = i;
      continue;
    }
    if (!section_line) continue;
    std::string_view k, v;
    if (!key_line && SplitKeyValue(line, &k, &v) && EqualsIgnoreAsciiCase(k, key)) key_line = i;
    // section_end follows the last non-blank line of the section, so an added key goes before the
    // blank lines that separate it from the next header.
    if (!line.empty()) section_end = i;
  }

  // Every line is written back with the chosen line end, so a '\r' left on a line by SplitLines is
  // removed first to keep it from doubling.
  std::vector<std::string> out(lines.begin(), lines.end());
  for (std::string& line : out) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (key_line) {
    out[*key_line] = new_line;
  } else if (section_line) {
    // When the section has no non-blank line after its header, the key goes right after the
    // header.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(section_end.value_or(*section_line) + 1),
               new_line);
  } else {
    // A blank line separates the new section from existing text that ends in a non-blank line.
    if (!out.empty() && !Trim(out.back()).empty()) out.emplace_back();
    out.push_back("[" + std::string(section) + "]");
    out.push_back(new_line);
  }

  // The file keeps its byte order mark: without it, what follows the mark
  // would be read as the file's start, and a second mark as the first.
  std::string result = text.starts_with("\xEF\xBB\xBF") ? "\xEF\xBB\xBF" : "";
  for (const std::string& line : out) result += line + eol;

  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    // The temporary name is the path with ".tmp" appended, and truncation overwrites anything
    // already there.
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << result;
    if (!file.flush()) return false;
  }
  std::error_code ec;
  struct stat old;
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing) {
    // The new file is the old one's: its owner and group too, so a file
    // the service reads through its group (0640, root:varnguard) stays
    // readable after an administrator changed it as root.  A user who may
    // not give the file away keeps it as it comes.
    if (::chown(temp.c_str(), old.st_uid, old.st_gid) != 0) {
      // When the owner cannot be given away, only the group is changed, and a failure there is
      // ignored too.
      [[maybe_unused]] const int ignored =
          ::chown(temp.c_str(), static_cast<uid_t>(-1), old.st_gid);
    }
  }
  // 0600 applies whether or not the file existed; otherwise an existing file's mode bits, setuid,
  // setgid and sticky included, are copied.
  if (private_file) {
    std::filesystem::permissions(
        temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  } else if (replacing) {
    std::filesystem::permissions(temp, static_cast<std::filesystem::perms>(old.st_mode & 07777),
                                 ec);
  }
  // The result depends on this rename: a failure here makes the call return false.
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace varnguard::platform
