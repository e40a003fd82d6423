/*
 * Keeps a request body in memory up to a per-body cap and a worker-wide budget, and writes the
 * rest to an unnamed spool file. BodyStore counts memory across bodies atomically through Take and
 * Give. RequestBody::Append fills memory through Grow, which charges the store before it
 * allocates. Once the budget or the allocation refuses, the body is marked memory-full, and every
 * later byte goes through SpoolWrite to a file that OpenSpool opens on first need. Read serves the
 * memory prefix first, then the spool. Clear, which the destructor and move assignment also run,
 * frees the memory, gives the budget back and closes the spool.
 */
#include "host/request_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace varnguard::host {
namespace {

// The first allocation of a body; small forms fit in it.
constexpr std::size_t kFirstCapacity = 4096;

// An unset TMPDIR and an empty one both fall back to /tmp.
std::string DefaultFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

}  // namespace

// ------------------------------------------------------------------ store

BodyStore::BodyStore(std::size_t buffer_bytes, std::uint64_t memory_total, std::string folder)
    : buffer_bytes_(std::max(buffer_bytes, kBodyMemoryFloor)),
      memory_total_(memory_total),
      folder_(folder.empty() ? DefaultFolder() : std::move(folder)) {}

// With `always` the count may pass memory_total_. Otherwise the compare-exchange reloads `used`
// after each lost race, so takers together never pass the budget. Example: budget 100 and 90 used:
// Take(20, false) is false; Take(20, true) makes it 110.
bool BodyStore::Take(std::size_t bytes, bool always) {
  if (always) {
    used_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + bytes > memory_total_) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// Callers give back exactly what they took; RequestBody tracks its share in counted_.
void BodyStore::Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

// A last_report_ of 0 means nothing has been reported yet; the time is whole seconds of the steady
// clock.
void BodyStore::ReportFailure(int error) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_report_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < 60) return;
  // If another thread reported between the load and this exchange, this one stays silent, so a
  // burst of failures yields one line.
  if (!last_report_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::fprintf(stderr, "vgdhost: worker %d: a request body cannot be kept in %s: %s\n", ::getpid(),
               folder_.c_str(), std::strerror(error));
}

int BodyStore::OpenSpool() const {
  // O_TMPFILE makes a file with no name in folder_, so nothing stays on disk once the descriptor
  // closes.
  const int fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Only a file system (or kernel) without unnamed files gets a named one;
  // a folder that is missing or closed to us fails here.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  // mkostemp replaces the XXXXXX; the file is unlinked at once, so it lives only as long as its
  // descriptor.
  std::string name = folder_;
  if (name.empty() || name.back() != '/') name += '/';
  name += ".vgdhost-body-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  if (::unlink(name.c_str()) != 0) {
    // errno is kept across close so the caller sees the unlink error.
    const int saved = errno;
    ::close(named);
    errno = saved;
    return -1;
  }
  return named;
}

// ------------------------------------------------------------------- body

RequestBody::RequestBody(std::string_view bytes) {
  // An empty view allocates nothing; memory_ stays null and the size 0.
  if (bytes.empty()) return;
  memory_ = static_cast<char*>(std::malloc(bytes.size()));
  if (!memory_) {
    // The body is failed, and every Append is refused from here on.
    error_ = ENOMEM;
    return;
  }
  std::memcpy(memory_, bytes.data(), bytes.size());
  memory_size_ = memory_capacity_ = bytes.size();
  size_ = bytes.size();
  // Later appends skip memory; with no store attached, SpoolWrite then fails with ENOMEM.
  memory_full_ = true;
}

RequestBody::~RequestBody() { Clear(); }

RequestBody::RequestBody(RequestBody&& other) noexcept { *this = std::move(other); }

// Clear releases this body's memory, spool and budget first; `other` is left empty, so its
// destructor gives nothing back twice.
RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  store_ = std::exchange(other.store_, nullptr);
  memory_ = std::exchange(other.memory_, nullptr);
  memory_size_ = std::exchange(other.memory_size_, 0);
  memory_capacity_ = std::exchange(other.memory_capacity_, 0);
  counted_ = std::exchange(other.counted_, 0);
  mapped_ = std::exchange(other.mapped_, false);
  memory_full_ = std::exchange(other.memory_full_, false);
  fd_ = std::exchange(other.fd_, -1);
  size_ = std::exchange(other.size_, 0);
  error_ = std::exchange(other.error_, 0);
  return *this;
}

// Target is the largest of wanted, twice the capacity and 4096, capped at buffer_bytes. Example:
// capacity 4096, wanted 4200: target 8192. Floor bytes are charged unconditionally; bytes past the
// floor need the budget, else target falls back to what is already counted.
bool RequestBody::Grow(std::size_t wanted) {
  const std::size_t limit =
      store_ ? store_->buffer_bytes() : std::numeric_limits<std::size_t>::max();
  std::size_t target = std::min(limit, std::max({wanted, memory_capacity_ * 2, kFirstCapacity}));
  if (store_ && target > counted_) {
    // The floor is this body's by right; more comes from the budget, or
    // the rest of the body goes to the spool.
    const std::size_t own = std::min(target, kBodyMemoryFloor);
    if (own > counted_) {
      store_->Take(own - counted_, true);
      counted_ = own;
    }
    if (target > counted_) {
      if (store_->Take(target - counted_, false)) {
        counted_ = target;
      } else {
        target = counted_;
      }
    }
  }
  // Returns false when the cap or the budget leaves no room beyond the current capacity; Append
  // then stops using memory.
  if (target <= memory_capacity_) return false;

  // Large parts live in mappings of their own: unmapped, they go straight
  // back to the system, where freed heap memory would stay with the
  // process (and malloc would later serve large blocks from the heap).
  char* grown = nullptr;
  if (target <= kBodyMemoryFloor) {
    grown = static_cast<char*>(std::realloc(memory_, target));
  } else if (mapped_) {
    void* moved = ::mremap(memory_, memory_capacity_, target, MREMAP_MAYMOVE);
    grown = moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
  } else {
    void* fresh =
        ::mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh != MAP_FAILED) {
      grown = static_cast<char*>(fresh);
      // Only the filled bytes are copied before the heap block is freed.
      if (memory_size_) std::memcpy(grown, memory_, memory_size_);
      std::free(memory_);
      mapped_ = true;
    }
  }
  if (!grown) {
    // No memory to be had: what does not fit goes to the spool.
    if (store_ && counted_ > memory_capacity_) {
      store_->Give(counted_ - memory_capacity_);
      counted_ = memory_capacity_;
    }
    return false;
  }
  memory_ = grown;
  memory_capacity_ = target;
  return true;
}

bool RequestBody::Append(const char* data, std::size_t size) {
  if (error_) return false;
  // size_ counts first; on spool failure only the unspooled remainder is subtracted, so size()
  // matches the bytes kept.
  size_ += size;
  // memory_full_ is never reset before Clear, so the memory part stays a prefix and the spool
  // holds everything after it, starting at offset 0.
  while (size > 0 && !memory_full_) {
    if (memory_size_ == memory_capacity_ && !Grow(memory_size_ + size)) {
      memory_full_ = true;
      break;
    }
    // Grow may give less than wanted; copy what fits and loop.
    const std::size_t n = std::min(size, memory_capacity_ - memory_size_);
    std::memcpy(memory_ + memory_size_, data, n);
    memory_size_ += n;
    data += n;
    size -= n;
  }
  if (size == 0) return true;
  if (!SpoolWrite(data, size)) {
    size_ -= size;
    return false;
  }
  return true;
}

bool RequestBody::SpoolWrite(const char* data, std::size_t size) {
  if (fd_ < 0) {
    // With no store there is no spool folder; the comma expression sets errno to ENOMEM.
    fd_ = store_ ? store_->OpenSpool() : (errno = ENOMEM, -1);
    if (fd_ < 0) {
      // EIO stands in when errno is 0, so failed() still turns true.
      error_ = errno ? errno : EIO;
      return false;
    }
  }
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes counts as ENOSPC.
      error_ = n < 0 ? errno : ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Example: 65536 bytes in memory; Read(65000, to, 1000) copies 536 from memory, then pread fetches
// 464 from spool offset 0. pread leaves the file offset alone, so appends are not disturbed.
long RequestBody::Read(std::uint64_t offset, char* to, std::size_t size) const {
  if (offset >= size_ || size == 0) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
  std::size_t done = 0;
  if (offset < memory_size_) {
    done = std::min(size, static_cast<std::size_t>(memory_size_ - offset));
    std::memcpy(to, memory_ + offset, done);
  }
  while (done < size) {
    const off_t at = static_cast<off_t>(offset + done - memory_size_);
    const ssize_t n = ::pread(fd_, to + done, size - done, at);
    if (n < 0 && errno == EINTR) continue;
    // A partial result is returned as a count; -1 only when nothing was read.
    if (n < 0) return done ? static_cast<long>(done) : -1;
    if (n == 0) {
      if (done) break;
      errno = EIO;  // the spool is shorter than the body it holds
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

// munmap needs the mapped length, which is memory_capacity_; all counted bytes return to the
// store.
void RequestBody::FreeMemory() {
  if (mapped_) {
    ::munmap(memory_, memory_capacity_);
  } else {
    std::free(memory_);
  }
  if (store_ && counted_) store_->Give(counted_);
  memory_ = nullptr;
  memory_size_ = memory_capacity_ = counted_ = 0;
  mapped_ = false;
}

void RequestBody::Clear() {
  FreeMemory();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A cleared body is detached, so reuse needs Attach again.
  store_ = nullptr;
  memory_full_ = false;
  size_ = 0;
  error_ = 0;
}

}  // namespace varnguard::host
