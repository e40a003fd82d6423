// The web server's configuration file, MetaBase.xml, read and written through
// the operations the registration tool and the web server both use: bind a
// node by its path, Get and Put properties, SetInfo to commit, walk children,
// create and delete child nodes.
//
// Shape of the file: one element per node under <configuration><MBProperty>;
// the element's name is the node's class (IIsWebService, IIsWebServer, ...),
// its attribute Location the node's path (/LM/W3SVC/1/ROOT), every other
// attribute a property.  A multi-valued property holds one value per line;
// lines are trimmed of surrounding white space and empty lines are skipped.
// Paths compare without regard to ASCII case.  An ADSI path
// IIS://<machine>/W3SVC/... names the node /LM/W3SVC/...
//
// Some properties inherit: reading one on a node that has no value of its own
// yields the value of its nearest ancestor that has one (IsInheritable).
//
// Comments and the XML declaration of the file survive a save.  Saving writes
// a temporary file beside the original, syncs it and renames it over, so a
// reader sees the old file or the new one, never half of one; the file keeps
// its permission bits and, where the process may, its owner.
//
// Readers need no lock.  A program that changes the file holds a
// MetabaseLock from before it loads the file until its last save, so two
// writers never work from the same old text and lose each other's changes.
//
// Not thread-safe: one Metabase and its objects belong to one thread.
#ifndef VARNGUARD_PLATFORM_METABASE_H_
#define VARNGUARD_PLATFORM_METABASE_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard::platform {

enum class MetabaseStatus {
  kOk,
  kFileNotFound,  // the file is missing or cannot be read
  kBadFile,       // not XML, or not in the shape above
  kBadPath,       // a path that is neither a Location nor an ADSI path
  kNoSuchNode,    // bind, children or delete of a node that does not exist
  kNodeExists,    // create of a node that exists already
  kWriteFailed,   // the file could not be written
  kLocked,        // another program held the lock for too long
};

std::string_view MetabaseStatusName(MetabaseStatus status);

// The metabase file the web server reads when no option names one:
// $VGDHOST_METABASE when set and not empty, else /etc/vgdhost/MetaBase.xml.
std::string DefaultMetabasePath();

// Turns an ADSI path (IIS://127.0.0.1/W3SVC/1/ROOT, any machine name) or a
// Location (/LM/W3SVC/1/ROOT) into a Location without a trailing slash;
// nullopt for anything else.
std::optional<std::string> MetabaseLocation(std::string_view path);

// Whether reading `property` on a node falls back to its ancestors.
bool IsInheritable(std::string_view property);

// Splits a multi-valued property into its values (see above).
std::vector<std::string> SplitMultiValue(std::string_view value);

class Metabase;

// A bound node with a property cache, as an ADSI object: Put changes only
// the cache; SetInfo writes the cache into the document and saves the file.
class MetabaseObject {
 public:
  const std::string& location() const { return location_; }
  const std::string& class_name() const { return class_name_; }
  // The last part of the location ("1" for /LM/W3SVC/1).
  std::string name() const;
  // Line of the node's element in the file (0 when it is not from a file);
  // for error messages.
  int line() const;

  // The property's value as text (multi-valued ones with their lines
  // joined by "\n"): a pending Put, else the node's own value, else for an
  // inheritable property the nearest ancestor's; nullopt when there is none.
  std::optional<std::string> Get(std::string_view property) const;
  // The values of a multi-valued property; empty when it is missing.
  std::vector<std::string> GetList(std::string_view property) const;
  // Whether the node itself (or a pending Put) has the property.
  bool HasOwn(std::string_view property) const;

  void Put(std::string_view property, std::string_view value);
  void PutList(std::string_view property, const std::vector<std::string>& values);
  // Removes the node's own value when committed, so it inherits again.
  void Clear(std::string_view property);

  // Commits the pending changes and saves the file.  kNoSuchNode when the
  // node was deleted meanwhile; kWriteFailed when the file could not be
  // written (the document keeps the changes).
  MetabaseStatus SetInfo();

 private:
  friend class Metabase;
  MetabaseObject(Metabase* metabase, std::string location, std::string class_name, bool is_new)
      : metabase_(metabase),
        location_(std::move(location)),
        class_name_(std::move(class_name)),
        is_new_(is_new) {}

  Metabase* metabase_;
  std::string location_;
  std::string class_name_;
  bool is_new_;  // created by Metabase::Create; SetInfo adds its element
  // Pending changes: a value, or nullopt for a removal.
  std::map<std::string, std::optional<std::string>> pending_;
};

class Metabase {
 public:
  ~Metabase();
  Metabase(const Metabase&) = delete;
  Metabase& operator=(const Metabase&) = delete;

  // Reads the file at `path`.  On failure returns null, sets *status and
  // writes a message naming the file, the line and what is wrong to *error.
  static std::unique_ptr<Metabase> Load(const std::string& path, MetabaseStatus* status,
                                        std::string* error);
  // The same for a document held in memory; `name` stands for the file in
  // messages, and Save writes to it only if it is a path.
  static std::unique_ptr<Metabase> Parse(std::string_view xml, const std::string& name,
                                         MetabaseStatus* status, std::string* error);
  // An empty document (<configuration><MBProperty/>) to be saved at `path`.
  static std::unique_ptr<Metabase> New(const std::string& path);

  const std::string& path() const { return path_; }

  bool Exists(std::string_view path) const;
  // Binds the node named by an ADSI path or a Location.
  MetabaseStatus Bind(std::string_view path, std::unique_ptr<MetabaseObject>* out);

  struct Child {
    std::string class_name;
    std::string name;
    std::string location;
  };
  // The nodes directly below `path`, in the order of the file.  kNoSuchNode
  // when `path` itself has no element.
  MetabaseStatus Children(std::string_view path, std::vector<Child>* out) const;

  // A new child node of class `class_name` named `name` below `parent`; it
  // is added to the file by its SetInfo.  kNodeExists if there is one.
  MetabaseStatus Create(std::string_view parent, std::string_view class_name, std::string_view name,
                        std::unique_ptr<MetabaseObject>* out);
  // Deletes the child `name` of class `class_name` below `parent`, with
  // every node below it, and saves the file.
  MetabaseStatus Delete(std::string_view parent, std::string_view class_name,
                        std::string_view name);

  // Writes the document to path() (temporary file, then rename).
  MetabaseStatus Save();
  // Why the last save failed ("<path>: <what>: <system error>"); empty
  // after a save that went through.
  const std::string& save_error() const { return save_error_; }

  // The document as text, as Save writes it.
  std::string Text() const;

  // Line of the element of the node at `location`, or 0.
  int LineOf(std::string_view location) const;

 private:
  friend class MetabaseObject;
  struct Impl;
  explicit Metabase(std::unique_ptr<Impl> impl, std::string path);

  std::unique_ptr<Impl> impl_;
  std::string path_;
  std::string save_error_;
};

// The writers' lock of a metabase file: an exclusive advisory lock (flock)
// on "<file>.lock" beside it, created when missing and left in place.  The
// file itself cannot carry the lock, since every save replaces it with a
// new one.  Released when the object goes.  Move-only.
class MetabaseLock {
 public:
  MetabaseLock() = default;
  ~MetabaseLock();
  MetabaseLock(MetabaseLock&& other) noexcept;
  MetabaseLock& operator=(MetabaseLock&& other) noexcept;
  MetabaseLock(const MetabaseLock&) = delete;
  MetabaseLock& operator=(const MetabaseLock&) = delete;

  // Takes the lock of the metabase at `path`, waiting up to `wait` while
  // another holds it.  kLocked when the wait ran out, kWriteFailed when the
  // lock file cannot be opened; *error then says why.
  static MetabaseStatus Acquire(const std::string& path, std::chrono::milliseconds wait,
                                MetabaseLock* out, std::string* error);

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_METABASE_H_
