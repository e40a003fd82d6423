/*
 * Carries out the metabase edits of the registration. Each routine binds a node through the
 * Metabase, changes a property or creates or deletes a child, and commits with SetInfo, turning a
 * failed status into a message in *why. RewriteList is the shared filter-then-append edit behind
 * AddWebSvcExt and DelWebSvcExt and the script map routines. AddFilter and DelFilter edit the
 * comma-separated FilterLoadOrder text of the filter container, commit it, and only then create or
 * delete the filter node beneath it.
 */
#include "iiscmd/registration.h"

#include <memory>
#include <vector>

#include "common/ascii.h"

namespace varnguard::iiscmd {

using platform::Metabase;
using platform::MetabaseObject;
using platform::MetabaseStatus;

namespace {

constexpr std::string_view kLoadOrder = "FilterLoadOrder";
constexpr std::string_view kRestrictionList = "WebSvcExtRestrictionList";

// Binds `path`; on failure says why and returns null.
std::unique_ptr<MetabaseObject> BindNode(Metabase& metabase, std::string_view path,
                                         std::string* why) {
  std::unique_ptr<MetabaseObject> object;
  const MetabaseStatus status = metabase.Bind(path, &object);
  if (status != MetabaseStatus::kOk) {
    *why = metabase.path() + ": " + std::string(path) + ": " +
           std::string(platform::MetabaseStatusName(status));
    return nullptr;
  }
  return object;
}

// Commits `object`; on failure says why.
bool Commit(Metabase& metabase, MetabaseObject& object, std::string* why) {
  // After a failed save, the metabase's own save_error, when it has one, says more than the status
  // name, so it is used instead.
  const MetabaseStatus status = object.SetInfo();
  if (status == MetabaseStatus::kOk) return true;
  *why = status == MetabaseStatus::kWriteFailed && !metabase.save_error().empty()
             ? metabase.save_error()
             : metabase.path() + ": " + object.location() + ": " +
                   std::string(platform::MetabaseStatusName(status));
  return false;
}

// The names of a load order with where each stands in the text; a name is
// the text between commas, compared without its surrounding blanks (as the
// web server reads it).
struct LoadOrderName {
  std::string_view name;
  std::size_t begin;  // of the field, blanks included
  std::size_t end;    // the comma after it, or the end of the text
};

// Always yields at least one name: "" gives one empty name. "A, Varnguard ,B" gives A at 0..1,
// Varnguard at 2..13 and B at 14..15, with the blanks around Varnguard belonging to its field.
std::vector<LoadOrderName> SplitLoadOrder(std::string_view text) {
  std::vector<LoadOrderName> out;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = text.find(',', begin);
    if (end == std::string_view::npos) end = text.size();
    out.push_back({TrimAsciiWhiteSpace(text.substr(begin, end - begin)), begin, end});
    if (end == text.size()) break;
    begin = end + 1;
  }
  return out;
}

bool ContainsIgnoreAsciiCase(std::string_view text, std::string_view needle) {
  return AsciiLower(text).find(AsciiLower(needle)) != std::string::npos;
}

}  // namespace

std::string RestrictionEntry(std::string_view engine_path) {
  return "1," + std::string(engine_path) + ",1," + std::string(kModuleName) + "," +
         std::string(kModuleName) + " 关键字过滤拦截系统";
}

int RewriteList(Metabase& metabase, std::string_view path, std::string_view property,
                std::string_view needle, const std::optional<std::string>& append,
                std::string* why) {
  auto node = BindNode(metabase, path, why);
  if (!node) return 0;
  std::vector<std::string> working;
  working.reserve(kWorkingListRoom);
  // Reports a list too long to rebuild; it returns before PutList, so the node keeps its old
  // values.
  const auto full = [&] {
    *why = metabase.path() + ": " + node->location() + ": " + std::string(property) +
           " holds more values than the " + std::to_string(kWorkingListRoom) +
           " the registration can rewrite";
    return 0;
  };
  for (auto& value : node->GetList(property)) {
    // Matching values are dropped before the room is checked, so 1000 values of which one matches
    // still leave room for the appended one.
    if (ContainsIgnoreAsciiCase(value, needle)) continue;
    if (working.size() == kWorkingListRoom) return full();
    working.push_back(std::move(value));
  }
  if (append) {
    if (working.size() == kWorkingListRoom) return full();
    working.push_back(*append);
  }
  node->PutList(property, working);
  return Commit(metabase, *node, why) ? 1 : 0;
}

int AddFilter(Metabase& metabase, const std::string& engine_path, std::string* why) {
  auto container = BindNode(metabase, kFilterContainer, why);
  if (!container) return 0;
  std::string order = container->Get(kLoadOrder).value_or("");
  // "" becomes "Varnguard", "A,B" becomes "A,B,Varnguard", and "A," becomes "A,Varnguard". Nothing
  // here looks for a name already present; addF runs DelFilter before this.
  if (!order.empty() && order.back() != ',') order += ',';
  order += kModuleName;
  container->Put(kLoadOrder, order);
  // The load order is committed before the node is created, so a failed Create leaves the name in
  // the order.
  if (!Commit(metabase, *container, why)) return 0;

  std::unique_ptr<MetabaseObject> filter;
  const MetabaseStatus status =
      metabase.Create(kFilterContainer, "IIsFilter", kModuleName, &filter);
  if (status != MetabaseStatus::kOk) {
    *why = metabase.path() + ": the filter node " + container->location() + "/" +
           std::string(kModuleName) +
           (status == MetabaseStatus::kNodeExists ? " exists already"
                                                  : ": " + std::string(MetabaseStatusName(status)));
    return 0;
  }
  filter->Put("FilterPath", engine_path);
  filter->Put("FilterDescription", kModuleName);
  return Commit(metabase, *filter, why) ? 1 : 0;
}

int DelFilter(Metabase& metabase, std::string* why) {
  auto container = BindNode(metabase, kFilterContainer, why);
  if (!container) return 0;
  std::string order = container->Get(kLoadOrder).value_or("");
  bool named = false;
  // The presence test ignores case, so the early return of 1 happens only when no spelling of the
  // name is present.
  for (const auto& entry : SplitLoadOrder(order)) {
    named = named || EqualsIgnoreAsciiCase(entry.name, kModuleName);
  }
  if (!named) return 1;

  // order is not empty here, since "" splits into one empty name and returned above. The final
  // comma lets any field, the last one included, go with a comma after it: "A,Varnguard" becomes
  // "A,Varnguard," and then "A,".
  if (order.back() != ',') order += ',';
  bool removed = false;
  for (const auto& entry : SplitLoadOrder(order)) {
    // Exact comparison, unlike the presence test; only the first exact match is erased.
    if (entry.name != kModuleName) continue;
    // The field and the comma after it (there is one: the text ends with one).
    order.erase(entry.begin, entry.end + 1 - entry.begin);
    removed = true;
    break;
  }
  if (!removed) {
    *why = metabase.path() + ": " + container->location() + ": " + std::string(kLoadOrder) +
           " names the filter in another letter case than \"" + std::string(kModuleName) + "\"";
    return 0;
  }
  container->Put(kLoadOrder, order);
  if (!Commit(metabase, *container, why)) return 0;

  // Any status other than a save failure with a message is reported as a missing node.
  const MetabaseStatus status = metabase.Delete(kFilterContainer, "IIsFilter", kModuleName);
  if (status == MetabaseStatus::kOk) return 1;
  *why = status == MetabaseStatus::kWriteFailed && !metabase.save_error().empty()
             ? metabase.save_error()
             : metabase.path() + ": there is no filter node " + container->location() + "/" +
                   std::string(kModuleName) + " to delete";
  return 0;
}

int AddWebSvcExt(Metabase& metabase, std::string_view module, const std::string& engine_path,
                 std::string* why) {
  // Every entry mentioning module anywhere in its text is dropped, and one fresh entry is appended
  // last.
  return RewriteList(metabase, kWebService, kRestrictionList, module, RestrictionEntry(engine_path),
                     why);
}

int DelWebSvcExt(Metabase& metabase, std::string_view module, std::string* why) {
  return RewriteList(metabase, kWebService, kRestrictionList, module, std::nullopt, why);
}

}  // namespace varnguard::iiscmd
