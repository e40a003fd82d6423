// The engine's registration in the web server's metabase: as a filter (its
// name in the filter load order and a filter node), and as an allowed
// extension library (its entry in the restriction list).
//
// Every routine works on a loaded metabase and commits each change as soon
// as its step is done (SetInfo saves the file).  It returns 1 when it went
// through and 0 when an error stopped it; what it committed before the error
// stays, and *why says what went wrong.  The caller holds the metabase's
// writers' lock from before the load until the routine returns.
#ifndef VARNGUARD_IISCMD_REGISTRATION_H_
#define VARNGUARD_IISCMD_REGISTRATION_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/metabase.h"

namespace varnguard::iiscmd {

// The filter's name and description, and the group of its extension entry.
inline constexpr std::string_view kModuleName = "Varnguard";
inline constexpr std::string_view kFilterContainer = "IIS://127.0.0.1/W3SVC/Filters";
inline constexpr std::string_view kWebService = "IIS://127.0.0.1/W3SVC";
// Room of the list a multi-valued property is rebuilt in.
inline constexpr std::size_t kWorkingListRoom = 1000;

// "1,<engine>,1,Varnguard,Varnguard 关键字过滤拦截系统" (UTF-8, as the
// metabase file is): allowed, the library, deletable, group, description.
std::string RestrictionEntry(std::string_view engine_path);

// Rewrites the multi-valued `property` of the node at `path`: every value
// that holds `needle` in any ASCII letter case is dropped, the others keep
// their order, then `append` (if any) goes last.  The value read is the
// node's own or, for an inheritable property, the one it inherits; the one
// written is the node's own.  0 when the node cannot be bound, when the new
// list does not fit into kWorkingListRoom entries (nothing is written then),
// or when the file cannot be saved.
int RewriteList(platform::Metabase& metabase, std::string_view path, std::string_view property,
                std::string_view needle, const std::optional<std::string>& append,
                std::string* why);

// Adds "Varnguard" to the filter container's FilterLoadOrder (after a comma
// when the text does not end with one) and commits it, then creates the
// filter node /LM/W3SVC/Filters/Varnguard (FilterPath the engine,
// FilterDescription "Varnguard").  0, with the load order already extended,
// when the filter node exists.
int AddFilter(platform::Metabase& metabase, const std::string& engine_path, std::string* why);

// Removes the name "Varnguard" from FilterLoadOrder and deletes the filter
// node.  The load order is a list of whole names: the first one that is
// exactly "Varnguard" goes with the comma after it (a final comma is added
// first and stays), so "A,Varnguard,B" becomes "A,B," and "Varnguard"
// becomes "".  1 without change when no name equals "Varnguard" in any
// letter case; 0 without change when one does but none with exactly this
// case; 0 when there is no filter node to delete (the shortened load order
// is committed by then).
int DelFilter(platform::Metabase& metabase, std::string* why);

// Replaces every restriction-list entry of the web service node that
// mentions `module` (any letter case, anywhere in its text) by one
// RestrictionEntry(engine_path) at the end of the list.
int AddWebSvcExt(platform::Metabase& metabase, std::string_view module,
                 const std::string& engine_path, std::string* why);
// Drops every restriction-list entry that mentions `module`.
int DelWebSvcExt(platform::Metabase& metabase, std::string_view module, std::string* why);

}  // namespace varnguard::iiscmd

#endif  // VARNGUARD_IISCMD_REGISTRATION_H_
