// The web server worker's right on the folder that holds the install root,
// as one entry of the folder's POSIX access list.
//
// The worker process opens the engine and every file of the install root;
// to reach them it needs search permission (x) on each folder above them.
// The entry gives the worker's group exactly that on the folder itself:
// search, but no listing (r) and no change (w), and nothing inherited by
// what the folder holds (no default entry).
#ifndef VARNGUARD_IISCMD_FOLDER_RIGHT_H_
#define VARNGUARD_IISCMD_FOLDER_RIGHT_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnguard::iiscmd {

// The group a worker runs as when no option names one: the web server
// group of Debian.
inline constexpr std::string_view kDefaultWorkerGroup = "www-data";

// The group id of `group`: a group name, or a number.
std::optional<gid_t> WorkerGroupId(std::string_view group);

// Makes sure the access list of `folder` has a group entry for `group`
// with the search right.  When it has one with exactly that right (and the
// list's mask lets it through) nothing changes.  Otherwise the right is
// added: to the group's entry when there is one (a POSIX list holds one
// entry per group), else as a new entry; the mask gains the search right so
// the entry takes effect.  Returns 1 when the folder has the right
// afterwards, 0 when the group is unknown, `folder` is no folder, the file
// system keeps no access lists or the list cannot be written (*why says
// which).
int SetNtfsRight(const std::filesystem::path& folder, std::string_view group, std::string* why);

}  // namespace varnguard::iiscmd

#endif  // VARNGUARD_IISCMD_FOLDER_RIGHT_H_
