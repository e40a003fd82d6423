/*
 * Compiles pattern lists into one block-mode Vectorscan database, optionally through the on-disk
 * cache, and scans text against it. Compile either loads a cached database or compiles and stores
 * one, then passes it to Adopt. Adopt grows one shared prototype scratch under a mutex and bumps a
 * generation counter. Each scanning thread keeps its own clone of the prototype and clones again
 * only after the counter has moved, so a scan normally reaches hs_scan without taking a lock.
 */
#include "engine/core/pattern_set.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "engine/core/pattern_cache.h"

namespace varnguard {
namespace {

// The scratch every thread copies from: grown under the lock whenever a set
// is compiled, so it always fits every live database.  `generation` counts
// the compiles; a thread whose copy is older clones a fresh one.
std::mutex g_prototype_mutex;
hs_scratch_t* g_prototype = nullptr;
std::atomic<unsigned long> g_generation{0};
// Only a tally for loaded_from_cache; relaxed ordering because it orders nothing else.
std::atomic<std::size_t> g_loaded_from_cache{0};

struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  unsigned long generation = 0;
  // Frees this thread's clone when the thread exits.
  ~ThreadScratch() {
    if (scratch) hs_free_scratch(scratch);
  }
};
thread_local ThreadScratch t_scratch;

// The fast path needs no lock. Otherwise the clone is made under the lock and the generation is
// read again there, because Adopt bumps it only while holding the same lock, so the recorded
// number belongs to the prototype that was cloned. Returns nullptr before any set was adopted or
// when cloning fails; the old clone is freed only once a new one exists.
hs_scratch_t* ScratchForThisThread() {
  unsigned long generation = g_generation.load(std::memory_order_acquire);
  if (t_scratch.scratch && t_scratch.generation == generation) return t_scratch.scratch;
  std::lock_guard lock(g_prototype_mutex);
  if (!g_prototype) return nullptr;
  hs_scratch_t* fresh = nullptr;
  if (hs_clone_scratch(g_prototype, &fresh) != HS_SUCCESS) return nullptr;
  if (t_scratch.scratch) hs_free_scratch(t_scratch.scratch);
  t_scratch.scratch = fresh;
  t_scratch.generation = g_generation.load(std::memory_order_relaxed);
  return fresh;
}

// kUtf8 turns on both UTF-8 and Unicode-property mode; bits with no mapping here are dropped.
unsigned ToVectorscanFlags(unsigned flags) {
  unsigned out = 0;
  if (flags & PatternSet::kCaseless) out |= HS_FLAG_CASELESS;
  if (flags & PatternSet::kDotAll) out |= HS_FLAG_DOTALL;
  if (flags & PatternSet::kSingleMatch) out |= HS_FLAG_SINGLEMATCH;
  if (flags & PatternSet::kUtf8) out |= HS_FLAG_UTF8 | HS_FLAG_UCP;
  return out;
}

// context is the MatchCallback given to Scan. A nonzero return makes hs_scan stop with
// HS_SCAN_TERMINATED; the start offset is not used.
int OnMatch(unsigned int id, unsigned long long, unsigned long long to, unsigned int,
            void* context) {
  const auto& callback = *static_cast<const PatternSet::MatchCallback*>(context);
  return callback(id, static_cast<std::size_t>(to)) ? 1 : 0;
}

// What a database is compiled from, as the cache compares it: the library
// version and, for each pattern, its flags, id and expression.
std::string CacheInput(const std::vector<unsigned>& flags, const std::vector<unsigned>& ids,
                       const std::vector<PatternSet::Pattern>& patterns) {
  // Numbers are widened to 64 bits and each expression is preceded by its length, so fields cannot
  // run into each other: patterns "ab","c" and "a","bc" give different inputs. Because of the
  // version and the '\0', the result is never empty.
  std::string input = hs_version();
  input += '\0';
  const auto put = [&input](std::uint64_t value) {
    input.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    put(flags[i]);
    put(ids[i]);
    put(patterns[i].expression.size());
    input += patterns[i].expression;
  }
  return input;
}

}  // namespace

std::unique_ptr<PatternSet> PatternSet::Compile(const std::vector<Pattern>& patterns,
                                                std::string* error, Cache cache) {
  if (patterns.empty()) return nullptr;
  std::vector<const char*> expressions;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  expressions.reserve(patterns.size());
  for (const Pattern& pattern : patterns) {
    expressions.push_back(pattern.expression.c_str());
    flags.push_back(ToVectorscanFlags(pattern.flags));
    ids.push_back(pattern.id);
  }
  hs_database_t* database = nullptr;
  std::string cache_input;
  // cache_input stays empty unless the cache is in use, and its emptiness later decides whether
  // the new database is stored.
  if (cache == Cache::kUse && !pattern_cache::Folder().empty()) {
    cache_input = CacheInput(flags, ids, patterns);
    if (const std::optional<std::string> stored = pattern_cache::Load(cache_input)) {
      // A database Vectorscan refuses (another version or kind of machine)
      // is compiled again and replaced.
      if (hs_deserialize_database(stored->data(), stored->size(), &database) == HS_SUCCESS) {
        g_loaded_from_cache.fetch_add(1, std::memory_order_relaxed);
        return Adopt(database, error);
      }
      database = nullptr;
    }
  }
  hs_compile_error_t* compile_error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &database,
                       &compile_error) != HS_SUCCESS) {
    if (error) {
      std::string where = "pattern";
      // expression is the array index of the refused pattern, or negative when no single pattern
      // is at fault. It is mapped back to the pattern's id, so the pattern at that index with id
      // 17 reads "pattern 17: <reason>".
      if (compile_error && compile_error->expression >= 0 &&
          static_cast<std::size_t>(compile_error->expression) < patterns.size()) {
        where += " " + std::to_string(patterns[compile_error->expression].id);
      }
      *error = where + ": " + (compile_error ? compile_error->message : "does not compile");
    }
    hs_free_compile_error(compile_error);
    return nullptr;
  }
  if (!cache_input.empty()) {
    char* bytes = nullptr;
    std::size_t size = 0;
    if (hs_serialize_database(database, &bytes, &size) == HS_SUCCESS) {
      pattern_cache::Store(cache_input, std::string_view(bytes, size));
      std::free(bytes);  // Vectorscan's default allocator is malloc
    }
  }
  return Adopt(database, error);
}

std::unique_ptr<PatternSet> PatternSet::Adopt(hs_database* database, std::string* error) {
  {
    // hs_alloc_scratch enlarges the shared prototype so it also fits this database, or creates it
    // on first use. The generation is bumped only after that, so threads that clone again get a
    // prototype that fits.
    std::lock_guard lock(g_prototype_mutex);
    if (hs_alloc_scratch(database, &g_prototype) != HS_SUCCESS) {
      hs_free_database(database);
      if (error) *error = "no scratch space for the compiled patterns";
      return nullptr;
    }
    g_generation.fetch_add(1, std::memory_order_release);
  }
  return std::unique_ptr<PatternSet>(new PatternSet(database));
}

PatternSet::~PatternSet() { hs_free_database(database_); }

// A null scratch fails the scan. HS_SCAN_TERMINATED, which results when the callback asked to
// stop, counts as success.
bool PatternSet::Scan(std::string_view text, const MatchCallback& on_match) const {
  hs_scratch_t* scratch = ScratchForThisThread();
  if (!scratch) return false;
  hs_error_t result = hs_scan(database_, text.data(), static_cast<unsigned>(text.size()), 0,
                              scratch, OnMatch, const_cast<MatchCallback*>(&on_match));
  return result == HS_SUCCESS || result == HS_SCAN_TERMINATED;
}

bool PatternSet::MatchingIds(std::string_view text, std::vector<unsigned>* ids) const {
  ids->clear();
  // Returning false never stops the scan, so every match is collected. Sort and unique then leave
  // each id once: matches 5, 2, 5 become 2, 5.
  bool ok = Scan(text, [ids](unsigned id, std::size_t) {
    ids->push_back(id);
    return false;
  });
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return ok;
}

std::size_t PatternSet::database_bytes() const {
  std::size_t size = 0;
  hs_database_size(database_, &size);
  return size;
}

std::size_t PatternSet::loaded_from_cache() {
  return g_loaded_from_cache.load(std::memory_order_relaxed);
}

}  // namespace varnguard
