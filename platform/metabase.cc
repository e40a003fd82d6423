/*
 * Keeps an XML metabase in memory with pugixml; each element under <configuration><MBProperty> is
 * a node identified by its Location, normalized to a path below /LM. Metabase loads and parses the
 * file, looks up, creates and deletes nodes, and saves the whole document through a temporary file
 * and a rename. MetabaseObject is a handle on one location that buffers changes in pending_ until
 * SetInfo applies them and saves. Reads check pending changes, then the node's own attributes,
 * then, for inheritable properties, ancestor locations. MetabaseLock uses a flock on a separate
 * ".lock" file.
 */
#include "platform/metabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <pugixml.hpp>

#include "common/ascii.h"

namespace varnguard::platform {
namespace {

// Comments and the declaration are kept so that a save writes them back. parse_wconv_attribute is
// cleared so tabs and line breaks inside attribute values stay as they are instead of turning into
// spaces, which multi-valued properties depend on.
constexpr unsigned kParseOptions =
    (pugi::parse_default | pugi::parse_comments | pugi::parse_declaration) &
    ~static_cast<unsigned>(pugi::parse_wconv_attribute);

constexpr char kLocation[] = "Location";

// Properties whose value a node without one of its own takes from its
// ancestors.  The IIS ones inherit there too; the Vgd ones are ours.
constexpr std::string_view kInheritable[] = {
    "ScriptMaps",         "DefaultDoc",        "EnableDefaultDoc",        "AccessFlags",
    "ConnectionTimeout",  "HeaderWaitTimeout", "MaxRequestEntityAllowed", "VgdUpstream",
    "VgdMaxRequestBytes", "VgdBodyTimeout",    "VgdUpstreamTimeout",      "VgdUpstreamKeepAlive",
};

// "/LM/a/b" gives "/LM/a", and "/LM" gives the empty string, which ends the ancestor walks.
std::string Parent(std::string_view location) {
  const auto slash = location.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(location.substr(0, slash));
}

int LineAt(const std::string& text, std::ptrdiff_t offset) {
  if (offset < 0) return 0;
  const auto end = text.begin() + std::min<std::ptrdiff_t>(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
}

}  // namespace

struct Metabase::Impl {
  pugi::xml_document doc;
  std::string source;        // the text the document was parsed from, for line numbers
  pugi::xml_node container;  // <MBProperty>

  // A linear scan returns the first element whose Location matches ignoring ASCII case, or a null
  // node, whose attribute range is empty for callers that iterate it.
  pugi::xml_node Find(std::string_view location) const {
    for (pugi::xml_node node : container.children()) {
      if (node.type() != pugi::node_element) continue;
      if (EqualsIgnoreAsciiCase(node.attribute(kLocation).value(), location)) return node;
    }
    return {};
  }
};

std::string_view MetabaseStatusName(MetabaseStatus status) {
  switch (status) {
    case MetabaseStatus::kOk: return "ok";
    case MetabaseStatus::kFileNotFound: return "file not found";
    case MetabaseStatus::kBadFile: return "bad file";
    case MetabaseStatus::kBadPath: return "bad path";
    case MetabaseStatus::kNoSuchNode: return "no such node";
    case MetabaseStatus::kNodeExists: return "node exists";
    case MetabaseStatus::kWriteFailed: return "write failed";
    case MetabaseStatus::kLocked: return "locked";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string DefaultMetabasePath() {
  const char* env = std::getenv("VGDHOST_METABASE");
  // An unset or empty variable gives the built-in path.
  return env != nullptr && *env != '\0' ? env : "/etc/vgdhost/MetaBase.xml";
}

std::optional<std::string> MetabaseLocation(std::string_view path) {
  std::string location;
  if (StartsWithIgnoreAsciiCase(path, "IIS://")) {
    const auto rest = path.substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    location = "/LM" + std::string(rest.substr(slash));
  } else if (!path.empty() && path.front() == '/') {
    location = std::string(path);
  } else {
    return std::nullopt;
  }
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  if (location.find("//") != std::string::npos) return std::nullopt;
  return location;
}

// Membership in the fixed list, ignoring ASCII case, so "vgdupstream" counts as inheritable.
bool IsInheritable(std::string_view property) {
  return std::any_of(std::begin(kInheritable), std::end(kInheritable),
                     [&](std::string_view name) { return EqualsIgnoreAsciiCase(name, property); });
}

// Splits on '\n', trims spaces, tabs and '\r' from each piece and drops blank pieces, e.g.
// "a\n\t\t\tb\n" gives {"a","b"}. The loop runs while start is at most the size, so the last piece
// is seen even without a trailing break.
std::vector<std::string> SplitMultiValue(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find('\n', start);
    if (end == std::string_view::npos) end = value.size();
    auto line = value.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      const auto last = line.find_last_not_of(" \t\r");
      out.emplace_back(line.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return out;
}

// ------------------------------------------------------------ MetabaseObject

std::string MetabaseObject::name() const {
  // The last path segment, e.g. "b" for "/LM/a/b"; a location without a slash is returned whole.
  const auto slash = location_.rfind('/');
  return slash == std::string::npos ? location_ : location_.substr(slash + 1);
}

// 0 when the node is missing or was added after parsing.
int MetabaseObject::line() const { return metabase_->LineOf(location_); }

bool MetabaseObject::HasOwn(std::string_view property) const {
  // A pending change decides on its own: a pending value counts as own and a pending removal as
  // not own, whatever the document holds.
  for (const auto& [name, value] : pending_) {
    if (EqualsIgnoreAsciiCase(name, property)) return value.has_value();
  }
  const pugi::xml_node node = metabase_->impl_->Find(location_);
  for (pugi::xml_attribute attr : node.attributes()) {
    if (EqualsIgnoreAsciiCase(attr.name(), property) && property != kLocation) return true;
  }
  return false;
}

std::optional<std::string> MetabaseObject::Get(std::string_view property) const {
  // Location is answered from the handle, never from an attribute or a pending change.
  if (EqualsIgnoreAsciiCase(property, kLocation)) return location_;
  const auto own = [&](std::string_view at) -> std::optional<std::string> {
    const pugi::xml_node node = metabase_->impl_->Find(at);
    for (pugi::xml_attribute attr : node.attributes()) {
      if (EqualsIgnoreAsciiCase(attr.name(), property)) return std::string(attr.value());
    }
    return std::nullopt;
  };
  // A pending removal hides the node's own attribute but still lets an inheritable property come
  // from an ancestor, which matches what Get will see after SetInfo.
  bool removed = false;  // a pending removal: only the ancestors count
  for (const auto& [name, value] : pending_) {
    if (EqualsIgnoreAsciiCase(name, property)) {
      if (value) return value;
      removed = true;
    }
  }
  if (!removed) {
    if (auto value = own(location_)) return value;
  }
  // Non-inheritable properties stop at the node itself. Ancestors are read from the document
  // alone, since their pending changes live in other handles.
  if (!IsInheritable(property)) return std::nullopt;
  // Walks "/LM/a/b" up to "/LM/a" and then "/LM"; the nearest ancestor holding the property wins.
  for (std::string at = Parent(location_); !at.empty(); at = Parent(at)) {
    if (auto value = own(at)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> MetabaseObject::GetList(std::string_view property) const {
  const auto value = Get(property);
  return value ? SplitMultiValue(*value) : std::vector<std::string>{};
}

// Names match ignoring ASCII case, so a later Put or Clear with other casing updates the same
// pending entry; its first spelling is the one used if SetInfo has to add the attribute.
void MetabaseObject::Put(std::string_view property, std::string_view value) {
  for (auto& [name, pending] : pending_) {
    if (EqualsIgnoreAsciiCase(name, property)) {
      pending = std::string(value);
      return;
    }
  }
  pending_.emplace(std::string(property), std::string(value));
}

void MetabaseObject::PutList(std::string_view property, const std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values are joined with a line break and three tabs, so each sits on its own indented line
    // once Text unescapes them; SplitMultiValue trims the tabs off again when the list is read.
    if (i > 0) joined += "\n\t\t\t";
    joined += values[i];
  }
  Put(property, joined);
}

void MetabaseObject::Clear(std::string_view property) {
  for (auto& [name, pending] : pending_) {
    if (EqualsIgnoreAsciiCase(name, property)) {
      pending.reset();
      return;
    }
  }
  // A removal is recorded as an empty optional so that Get and HasOwn see it before SetInfo.
  pending_.emplace(std::string(property), std::nullopt);
}

MetabaseStatus MetabaseObject::SetInfo() {
  Metabase::Impl& impl = *metabase_->impl_;
  pugi::xml_node node = impl.Find(location_);
  if (!node) {
    // A handle from Bind whose node has gone meanwhile gets kNoSuchNode; only a handle from Create
    // may add a node.
    if (!is_new_) return MetabaseStatus::kNoSuchNode;
    // New nodes go after the last node of their parent's subtree, so the
    // file keeps a parent before its children.
    pugi::xml_node after;
    const std::string parent = Parent(location_);
    for (pugi::xml_node n : impl.container.children()) {
      if (n.type() != pugi::node_element) continue;
      const std::string_view at = n.attribute(kLocation).value();
      // Matches the parent and every location below it, so after ends on the last node of the
      // parent's subtree in file order; with no match the node is appended at the end.
      if (EqualsIgnoreAsciiCase(at, parent) ||
          (StartsWithIgnoreAsciiCase(at, parent) && at.size() > parent.size() &&
           at[parent.size()] == '/')) {
        after = n;
      }
    }
    node = after ? impl.container.insert_child_after(class_name_.c_str(), after)
                 : impl.container.append_child(class_name_.c_str());
    // The Location written is the one Create built from a normalized parent.
    node.append_attribute(kLocation) = location_.c_str();
  }
  // An existing attribute is matched ignoring case and keeps its spelling; a new one takes the
  // pending name.
  for (const auto& [name, value] : pending_) {
    pugi::xml_attribute found;
    for (pugi::xml_attribute attr : node.attributes()) {
      if (EqualsIgnoreAsciiCase(attr.name(), name)) {
        found = attr;
        break;
      }
    }
    if (!value) {
      if (found) node.remove_attribute(found);
      continue;
    }
    if (!found) found = node.append_attribute(name.c_str());
    found.set_value(value->c_str());
  }
  // Pending changes are cleared and the handle stops being new before Save runs, so after a failed
  // save the document is changed in memory but not on disk.
  pending_.clear();
  is_new_ = false;
  return metabase_->Save();
}

// ------------------------------------------------------------------ Metabase

Metabase::Metabase(std::unique_ptr<Impl> impl, std::string path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

Metabase::~Metabase() = default;

std::unique_ptr<Metabase> Metabase::Load(const std::string& path, MetabaseStatus* status,
                                         std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *status = MetabaseStatus::kFileNotFound;
    *error = path + ": cannot be read";
    return nullptr;
  }
  // The whole file is read as bytes; Parse keeps its own copy of them.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Parse(text, path, status, error);
}

std::unique_ptr<Metabase> Metabase::Parse(std::string_view xml, const std::string& name,
                                          MetabaseStatus* status, std::string* error) {
  auto impl = std::make_unique<Impl>();
  // The copy is what pugixml parses, so the offsets it reports refer to source and LineAt can
  // count lines in it.
  impl->source = std::string(xml);
  const pugi::xml_parse_result result =
      impl->doc.load_buffer(impl->source.data(), impl->source.size(), kParseOptions);
  if (!result) {
    *status = MetabaseStatus::kBadFile;
    *error = name + ": line " + std::to_string(LineAt(impl->source, result.offset)) +
             ": not well-formed XML: " + result.description();
    return nullptr;
  }
  const pugi::xml_node root = impl->doc.document_element();
  // An empty document has no element, so its name is empty and it fails here too.
  if (std::string_view(root.name()) != "configuration") {
    *status = MetabaseStatus::kBadFile;
    *error = name + ": the root element is <" + root.name() + ">, not <configuration>";
    return nullptr;
  }
  impl->container = root.child("MBProperty");
  if (!impl->container) {
    *status = MetabaseStatus::kBadFile;
    *error = name + ": <configuration> has no <MBProperty> element";
    return nullptr;
  }
  // Every element needs a Location that normalizes to a path below /LM; one bad node rejects the
  // whole file, and the message gives that node's line.
  for (pugi::xml_node node : impl->container.children()) {
    if (node.type() != pugi::node_element) continue;
    const int line = LineAt(impl->source, node.offset_debug());
    pugi::xml_attribute location = node.attribute(kLocation);
    if (!location) {
      *status = MetabaseStatus::kBadFile;
      *error = name + ": line " + std::to_string(line) + ": <" + node.name() +
               "> has no Location attribute";
      return nullptr;
    }
    const auto normal = MetabaseLocation(location.value());
    if (!normal || !StartsWithIgnoreAsciiCase(*normal, "/LM")) {
      *status = MetabaseStatus::kBadFile;
      *error = name + ": line " + std::to_string(line) + ": <" + node.name() +
               "> has the Location \"" + location.value() + "\", which is not a path below /LM";
      return nullptr;
    }
    // Locations are stored normalized, so later lookups compare normalized paths, and a trailing
    // slash in the file is gone after the next save.
    location.set_value(normal->c_str());
  }
  *status = MetabaseStatus::kOk;
  return std::unique_ptr<Metabase>(new Metabase(std::move(impl), name));
}

std::unique_ptr<Metabase> Metabase::New(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // A fresh document has only the declaration and an empty <configuration><MBProperty>; nothing
  // reaches the disk until the first Save.
  pugi::xml_node decl = impl->doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  impl->container = impl->doc.append_child("configuration").append_child("MBProperty");
  return std::unique_ptr<Metabase>(new Metabase(std::move(impl), path));
}

// False both for a path that cannot be normalized and for a missing node.
bool Metabase::Exists(std::string_view path) const {
  const auto location = MetabaseLocation(path);
  return location && impl_->Find(*location);
}

MetabaseStatus Metabase::Bind(std::string_view path, std::unique_ptr<MetabaseObject>* out) {
  const auto location = MetabaseLocation(path);
  if (!location) return MetabaseStatus::kBadPath;
  const pugi::xml_node node = impl_->Find(*location);
  if (!node) return MetabaseStatus::kNoSuchNode;
  // The handle takes the node's stored Location and element name, not the spelling of the path
  // asked for.
  out->reset(new MetabaseObject(this, node.attribute(kLocation).value(), node.name(), false));
  return MetabaseStatus::kOk;
}

MetabaseStatus Metabase::Children(std::string_view path, std::vector<Child>* out) const {
  // out is emptied first, so it is also empty after a failure.
  out->clear();
  const auto location = MetabaseLocation(path);
  if (!location) return MetabaseStatus::kBadPath;
  if (!impl_->Find(*location)) return MetabaseStatus::kNoSuchNode;
  for (pugi::xml_node node : impl_->container.children()) {
    if (node.type() != pugi::node_element) continue;
    const std::string_view at = node.attribute(kLocation).value();
    // Keeps direct children only: the location must go on with '/' and a non-empty name holding no
    // further '/', so under "/LM/a" the node "/LM/a/b" is listed but "/LM/a/b/c" is not.
    if (at.size() <= location->size() + 1 || !StartsWithIgnoreAsciiCase(at, *location) ||
        at[location->size()] != '/') {
      continue;
    }
    const std::string_view rest = at.substr(location->size() + 1);
    if (rest.find('/') != std::string_view::npos) continue;
    out->push_back({node.name(), std::string(rest), std::string(at)});
  }
  return MetabaseStatus::kOk;
}

MetabaseStatus Metabase::Create(std::string_view parent, std::string_view class_name,
                                std::string_view name, std::unique_ptr<MetabaseObject>* out) {
  const auto location = MetabaseLocation(parent);
  // The name must be a single segment, and the class becomes the element name of the new node.
  if (!location || name.empty() || name.find('/') != std::string_view::npos || class_name.empty()) {
    return MetabaseStatus::kBadPath;
  }
  const std::string child = *location + "/" + std::string(name);
  if (impl_->Find(child)) return MetabaseStatus::kNodeExists;
  // Nothing is added to the document yet; the node appears when SetInfo is called on the handle.
  out->reset(new MetabaseObject(this, child, std::string(class_name), true));
  return MetabaseStatus::kOk;
}

MetabaseStatus Metabase::Delete(std::string_view parent, std::string_view class_name,
                                std::string_view name) {
  const auto location = MetabaseLocation(parent);
  if (!location) return MetabaseStatus::kBadPath;
  const std::string child = *location + "/" + std::string(name);
  const pugi::xml_node node = impl_->Find(child);
  // The class must equal the node's element name, ignoring ASCII case.
  if (!node || !EqualsIgnoreAsciiCase(node.name(), class_name)) {
    return MetabaseStatus::kNoSuchNode;
  }
  // Nodes are collected first and removed afterwards, so removing them does not disturb the walk
  // over the children; the node goes together with its whole subtree.
  std::vector<pugi::xml_node> doomed;
  for (pugi::xml_node n : impl_->container.children()) {
    if (n.type() != pugi::node_element) continue;
    const std::string_view at = n.attribute(kLocation).value();
    if (EqualsIgnoreAsciiCase(at, child) || (StartsWithIgnoreAsciiCase(at, child) &&
                                             at.size() > child.size() && at[child.size()] == '/')) {
      doomed.push_back(n);
    }
  }
  for (pugi::xml_node n : doomed) impl_->container.remove_child(n);
  return Save();
}

std::string Metabase::Text() const {
  std::ostringstream out;
  // Written with tab indentation and UTF-8 output.
  impl_->doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  // Multi-valued properties keep one value per line in the file, as people
  // write them; the reader takes line breaks in attributes literally.  An
  // escaped "&#10;" can only stand for a line break here, since a literal
  // ampersand is written as "&amp;".
  std::string text = out.str();
  std::string result;
  result.reserve(text.size());
  // "&#09;" becomes a tab the same way; each match consumes five characters, four skipped here
  // plus the loop's own step.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "&#10;") == 0) {
      result += '\n';
      i += 4;
    } else if (text.compare(i, 5, "&#09;") == 0) {
      result += '\t';
      i += 4;
    } else {
      result += text[i];
    }
  }
  return result;
}

// save_error_ is reset on every call, so it describes only the latest save.
MetabaseStatus Metabase::Save() {
  save_error_.clear();
  const auto fail = [&](const std::string& what, int error) {
    save_error_ = path_ + ": " + what;
    if (error != 0) save_error_ += ": " + std::string(std::strerror(error));
    return MetabaseStatus::kWriteFailed;
  };
  // A document parsed under an empty name has no file to save to.
  if (path_.empty()) return fail("the document has no file", 0);
  const std::string text = Text();
  // A unique name made with O_EXCL, so nothing planted beside the file can
  // redirect the write.
  std::string temp = path_ + ".XXXXXX";
  // mkostemp replaces the six X's in place with a unique suffix; the file sits in the metabase's
  // own folder, so the rename below stays within one file system.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a temporary file beside it", errno);
  int error = 0;
  struct stat old_stat;
  // When the metabase does not exist yet, the new file gets 0644.
  if (::stat(path_.c_str(), &old_stat) == 0) {
    // The new file takes the place of the old one: same permission bits,
    // and the same owner where this process may give it (root may; others
    // keep their own, as any editor's save does).
    if (::fchmod(fd, old_stat.st_mode & 07777) != 0) error = errno;
    // If the owner cannot be changed, only the group is changed, and a failure there is ignored; a
    // chmod failure stops the save.
    if (error == 0 && ::fchown(fd, old_stat.st_uid, old_stat.st_gid) != 0) {
      (void)::fchown(fd, static_cast<uid_t>(-1), old_stat.st_gid);
    }
  } else if (::fchmod(fd, 0644) != 0) {
    error = errno;
  }
  std::size_t done = 0;
  // The loop continues after short writes and EINTR; a zero-byte write becomes EIO so the loop
  // cannot stall.
  while (error == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so a crash leaves either the old file or the
  // complete new one.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // Each step runs only when all earlier ones succeeded, so the first error is the one reported;
  // on any failure the temporary file is removed.
  if (error == 0 && std::rename(temp.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail("cannot be written", error);
  }
  // The rename itself reaches the disk with the folder.
  const auto slash = path_.rfind('/');
  // "MetaBase.xml" gives ".", "/MetaBase.xml" gives "/", and "/etc/vgdhost/MetaBase.xml" gives
  // "/etc/vgdhost".
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path_.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not fail the save.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return MetabaseStatus::kOk;
}

int Metabase::LineOf(std::string_view location) const {
  const pugi::xml_node node = impl_->Find(location);
  if (!node) return 0;
  const std::ptrdiff_t offset = node.offset_debug();
  // Offsets refer to the text the document was parsed from; nodes added
  // since have none.
  if (offset < 0 || static_cast<std::size_t>(offset) >= impl_->source.size()) return 0;
  return LineAt(impl_->source, offset);
}

// -------------------------------------------------------------- MetabaseLock

MetabaseLock::~MetabaseLock() { Release(); }

// The moved-from lock is left with -1, so its destructor releases nothing.
MetabaseLock::MetabaseLock(MetabaseLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

MetabaseLock& MetabaseLock::operator=(MetabaseLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void MetabaseLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
  fd_ = -1;
}

MetabaseStatus MetabaseLock::Acquire(const std::string& path, std::chrono::milliseconds wait,
                                     MetabaseLock* out, std::string* error) {
  // Any lock this object already holds is dropped first, so a failed Acquire leaves it holding
  // none.
  out->Release();
  const std::string name = path + ".lock";
  // Save replaces the metabase by rename, so a lock on the metabase itself would not carry over to
  // the new file, while the separate lock file stays. O_NOFOLLOW refuses a symbolic link in its
  // place, and read-only access is enough for flock.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = name + ": cannot be opened: " + std::strerror(errno);
    return MetabaseStatus::kWriteFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tries the lock every 20 ms until the deadline; EINTR is retried like a held lock, and a wait
  // of zero still tries once.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = name + ": cannot be locked: " + std::strerror(errno);
      ::close(fd);
      return MetabaseStatus::kWriteFailed;
    }
    // The message gives the wait in whole seconds, rounded down, so 1500 ms reads as 1 s.
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = path + ": another program has held the lock " + name + " for " +
               std::to_string(wait.count() / 1000) + " s; try again when it is done";
      ::close(fd);
      return MetabaseStatus::kLocked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The descriptor now belongs to out and is closed by Release or the destructor, which drops the
  // lock.
  out->fd_ = fd;
  return MetabaseStatus::kOk;
}

}  // namespace varnguard::platform
