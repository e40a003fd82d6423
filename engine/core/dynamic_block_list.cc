/*
 * Keeps the block-list pairs in a deque in insertion order, with a hash index from lower-cased
 * text to a running sequence number. A slot's position is its sequence minus front_sequence_, so
 * popping the front only increments front_sequence_ and leaves every index value valid. Find looks
 * up under the shared lock and takes the exclusive lock only to remove an expired pair.
 * AddIfAbsent tests and appends under one exclusive lock. count_ is stored after each front drop
 * or trim, letting callers skip lookups of an empty list without taking the lock.
 */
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

void DynamicBlockList::set_ttl_seconds(std::int64_t ttl_seconds) {
  std::unique_lock lock(TempUrlLock);
  // A negative value is treated as 0, which means no expiry.
  ttl_seconds_ = ttl_seconds > 0 ? ttl_seconds : 0;
}

bool DynamicBlockList::ExpiredLocked(const Slot& slot, std::int64_t now) const {
  // A pair added "in the future" (the clock went back) is in force.
  return ttl_seconds_ > 0 && now - slot.added >= ttl_seconds_;
}

std::optional<DynamicBlockList::Hit> DynamicBlockList::Find(std::string_view request_text,
                                                            std::int64_t now) {
  // Most servers never block anything: an empty list costs one atomic load.
  if (count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::string lower = AsciiLower(request_text);
  {
    std::shared_lock lock(TempUrlLock);
    const auto it = index_.find(lower);
    if (it == index_.end()) return std::nullopt;
    // Example: sequence 7 with front_sequence_ 5 gives position 2, the third slot kept.
    const std::size_t position = static_cast<std::size_t>(it->second - front_sequence_);
    const Slot& slot = slots_[position];
    if (!ExpiredLocked(slot, now)) return Hit{position, slot.entry.key};
  }
  // Expired: take it out of the index (and the list, once nothing younger
  // stands before it).  Another thread may have changed the list meanwhile.
  std::unique_lock lock(TempUrlLock);
  const auto it = index_.find(lower);
  if (it != index_.end()) {
    Slot& slot = slots_[static_cast<std::size_t>(it->second - front_sequence_)];
    if (ExpiredLocked(slot, now)) {
      // A slot behind the front cannot leave the deque without shifting the positions behind it,
      // so it is only marked removed.
      slot.removed = true;
      index_.erase(it);
    }
  }
  DropExpiredFrontLocked(now);
  return std::nullopt;
}

std::optional<DynamicBlockList::Hit> DynamicBlockList::AddIfAbsent(std::string_view request_text,
                                                                   std::string_view key,
                                                                   std::int64_t now,
                                                                   std::size_t* size_before) {
  std::string lower = AsciiLower(request_text);
  std::unique_lock lock(TempUrlLock);
  DropExpiredFrontLocked(now);
  if (size_before != nullptr) *size_before = slots_.size();
  // front_sequence_ + size is the sequence number that the slot pushed below will carry.
  const auto [it, inserted] = index_.try_emplace(std::move(lower), front_sequence_ + slots_.size());
  if (!inserted) {
    const std::size_t position = static_cast<std::size_t>(it->second - front_sequence_);
    Slot& listed = slots_[position];
    if (!ExpiredLocked(listed, now)) return Hit{position, listed.entry.key};
    // Expired behind a younger pair: it gives way to the new one.
    listed.removed = true;
    // The old slot stays in the deque, marked removed, until it reaches the front. The index entry
    // now belongs to the new slot.
    it->second = front_sequence_ + slots_.size();
  }
  slots_.push_back(Slot{Entry{std::string(request_text), std::string(key)}, now, false});
  TrimLocked();
  return std::nullopt;
}

void DynamicBlockList::PopFrontLocked() {
  // A removed slot's text is either out of the index or indexed by a younger slot, so erasing it
  // here would drop the younger pair's entry.
  if (!slots_.front().removed) index_.erase(AsciiLower(slots_.front().entry.url));
  slots_.pop_front();
  ++front_sequence_;
}

void DynamicBlockList::DropExpiredFrontLocked(std::int64_t now) {
  while (!slots_.empty() && (slots_.front().removed || ExpiredLocked(slots_.front(), now))) {
    PopFrontLocked();
  }
  count_.store(slots_.size(), std::memory_order_release);
}

void DynamicBlockList::TrimLocked() {
  while (slots_.size() > max_entries_) PopFrontLocked();
  count_.store(slots_.size(), std::memory_order_release);
}

std::vector<DynamicBlockList::Entry> DynamicBlockList::Snapshot(std::int64_t now) const {
  std::size_t total = 0;
  // The cast gives the largest size_t, so no pair is skipped.
  return Newest(static_cast<std::size_t>(-1), now, &total);
}

std::vector<DynamicBlockList::Entry> DynamicBlockList::Newest(std::size_t limit, std::int64_t now,
                                                              std::size_t* total) const {
  std::shared_lock lock(TempUrlLock);
  const auto in_force = [&](const Slot& slot) {
    return !slot.removed && !ExpiredLocked(slot, now);
  };
  *total = 0;
  for (const Slot& slot : slots_) *total += in_force(slot) ? 1 : 0;
  std::vector<Entry> out;
  out.reserve(std::min(limit, *total));
  // Example: with 10 pairs in force and a limit of 3, the 7 oldest in force are skipped.
  std::size_t skip = *total > limit ? *total - limit : 0;
  for (const Slot& slot : slots_) {
    if (!in_force(slot)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(slot.entry);
  }
  return out;
}

}  // namespace varnguard
