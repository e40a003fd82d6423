// blocks.jsonl: one JSON line for every request any check of the engine
// blocks, for tools that read what a person reads in the attack log.
//
// The file is <root>/log/blocks.jsonl, written only when the ini key
// `blocklog` is 1.  Each line is one object with the fields time (UTC,
// "2026-12-15T03:24:30Z"), client, host, method, url, check, rule, location
// and excerpt.  Texts are UTF-8 (GBK texts are converted), cut to a bounded
// length and escaped for JSON; "<", ">" and "&" are written as \u escapes so
// a browser never reads markup in the file.  The log console does not list
// it: it shows attack logs only.
//
// The file is kept under `blocklogmax` megabytes: when a line would take it
// past that, it becomes blocks.jsonl.1 (replacing the one before) and a new
// file starts, so a flood of attacks cannot fill the disk through it.
//
// Safe between threads and processes (the worker that finishes and the one
// that takes over after a reset): each line is one append under an exclusive
// lock of the file.  A line that cannot be written costs one event-log entry
// and is dropped.
#ifndef VARNGUARD_ENGINE_PROTECT_BLOCK_LOG_H_
#define VARNGUARD_ENGINE_PROTECT_BLOCK_LOG_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/engine.h"

namespace varnguard::protect {

inline constexpr std::string_view kBlockLogName = "blocks.jsonl";

// Longest field value written; longer ones are cut and end in "...".
inline constexpr std::size_t kBlockLogFieldBytes = 512;

struct BlockRecord {
  std::string_view client;
  std::string_view host;
  std::string_view method;
  std::string_view url;       // path, and "?" and the query when there is one
  std::string_view check;     // "urlsql", "webshell", "protection", ...
  std::string_view rule;      // the rule entry or rule id
  std::string_view location;  // "url", "body", "args.id", ...
  std::string_view excerpt;
};

// The JSON line of `record` at `time` (seconds since 1970), with its "\n".
std::string BlockLogLine(const BlockRecord& record, std::int64_t time);

// Appends the line of `record` to <root>/log/blocks.jsonl when blocklog is 1.
void WriteBlockLog(Engine& engine, const BlockRecord& record);

// Appends `text` to the file at `path` (made with mode 0640 when missing) in
// one write.  When the file holds bytes and `text` would take it past
// `cap_bytes` (0: no cap), the file is first renamed to `path` + ".1",
// replacing that one, and `text` starts a new file; a text longer than the
// cap is still written, alone.  An exclusive flock on the opened file orders
// writers of any process; a writer that finds the name moved on to a new file
// while it waited opens the name again.  False when the text was not written.
bool AppendToCappedFile(const std::filesystem::path& path, std::string_view text,
                        std::uint64_t cap_bytes);

}  // namespace varnguard::protect

#endif  // VARNGUARD_ENGINE_PROTECT_BLOCK_LOG_H_
