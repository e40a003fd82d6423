#include "engine/core/dynamic_block_list.h"

#include <mutex>

#include "common/ascii.h"

namespace varnguard {

DynamicBlockList::DynamicBlockList(std::size_t max_entries)
    : max_entries_(max_entries == 0 ? 1 : max_entries) {}

void DynamicBlockList::set_max_entries(std::size_t max_entries) {
  std::unique_lock lock(TempUrlLock);
  max_entries_ = max_entries == 0 ? 1 : max_entries;
  TrimLocked();
}

std::optional<DynamicBlockList::Hit> DynamicBlockList::Find(std::string_view request_text) const {
  // Most servers never block anything: an empty list costs one atomic load.
  if (count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::string lower = AsciiLower(request_text);
  std::shared_lock lock(TempUrlLock);
  const auto it = index_.find(lower);
  if (it == index_.end()) return std::nullopt;
  const std::size_t position = static_cast<std::size_t>(it->second - front_sequence_);
  return Hit{position, entries_[position].key};
}

std::optional<DynamicBlockList::Hit> DynamicBlockList::AddIfAbsent(std::string_view request_text,
                                                                  std::string_view key,
                                                                  std::size_t* size_before) {
  std::string lower = AsciiLower(request_text);
  std::unique_lock lock(TempUrlLock);
  if (size_before != nullptr) *size_before = entries_.size();
  const auto [it, inserted] = index_.try_emplace(std::move(lower), front_sequence_ + entries_.size());
  if (!inserted) {
    const std::size_t position = static_cast<std::size_t>(it->second - front_sequence_);
    return Hit{position, entries_[position].key};
  }
  entries_.push_back(Entry{std::string(request_text), std::string(key)});
  TrimLocked();
  count_.store(entries_.size(), std::memory_order_release);
  return std::nullopt;
}

void DynamicBlockList::TrimLocked() {
  while (entries_.size() > max_entries_) {
    index_.erase(AsciiLower(entries_.front().url));
    entries_.pop_front();
    ++front_sequence_;
  }
  count_.store(entries_.size(), std::memory_order_release);
}

std::vector<DynamicBlockList::Entry> DynamicBlockList::Snapshot() const {
  std::shared_lock lock(TempUrlLock);
  return std::vector<Entry>(entries_.begin(), entries_.end());
}

}  // namespace varnguard
