/*
 * Grants a group search permission on a folder by editing the folder's POSIX access ACL through
 * libacl. SetNtfsRight resolves the group with WorkerGroupId, checks that the path is a folder,
 * and reads its access list. It returns at once when the group's named entry holds only x and the
 * mask lets x through. Otherwise it adds x to that entry or creates one, adds x to the mask or
 * computes one, validates the list and writes it back. Each failure returns 0 with the reason in
 * *why.
 */
#include "iiscmd/folder_right.h"

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace varnguard::iiscmd {
namespace {

// Deleter for unique_ptr over libacl allocations (lists and qualifiers), which are released with
// acl_free rather than delete.
struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};

std::string SystemError(int error) { return std::strerror(error); }

// Whether `entry` holds exactly the search right, or holds it at all.
bool HasPerm(acl_entry_t entry, acl_perm_t perm) {
  acl_permset_t permset;
  return acl_get_permset(entry, &permset) == 0 && acl_get_perm(permset, perm) == 1;
}
// True only for an entry reading --x; r-x or -wx give false, and SetNtfsRight then goes on to
// rewrite the list.
bool OnlySearch(acl_entry_t entry) {
  return HasPerm(entry, ACL_EXECUTE) && !HasPerm(entry, ACL_READ) && !HasPerm(entry, ACL_WRITE);
}

// Only adds x and stores the set back; r or w already present are kept, so an r-x entry stays r-x.
bool AddSearch(acl_entry_t entry) {
  acl_permset_t permset;
  return acl_get_permset(entry, &permset) == 0 && acl_add_perm(permset, ACL_EXECUTE) == 0 &&
         acl_set_permset(entry, permset) == 0;
}

// The entries of `acl` the right depends on.
struct Entries {
  acl_entry_t group = nullptr;  // the named entry of the worker's group
  acl_entry_t mask = nullptr;
};

Entries FindEntries(acl_t acl, gid_t gid) {
  Entries found;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    // The mask is noted before the group test, because its tag is not ACL_GROUP and the next line
    // would skip it.
    if (tag == ACL_MASK) found.mask = entry;
    if (tag != ACL_GROUP) continue;
    // acl_get_qualifier hands out a copy of the entry's gid, freed at the end of each pass; the
    // owning group's ACL_GROUP_OBJ entry never gets here, so only named group entries can match.
    std::unique_ptr<gid_t, AclFree> qualifier(static_cast<gid_t*>(acl_get_qualifier(entry)));
    if (qualifier && *qualifier == gid) found.group = entry;
  }
  return found;
}

}  // namespace

std::optional<gid_t> WorkerGroupId(std::string_view group) {
  if (group.empty()) return std::nullopt;
  const std::string name(group);
  std::vector<char> buffer(16384);
  for (;;) {
    struct group entry;
    struct group* result = nullptr;
    const int error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    // On ERANGE the buffer grows fourfold: 16 KiB, 64 KiB, 256 KiB, 1 MiB, 4 MiB; at 4 MiB it
    // stops growing and the text is tried as a number.
    if (error == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error == 0 && result != nullptr) return result->gr_gid;
    break;
  }
  // A name that does not resolve counts as a gid only when the whole text parses as one: "33"
  // gives 33, while "33x" or "-1" gives nothing.
  gid_t gid = 0;
  const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), gid);
  if (error == std::errc() && end == group.data() + group.size()) return gid;
  return std::nullopt;
}

int SetNtfsRight(const std::filesystem::path& folder, std::string_view group, std::string* why) {
  const auto gid = WorkerGroupId(group);
  if (!gid) {
    *why = "there is no group \"" + std::string(group) + "\"";
    return 0;
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    *why = folder.string() + ": " + SystemError(errno);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = folder.string() + ": not a folder";
    return 0;
  }
  acl_t raw = acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
  if (raw == nullptr) {
    *why = folder.string() + ": the access list cannot be read: " + SystemError(errno);
    return 0;
  }
  std::unique_ptr<void, AclFree> owner(raw);
  acl_t acl = raw;
  const auto replace = [&](acl_t changed) {
    // acl_create_entry may move the list.
    static_cast<void>(owner.release());
    owner.reset(changed);
    acl = changed;
  };

  Entries entries = FindEntries(acl, *gid);
  if (entries.group != nullptr && OnlySearch(entries.group) &&
      (entries.mask == nullptr || HasPerm(entries.mask, ACL_EXECUTE))) {
    return 1;
  }
  const auto fail = [&](const char* what) {
    *why = folder.string() + ": " + what + ": " + SystemError(errno);
    return 0;
  };
  if (entries.group == nullptr) {
    acl_entry_t entry;
    acl_t grown = acl;
    if (acl_create_entry(&grown, &entry) != 0) return fail("no room for another access entry");
    replace(grown);
    acl_permset_t permset;
    if (acl_set_tag_type(entry, ACL_GROUP) != 0 || acl_set_qualifier(entry, &*gid) != 0 ||
        acl_get_permset(entry, &permset) != 0 || acl_clear_perms(permset) != 0 ||
        acl_add_perm(permset, ACL_EXECUTE) != 0 || acl_set_permset(entry, permset) != 0) {
      return fail("the access entry cannot be made");
    }
    // The entries found earlier point into the list as it was before acl_create_entry could move
    // it, so they are looked up again in the current one.
    entries = FindEntries(acl, *gid);
  } else if (!AddSearch(entries.group)) {
    return fail("the access entry cannot be changed");
  }
  if (entries.mask != nullptr) {
    if (!AddSearch(entries.mask)) return fail("the mask cannot be changed");
  } else {
    acl_t grown = acl;
    if (acl_calc_mask(&grown) != 0) return fail("the mask cannot be made");
    replace(grown);
  }
  if (acl_valid(acl) != 0) return fail("the new access list is not valid");
  if (acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    return fail("the access list cannot be written");
  }
  return 1;
}

}  // namespace varnguard::iiscmd
