/*
 * Checks Metabase, an IIS-style configuration tree kept in one XML file. Load parses the
 * MBProperty elements into nodes keyed by Location. Bind returns a MetabaseObject that reads own
 * and inherited properties and holds Put values until SetInfo saves the whole file. Create, Delete
 * and Children work on direct children. MetabaseLock allows one writer at a time through a lock
 * file beside the metabase, and failures come back as MetabaseStatus with a message naming the
 * file.
 */
#include "platform/metabase.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The sample holds a comment that must survive saves, list attributes split over lines, two sites,
// and a second site root with its own ScriptMaps to contrast with the first root, which inherits.
constexpr char kSample[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- kept across saves -->
<configuration>
 <MBProperty>
  <IIsWebService Location="/LM/W3SVC"
    ScriptMaps=".php,http://127.0.0.1:9000,0
      *,/opt/varnguard/Varnguard.so,4"
    WebSvcExtRestrictionList="0,*.so
      1,/opt/varnguard/Varnguard.so,1,Varnguard,Varnguard" />
  <IIsFilters Location="/LM/W3SVC/Filters" FilterLoadOrder="Other,Varnguard" />
  <IIsFilter Location="/LM/W3SVC/Filters/Varnguard" FilterPath="/opt/varnguard/Varnguard.so" />
  <IIsWebServer Location="/LM/W3SVC/1" ServerComment="Demo" ServerBindings="127.0.0.1:8080:" />
  <IIsWebVirtualDir Location="/LM/W3SVC/1/ROOT" Path="/srv/demo/www" />
  <IIsWebServer Location="/LM/W3SVC/2" ServerBindings=":8081:a.example
      :8081:b.example" />
  <IIsWebVirtualDir Location="/LM/W3SVC/2/ROOT" Path="/srv/two" ScriptMaps=".x,/lib/x.so,0" />
 </MBProperty>
</configuration>
)";

class MetabaseTest : public ::testing::Test {
 protected:
  // Rewritten before each test, so a save in one test never reaches another.
  void SetUp() override { WriteFile(path_, kSample); }

  // Records a failed expectation but still returns, possibly null, so the caller fails on what it
  // gets back.
  std::unique_ptr<Metabase> Load() {
    MetabaseStatus status;
    std::string error;
    auto metabase = Metabase::Load(path_.string(), &status, &error);
    EXPECT_EQ(status, MetabaseStatus::kOk) << error;
    return metabase;
  }

  std::unique_ptr<MetabaseObject> Bind(Metabase& metabase, std::string_view path) {
    std::unique_ptr<MetabaseObject> object;
    EXPECT_EQ(metabase.Bind(path, &object), MetabaseStatus::kOk) << path;
    return object;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "MetaBase.xml";
};

TEST(MetabaseLocationTest, MapsAdsiPathsAndLocations) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"IIS://127.0.0.1/W3SVC", "/LM/W3SVC"},
      {"IIS://localhost/W3SVC/1/ROOT/", "/LM/W3SVC/1/ROOT"},
      {"iis://127.0.0.1/W3SVC/Filters", "/LM/W3SVC/Filters"},
      {"/LM/W3SVC/1", "/LM/W3SVC/1"},
      {"IIS://127.0.0.1", std::nullopt},
      {"W3SVC/1", std::nullopt},
      {"/LM//W3SVC", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MetabaseLocation(c.in), c.out) << c.in;
}

TEST_F(MetabaseTest, BindsByEitherPathAndReadsOwnAndInheritedProperties) {
  auto metabase = Load();
  auto service = Bind(*metabase, "IIS://127.0.0.1/W3SVC");
  EXPECT_EQ(service->class_name(), "IIsWebService");
  EXPECT_EQ(service->GetList("ScriptMaps"),
            (std::vector<std::string>{".php,http://127.0.0.1:9000,0",
                                      "*,/opt/varnguard/Varnguard.so,4"}));
  // line() is the source line where the element starts, the line of <IIsWebService.
  EXPECT_EQ(service->line(), 5);

  // Paths ignore letter case; the root of site 1 inherits the service's
  // script maps, the root of site 2 has its own.
  auto root1 = Bind(*metabase, "/lm/w3svc/1/root");
  EXPECT_EQ(root1->location(), "/LM/W3SVC/1/ROOT");
  EXPECT_EQ(root1->name(), "ROOT");
  // HasOwn looks at the node alone, while GetList walks up to the ancestors. Property names match
  // without case, as the lower-case scriptmaps shows.
  EXPECT_FALSE(root1->HasOwn("ScriptMaps"));
  EXPECT_EQ(root1->GetList("ScriptMaps").size(), 2u);
  auto root2 = Bind(*metabase, "IIS://127.0.0.1/W3SVC/2/ROOT");
  EXPECT_EQ(root2->GetList("scriptmaps"), std::vector<std::string>{".x,/lib/x.so,0"});

  // Path is not inheritable; a property nobody has is missing.
  auto site1 = Bind(*metabase, "/LM/W3SVC/1");
  EXPECT_EQ(site1->Get("Path"), std::nullopt);
  EXPECT_EQ(site1->Get("ServerComment"), "Demo");
  EXPECT_TRUE(site1->GetList("NoSuch").empty());

  std::unique_ptr<MetabaseObject> missing;
  // A missing node and a malformed path give different statuses.
  EXPECT_EQ(metabase->Bind("/LM/W3SVC/9", &missing), MetabaseStatus::kNoSuchNode);
  EXPECT_EQ(metabase->Bind("W3SVC", &missing), MetabaseStatus::kBadPath);
}

TEST_F(MetabaseTest, PutIsCachedUntilSetInfoWhichSavesTheWholeFile) {
  auto metabase = Load();
  auto filters = Bind(*metabase, "IIS://127.0.0.1/W3SVC/Filters");
  // Put is seen at once by the same object's reads, but nothing reaches the file.
  filters->Put("FilterLoadOrder", "Other");
  EXPECT_EQ(filters->Get("FilterLoadOrder"), "Other");
  EXPECT_EQ(ReadFile(path_), kSample);  // nothing written yet

  auto service = Bind(*metabase, "IIS://127.0.0.1/W3SVC");
  service->PutList("ScriptMaps", {".php,http://127.0.0.1:9000,0", "*,/new.so,0"});
  // SetInfo saves only this object's changes. The reload below still has the old FilterLoadOrder,
  // because the Put on filters was never committed.
  ASSERT_EQ(service->SetInfo(), MetabaseStatus::kOk);

  // Only the committed object reached the file; comments and the
  // declaration survived; the list is one value per line.
  const std::string text = ReadFile(path_);
  EXPECT_NE(text.find("<!-- kept across saves -->"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  // List values are written one per line inside the attribute.
  EXPECT_NE(text.find("ScriptMaps=\".php,http://127.0.0.1:9000,0\n"), std::string::npos) << text;
  auto again = Load();
  EXPECT_EQ(Bind(*again, "/LM/W3SVC")->GetList("ScriptMaps"),
            (std::vector<std::string>{".php,http://127.0.0.1:9000,0", "*,/new.so,0"}));
  EXPECT_EQ(Bind(*again, "/LM/W3SVC/Filters")->Get("FilterLoadOrder"), "Other,Varnguard");

  // Clearing the root's own value makes it inherit again.
  auto root2 = Bind(*again, "/LM/W3SVC/2/ROOT");
  // Clear drops the own value, so GetList falls back to the service list saved above, whose last
  // entry is *,/new.so,0.
  root2->Clear("ScriptMaps");
  EXPECT_EQ(root2->GetList("ScriptMaps").back(), "*,/new.so,0");
  ASSERT_EQ(root2->SetInfo(), MetabaseStatus::kOk);
  EXPECT_FALSE(Bind(*Load(), "/LM/W3SVC/2/ROOT")->HasOwn("ScriptMaps"));
}

TEST_F(MetabaseTest, WalksCreatesAndDeletesChildren) {
  auto metabase = Load();
  std::vector<Metabase::Child> children;
  // Only direct children, in file order: Filters and the two sites, not the filter or the site
  // roots below them.
  ASSERT_EQ(metabase->Children("IIS://127.0.0.1/W3SVC", &children), MetabaseStatus::kOk);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].class_name, "IIsFilters");
  EXPECT_EQ(children[1].class_name, "IIsWebServer");
  EXPECT_EQ(children[1].name, "1");
  EXPECT_EQ(children[2].location, "/LM/W3SVC/2");
  EXPECT_EQ(metabase->Children("/LM/W3SVC/7", &children), MetabaseStatus::kNoSuchNode);

  std::unique_ptr<MetabaseObject> filter;
  EXPECT_EQ(metabase->Create("/LM/W3SVC/Filters", "IIsFilter", "Varnguard", &filter),
            MetabaseStatus::kNodeExists);
  ASSERT_EQ(metabase->Create("IIS://127.0.0.1/W3SVC/Filters", "IIsFilter", "Second", &filter),
            MetabaseStatus::kOk);
  // The created node stays out of the tree until its SetInfo.
  EXPECT_FALSE(metabase->Exists("/LM/W3SVC/Filters/Second"));  // until SetInfo
  filter->Put("FilterPath", "/lib/second.so");
  ASSERT_EQ(filter->SetInfo(), MetabaseStatus::kOk);

  auto reloaded = Load();
  ASSERT_EQ(reloaded->Children("/LM/W3SVC/Filters", &children), MetabaseStatus::kOk);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[1].name, "Second");
  // The new node sits with its parent's subtree, before the sites.
  const std::string text = ReadFile(path_);
  // The new element is written after its parent's subtree and before site 1.
  EXPECT_LT(text.find("Filters/Second"), text.find("/LM/W3SVC/1\""));

  // Delete must match both class and name. No IIsFilter is named 2, so nothing goes. Deleting the
  // server also removes its ROOT and leaves site 1.
  EXPECT_EQ(reloaded->Delete("/LM/W3SVC", "IIsFilter", "2"), MetabaseStatus::kNoSuchNode);
  ASSERT_EQ(reloaded->Delete("/LM/W3SVC", "IIsWebServer", "2"), MetabaseStatus::kOk);
  auto last = Load();
  EXPECT_FALSE(last->Exists("/LM/W3SVC/2"));
  EXPECT_FALSE(last->Exists("/LM/W3SVC/2/ROOT"));
  EXPECT_TRUE(last->Exists("/LM/W3SVC/1/ROOT"));
}

TEST_F(MetabaseTest, ABadFileIsNamedWithItsLineAndWhatIsWrong) {
  // Each broken file gives kBadFile and a message naming the file and, where known, the line. The
  // cases are an unclosed element, a wrong root, no MBProperty, a node without Location, and a
  // Location that is not an /LM path.
  const struct {
    const char* text;
    MetabaseStatus status;
    const char* message;
  } cases[] = {
      {"<configuration>\n<MBProperty>\n<a Location=\"/LM/x\">\n</MBProperty>",
       MetabaseStatus::kBadFile, "line 4: not well-formed XML"},
      {"<config/>", MetabaseStatus::kBadFile, "root element is <config>"},
      {"<configuration/>", MetabaseStatus::kBadFile, "no <MBProperty>"},
      {"<configuration><MBProperty>\n\n<IIsWebServer ServerBindings=\":80:\"/>"
       "</MBProperty></configuration>",
       MetabaseStatus::kBadFile, "line 3: <IIsWebServer> has no Location attribute"},
      {"<configuration><MBProperty>\n<IIsWebServer Location=\"W3SVC/1\"/>"
       "</MBProperty></configuration>",
       MetabaseStatus::kBadFile, "line 2: <IIsWebServer> has the Location \"W3SVC/1\""},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.text);
    MetabaseStatus status;
    std::string error;
    EXPECT_EQ(Metabase::Load(path_.string(), &status, &error), nullptr) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_NE(error.find(path_.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  MetabaseStatus status;
  std::string error;
  // A missing file is kFileNotFound, not kBadFile.
  EXPECT_EQ(Metabase::Load((dir_ / "none.xml").string(), &status, &error), nullptr);
  EXPECT_EQ(status, MetabaseStatus::kFileNotFound);
}

TEST_F(MetabaseTest, ANewDocumentIsSavedWhereItIsToLive) {
  const auto path = dir_ / "new" / "MetaBase.xml";
  std::filesystem::create_directories(path.parent_path());
  // New starts an empty tree bound to a path without touching disk; the first SetInfo writes the
  // file.
  auto metabase = Metabase::New(path.string());
  std::unique_ptr<MetabaseObject> service;
  // Children need their parent's element; the top node is created by name.
  ASSERT_EQ(metabase->Create("/LM", "IIsWebService", "W3SVC", &service), MetabaseStatus::kOk);
  service->Put("ScriptMaps", "*,/a.so,0");
  ASSERT_EQ(service->SetInfo(), MetabaseStatus::kOk);
  MetabaseStatus status;
  std::string error;
  auto loaded = Metabase::Load(path.string(), &status, &error);
  ASSERT_NE(loaded, nullptr) << error;
  std::unique_ptr<MetabaseObject> bound;
  ASSERT_EQ(loaded->Bind("IIS://127.0.0.1/W3SVC", &bound), MetabaseStatus::kOk);
  EXPECT_EQ(bound->Get("ScriptMaps"), "*,/a.so,0");
}

TEST_F(MetabaseTest, ASaveThatCannotBeWrittenSaysWhyAndLeavesNoTemporaryFile) {
  auto nowhere = Metabase::New((dir_ / "missing" / "MetaBase.xml").string());
  // The reason is kept in save_error with the path and the system error text.
  EXPECT_EQ(nowhere->Save(), MetabaseStatus::kWriteFailed);
  EXPECT_NE(nowhere->save_error().find((dir_ / "missing" / "MetaBase.xml").string()),
            std::string::npos)
      << nowhere->save_error();
  EXPECT_NE(nowhere->save_error().find("No such file"), std::string::npos) << nowhere->save_error();

  // A file that cannot be replaced (a folder stands in its place): the
  // temporary file is removed again.
  std::filesystem::create_directories(dir_ / "taken" / "MetaBase.xml" / "inside");
  // The save writes a temporary file beside the target and then replaces the target. Here the
  // replace fails, and the count of 1 shows only the blocking folder is left.
  auto blocked = Metabase::New((dir_ / "taken" / "MetaBase.xml").string());
  EXPECT_EQ(blocked->Save(), MetabaseStatus::kWriteFailed);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "taken"),
                          std::filesystem::directory_iterator()),
            1);
  auto fine = Load();
  // A successful Save leaves save_error empty.
  EXPECT_EQ(fine->Save(), MetabaseStatus::kOk);
  EXPECT_TRUE(fine->save_error().empty());
}

TEST_F(MetabaseTest, TheWritersLockIsHeldByOneAtATime) {
  // A zero timeout tries once. The lock is a separate file named after the metabase with .lock
  // added.
  MetabaseLock first;
  std::string error;
  ASSERT_EQ(MetabaseLock::Acquire(path_.string(), std::chrono::milliseconds(0), &first, &error),
            MetabaseStatus::kOk)
      << error;
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "MetaBase.xml.lock"));

  // A second holder waits, then gives up and names the lock.
  MetabaseLock second;
  // Given 50 ms, the second holder waits, then returns kLocked and names the lock file.
  EXPECT_EQ(MetabaseLock::Acquire(path_.string(), std::chrono::milliseconds(50), &second, &error),
            MetabaseStatus::kLocked);
  EXPECT_FALSE(second.held());
  EXPECT_NE(error.find("MetaBase.xml.lock"), std::string::npos) << error;

  // Saves replace the file, never the lock; the lock moves with its owner.
  auto metabase = Load();
  // Save replaces MetaBase.xml but not the .lock file, so the first holder still has the lock
  // afterwards.
  ASSERT_EQ(metabase->Save(), MetabaseStatus::kOk);
  EXPECT_EQ(MetabaseLock::Acquire(path_.string(), std::chrono::milliseconds(0), &second, &error),
            MetabaseStatus::kLocked);
  // Moving hands over the hold. The source no longer holds it, and only Release on the new owner
  // frees the lock.
  MetabaseLock moved = std::move(first);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from lock holds nothing.
  EXPECT_FALSE(first.held());
  EXPECT_EQ(MetabaseLock::Acquire(path_.string(), std::chrono::milliseconds(0), &second, &error),
            MetabaseStatus::kLocked);
  moved.Release();
  EXPECT_EQ(MetabaseLock::Acquire(path_.string(), std::chrono::milliseconds(0), &second, &error),
            MetabaseStatus::kOk);

  // A folder where no lock file can be made.
  MetabaseLock none;
  // No lock file can be created in a missing folder; that is kWriteFailed, not kLocked.
  EXPECT_EQ(MetabaseLock::Acquire((dir_ / "missing" / "MetaBase.xml").string(),
                                  std::chrono::milliseconds(0), &none, &error),
            MetabaseStatus::kWriteFailed);
}

}  // namespace
}  // namespace varnguard::platform
