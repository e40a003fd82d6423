// Compiled pattern databases kept on disk between worker starts.
//
// Compiling the protection rules takes most of a worker's start (seconds of
// CPU with the package's rules), and every reset starts a worker that
// compiles the same rules again.  With a cache folder set (the ini key
// `rulecache`), each compiled database is stored under a name made from
// what it was compiled from, and a later compile of the very same input
// loads it instead.  A stored entry holds that input in full and is used
// only when it is byte for byte the input asked for, so a name collision
// can never hand out the wrong database.
//
// The folder and its entries are trusted only when nobody else can write
// them: the folder and each entry must belong to this user or to root and
// must not be writable by group or others; otherwise the cache is passed by
// (compiling as without it).  Entries are written to a temporary name and
// renamed into place, so a reader sees a whole entry or none; at most
// kMaxEntries stay, the least recently used going first.  Every failure of
// the cache only costs the compile it would have saved.
//
// Thread-safe.
#ifndef VARNGUARD_ENGINE_CORE_PATTERN_CACHE_H_
#define VARNGUARD_ENGINE_CORE_PATTERN_CACHE_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnguard::pattern_cache {

inline constexpr std::size_t kMaxEntries = 64;

// The folder of the cache; empty turns it off (the default).  The folder is
// made (mode 0700) when its parent exists and it does not.
void SetFolder(const std::filesystem::path& folder);
std::filesystem::path Folder();

// The stored database of `input`, or nothing.
std::optional<std::string> Load(std::string_view input);

// Stores `database` as the one of `input`; failures are silent.
void Store(std::string_view input, std::string_view database);

}  // namespace varnguard::pattern_cache

#endif  // VARNGUARD_ENGINE_CORE_PATTERN_CACHE_H_
