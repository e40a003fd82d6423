// The dynamic block list: request texts that a rule has blocked, each paired
// with the rule entry or keyword that blocked it.  The filter refuses every
// later request whose text equals a listed one, ignoring ASCII case.
//
// The list keeps insertion order and the pairing of text and key.  Lookups go
// through an index keyed by the lower-cased text, so a request costs the same
// however long the list is; the list holds at most `max_entries` pairs and
// drops the oldest pair when a new one would exceed that, so a client that
// varies the query of a blocked URL cannot make it grow without bound.
//
// With a time to live (`set_ttl_seconds`), a pair refuses its text for that
// many seconds after it was added and no longer: expired pairs are skipped by
// every lookup and removed, so one false block does not lock a page for good.
// Pairs are added in time order, so the expired ones are normally the oldest
// and leave from the front; a pair that expired behind a younger one (the
// clock went back) is skipped until it reaches the front or its text is added
// again.  Without a time to live pairs stay until the bound pushes them out.
//
// Thread-safe: TempUrlLock is a reader/writer lock; lookups and snapshots
// share it, appends and removals hold it alone.
#ifndef VARNGUARD_ENGINE_CORE_DYNAMIC_BLOCK_LIST_H_
#define VARNGUARD_ENGINE_CORE_DYNAMIC_BLOCK_LIST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnguard {

class DynamicBlockList {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 100000;

  struct Entry {
    std::string url;  // arrTempUrl: host, path, "?" and query, as first seen
    std::string key;  // arrTempKey: what blocked it, as stored in its list
    bool operator==(const Entry&) const = default;
  };

  // A listed text: its place in list order (0 is the oldest kept) and key.
  struct Hit {
    std::size_t position;
    std::string key;
  };

  explicit DynamicBlockList(std::size_t max_entries = kDefaultMaxEntries);
  DynamicBlockList(const DynamicBlockList&) = delete;
  DynamicBlockList& operator=(const DynamicBlockList&) = delete;

  // Changes the bound; drops the oldest pairs beyond it.
  void set_max_entries(std::size_t max_entries);
  // Seconds a pair stays in force; 0 (the default) keeps pairs until the
  // bound pushes them out.
  void set_ttl_seconds(std::int64_t ttl_seconds);

  // The entry in force at `now` whose text equals `request_text` ignoring
  // ASCII case.  An expired one is not a hit; it is removed.
  std::optional<Hit> Find(std::string_view request_text, std::int64_t now);

  // Appends the pair, added at `now`, unless an equal text is in force; the
  // test and the append are one step.  Returns the listed entry when there
  // was one (nothing is added), or nullopt when the pair was appended.
  // *size_before receives the number of pairs listed before the call.
  std::optional<Hit> AddIfAbsent(std::string_view request_text, std::string_view key,
                                 std::int64_t now, std::size_t* size_before = nullptr);

  // A copy of the pairs in force at `now`, in list order.
  std::vector<Entry> Snapshot(std::int64_t now) const;
  // The newest `limit` pairs in force at `now`, in list order;
  // *total receives how many pairs are in force.
  std::vector<Entry> Newest(std::size_t limit, std::int64_t now, std::size_t* total) const;

  // Pairs held, expired ones not yet removed included.
  std::size_t size() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    Entry entry;
    std::int64_t added = 0;
    bool removed = false;  // expired behind a younger pair; out of the index
  };

  bool ExpiredLocked(const Slot& slot, std::int64_t now) const;
  // Removes removed and expired slots from the front.  Requires TempUrlLock
  // held exclusively.
  void DropExpiredFrontLocked(std::int64_t now);
  void TrimLocked();  // requires TempUrlLock held exclusively
  void PopFrontLocked();

  mutable std::shared_mutex TempUrlLock;
  std::size_t max_entries_;                               // guarded by TempUrlLock
  std::int64_t ttl_seconds_ = 0;                          // guarded; 0: no expiry
  std::deque<Slot> slots_;                                // guarded; front is the oldest
  std::unordered_map<std::string, std::uint64_t> index_;  // lower-cased text -> sequence
  std::uint64_t front_sequence_ = 0;                      // sequence number of slots_.front()
  std::atomic<std::size_t> count_{0};                     // slots_.size(), read without the lock
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_DYNAMIC_BLOCK_LIST_H_
