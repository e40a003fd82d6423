// A request body as the worker keeps it: its first part in memory, the rest
// in an unnamed temporary file (the spool), so a large body costs the
// worker disk, not memory.  The memory of all bodies together is bounded by
// a worker-wide budget; a body that finds the budget spent keeps only its
// first kBodyMemoryFloor bytes in memory.  Nothing is set aside for a
// length a client merely declares: memory grows with the bytes that came.
//
// Threads: a BodyStore is shared by the worker's threads (its accounting is
// atomic).  A RequestBody belongs to one request; once complete, Read() may
// be called from any thread while nothing appends.
#ifndef VARNGUARD_HOST_REQUEST_BODY_H_
#define VARNGUARD_HOST_REQUEST_BODY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace varnguard::host {

// Bytes a body may always keep in memory, whatever the budget says: the
// inspected part of a posted form (below 48 KiB) is always there whole.
constexpr std::size_t kBodyMemoryFloor = 64 * 1024;

// Where the worker's bodies go, and the budget of their memory.
class BodyStore {
 public:
  // `buffer_bytes`: most bytes of one body kept in memory (at least
  // kBodyMemoryFloor); `memory_total`: most bytes all bodies together keep
  // in memory, their floors counted (a floor is granted even past it);
  // `folder`: where spool files are made (empty: $TMPDIR, else /tmp).
  BodyStore(std::size_t buffer_bytes, std::uint64_t memory_total, std::string folder);
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  std::size_t buffer_bytes() const { return buffer_bytes_; }
  const std::string& folder() const { return folder_; }

  // Counts `bytes` more of body memory.  Unless `always`, only while the
  // total stays within the budget; false (and nothing counted) otherwise.
  bool Take(std::size_t bytes, bool always);
  void Give(std::size_t bytes);
  // Body memory counted now.
  std::uint64_t in_memory() const { return used_.load(std::memory_order_relaxed); }

  // Tells the worker's standard error that a body could not be spooled
  // (`error`: an errno value), at most once a minute.
  void ReportFailure(int error);

  // An unnamed file in folder(), open for reading and writing, gone from
  // the file system already (O_TMPFILE; where the file system lacks it, a
  // made-up name removed at once).  -1 with errno on failure.
  int OpenSpool() const;

 private:
  const std::size_t buffer_bytes_;
  const std::uint64_t memory_total_;
  const std::string folder_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::int64_t> last_report_{0};  // steady seconds of the last report
};

class RequestBody {
 public:
  // Empty, counted nowhere until Attach().
  RequestBody() = default;
  // Bytes held in memory as they are (an entity an extension hands to a
  // child request), outside any budget.
  explicit RequestBody(std::string_view bytes);
  ~RequestBody();
  RequestBody(RequestBody&& other) noexcept;
  RequestBody& operator=(RequestBody&& other) noexcept;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Appended bytes go by the rules of `store` (which must outlive the body).
  void Attach(BodyStore* store) { store_ = store; }

  // Adds bytes at the end: to memory while the body's share allows, then to
  // the spool.  False when the spool cannot be made or written (errno
  // kept in error()); the body is then failed() and takes nothing more.
  bool Append(const char* data, std::size_t size);

  std::uint64_t size() const { return size_; }
  // The first part of the body, the bytes kept in memory.
  std::string_view in_memory() const { return {memory_, memory_size_}; }
  // The rest, in the spool file from offset 0; -1 when there is none.
  int spool_fd() const { return fd_; }
  std::uint64_t spooled() const { return size_ - memory_size_; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

  // Copies up to `size` bytes from `offset` (counted over the whole body);
  // returns how many, 0 at the end, -1 (errno set) when the spool cannot be
  // read.
  long Read(std::uint64_t offset, char* to, std::size_t size) const;

  // Frees the memory (at once back to the system when it was large), closes
  // the spool and gives the budget back; the body is empty and attached to
  // nothing.
  void Clear();

 private:
  bool Grow(std::size_t needed);  // memory_capacity_ >= needed; false: spool from here
  bool SpoolWrite(const char* data, std::size_t size);
  void FreeMemory();

  BodyStore* store_ = nullptr;
  char* memory_ = nullptr;
  std::size_t memory_size_ = 0;
  std::size_t memory_capacity_ = 0;
  std::size_t counted_ = 0;   // bytes of memory_capacity_ counted in the store
  bool mapped_ = false;       // memory_ is a mapping of its own, not from malloc
  bool memory_full_ = false;  // every later byte goes to the spool
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int error_ = 0;
};

// A Beast body type that reads a message body into a RequestBody.  The
// message's body must be attached to a store before its first byte is
// parsed, else every byte stays in memory.
struct SpooledBody {
  using value_type = RequestBody;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The declared length is not used: memory follows the bytes that come.
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.Append(static_cast<const char*>(buffer.data()), buffer.size())) {
          ec = boost::beast::error_code(body_.error(), boost::system::system_category());
          return taken;
        }
        taken += buffer.size();
      }
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_REQUEST_BODY_H_
