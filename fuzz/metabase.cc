// The metabase reader: any document either loads or is refused with a
// message; a loaded one can be walked from the upper nodes down, every node bound and
// its properties read, and the text it would save loads again with the same
// nodes and values.  Also the two path and value splitters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "fuzz/fuzz_check.h"
#include "platform/metabase.h"

using namespace varnguard::platform;

namespace {

// Nodes visited in one document at most.
constexpr int kMaxNodes = 256;
// Where walks start: a file need not have elements for the upper nodes.
constexpr const char* kRoots[] = {"/LM", "/LM/W3SVC", "/LM/W3SVC/1"};

// Walks the nodes below `location`, binding each and reading its
// properties; appends what it read to `seen`.
void Walk(Metabase& metabase, const std::string& location, int* budget,
          std::vector<std::string>* seen) {
  std::vector<Metabase::Child> children;
  if (metabase.Children(location, &children) != MetabaseStatus::kOk) return;
  for (const Metabase::Child& child : children) {
    if (--*budget < 0) return;
    FUZZ_CHECK(child.location.size() > location.size());
    std::unique_ptr<MetabaseObject> object;
    FUZZ_CHECK(metabase.Bind(child.location, &object) == MetabaseStatus::kOk);
    // Two elements may carry one Location (the file is hand-edited); the
    // first of them is the node.
    const bool first =
        std::none_of(children.begin(), children.begin() + (&child - children.data()),
                     [&](const Metabase::Child& earlier) {
                       return varnguard::EqualsIgnoreAsciiCase(earlier.location, child.location);
                     });
    if (first) FUZZ_CHECK(object->class_name() == child.class_name);
    seen->push_back(child.class_name + " " + child.location + " " + object->name());
    for (const char* property : {"Path", "ScriptMaps", "ServerBindings", "AccessFlags"}) {
      const auto value = object->Get(property);
      const auto list = object->GetList(property);
      if (!value) FUZZ_CHECK(list.empty());
      seen->push_back(std::string(property) + "=" + value.value_or("(none)"));
    }
    object->line();
    Walk(metabase, child.location, budget, seen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);

  for (const std::string& value : SplitMultiValue(xml)) {
    FUZZ_CHECK(!value.empty());
    if (const auto location = MetabaseLocation(value)) {
      FUZZ_CHECK(location->starts_with("/") && location->find("//") == std::string::npos);
      FUZZ_CHECK(location->size() == 1 || location->back() != '/');
    }
  }

  MetabaseStatus status = MetabaseStatus::kOk;
  std::string error;
  const auto metabase = Metabase::Parse(xml, "fuzz", &status, &error);
  if (!metabase) {
    FUZZ_CHECK(status != MetabaseStatus::kOk && !error.empty());
    return 0;
  }
  FUZZ_CHECK(status == MetabaseStatus::kOk);
  int budget = kMaxNodes;
  std::vector<std::string> seen;
  for (const char* root : kRoots) Walk(*metabase, root, &budget, &seen);

  // What a save writes loads again with the same nodes and values.
  const auto again = Metabase::Parse(metabase->Text(), "fuzz", &status, &error);
  FUZZ_CHECK(again != nullptr);
  budget = kMaxNodes;
  std::vector<std::string> seen_again;
  for (const char* root : kRoots) Walk(*again, root, &budget, &seen_again);
  FUZZ_CHECK(seen_again == seen);
  return 0;
}
