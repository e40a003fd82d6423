// The commands of vgdIIsCmd on real MetaBase.xml files in temporary folders:
// what each leaves in the file, which messages it shows, and that a wrong
// command or a failing step changes nothing it should not.
#include "iiscmd/commands.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iiscmd/registration.h"
#include "platform/metabase.h"
#include "tests/support/temp_dir.h"

namespace varnguard::iiscmd {
namespace {

using platform::Metabase;
using platform::MetabaseLock;
using platform::MetabaseObject;
using platform::MetabaseStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// kEngine is the engine path put into the settings. kWildcard is the entry the add commands are
// expected to leave last in each ScriptMaps list. kPhp is an unrelated entry that must survive
// every add and delete.
constexpr char kEngine[] = "/opt/varnguard/Varnguard.so";
constexpr char kWildcard[] = "*,/opt/varnguard/Varnguard.so,4";
constexpr char kPhp[] = ".php,http://127.0.0.1:9000,0";

// Records every Show, ShowFailure and Note call in its own vector, in call order, so tests can
// compare exact message sequences.
class RecordingReporter final : public Reporter {
 public:
  void Show(Message message) override { messages.push_back(message); }
  void ShowFailure(const std::string& text) override { failures.push_back(text); }
  void Note(const std::string& line) override { notes.push_back(line); }

  std::vector<Message> messages;
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

// The nodes a test does not care about, and the filter container.
std::string Sites() {
  // Two sites with a root virtual directory each. Site 1's root has no ScriptMaps of its own,
  // while site 2's root has its own list, so the site walk meets both cases.
  return R"(  <IIsWebServer Location="/LM/W3SVC/1" ServerBindings="127.0.0.1:8080:" />
  <IIsWebVirtualDir Location="/LM/W3SVC/1/ROOT" Path="/srv/one" />
  <IIsWebServer Location="/LM/W3SVC/2" ServerBindings="127.0.0.1:8081:" />
  <IIsWebVirtualDir Location="/LM/W3SVC/2/ROOT" Path="/srv/two" ScriptMaps=".x,/lib/x.so,0" />
)";
}

// The filter container with `load_order` as its FilterLoadOrder, plus two filter nodes named
// Compress and Auth. An empty string gives an empty load order.
std::string Filters(const std::string& load_order) {
  return "  <IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"" + load_order +
         "\" />\n"
         "  <IIsFilter Location=\"/LM/W3SVC/Filters/Compress\" FilterPath=\"/lib/compress.so\" />\n"
         "  <IIsFilter Location=\"/LM/W3SVC/Filters/Auth\" FilterPath=\"/lib/auth.so\" />\n";
}

// List properties are written one entry per line, and List returns each newline-separated line as
// one value. The default restriction list holds the single entry "0,*.so".
std::string Service(const std::string& script_maps = kPhp,
                    const std::string& restrictions = "0,*.so") {
  return "  <IIsWebService Location=\"/LM/W3SVC\" ScriptMaps=\"" + script_maps +
         "\"\n    WebSvcExtRestrictionList=\"" + restrictions + "\" />\n";
}

class CommandsTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary metabase. The 300 ms lock_wait bounds how long a run waits
  // for a writers' lock that is already held, so the lock test ends quickly.
  CommandsTest() {
    settings_.metabase = path_.string();
    settings_.engine_path = kEngine;
    settings_.folder = dir_ / "folder";
    settings_.group = "4242";
    settings_.lock_wait = std::chrono::milliseconds(300);
  }

  // Writes MetaBase.xml with `nodes`, a declaration and a comment.
  void Write(const std::string& nodes) {
    // The declaration and comment sit before <configuration>, so a save that rewrote only the
    // element tree would lose them.
    WriteFile(path_,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- kept by every save -->\n"
              "<configuration>\n <MBProperty>\n" +
                  nodes + " </MBProperty>\n</configuration>\n");
  }

  // The reporter is replaced before each command, so assertions see only this run's output.
  int Run(std::string_view command) {
    reporter_ = RecordingReporter();
    return RunCommand(command, settings_, reporter_);
  }

  // Each call reads the file afresh, so checks see what the command saved. A failed load is
  // reported with its error text and returns null.
  std::unique_ptr<Metabase> Load() {
    MetabaseStatus status;
    std::string error;
    auto metabase = Metabase::Load(path_.string(), &status, &error);
    EXPECT_NE(metabase, nullptr) << error;
    return metabase;
  }
  std::unique_ptr<MetabaseObject> Node(std::string_view location) {
    auto metabase = Load();
    std::unique_ptr<MetabaseObject> node;
    if (metabase) {
      EXPECT_EQ(metabase->Bind(location, &node), MetabaseStatus::kOk) << location;
    }
    // The object reads through its metabase: keep it alive with the node.
    loaded_.push_back(std::move(metabase));
    return node;
  }
  // Returns nullopt when the node cannot be bound, otherwise whatever the node's Get returns.
  std::optional<std::string> Get(std::string_view location, std::string_view property) {
    auto node = Node(location);
    return node ? node->Get(property) : std::nullopt;
  }
  std::vector<std::string> List(std::string_view location, std::string_view property) {
    auto node = Node(location);
    return node ? node->GetList(property) : std::vector<std::string>{};
  }
  bool Exists(std::string_view location) { return Load()->Exists(location); }
  // The child names of the filter container, in the order Children gives them. The tests expect
  // this to match the order of the nodes in the file.
  std::vector<std::string> FilterNodes() {
    std::vector<Metabase::Child> children;
    Load()->Children("/LM/W3SVC/Filters", &children);
    std::vector<std::string> names;
    for (const auto& child : children) names.push_back(child.name);
    return names;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "MetaBase.xml";
  Settings settings_;
  RecordingReporter reporter_;
  std::vector<std::unique_ptr<Metabase>> loaded_;
};

// addF first removes its name and node, then adds them again. Two runs therefore leave the name
// once at the end of the load order and exactly one new filter node.
TEST_F(CommandsTest, AddFTwiceLeavesOneLoadOrderEntryAndOneFilterNode) {
  Write(Service() + Filters("Compress,Auth") + Sites());
  ASSERT_EQ(Run("addF"), kExitOk);
  ASSERT_EQ(Run("addF"), kExitOk);
  EXPECT_TRUE(reporter_.messages.empty());
  EXPECT_EQ(Get("/LM/W3SVC/Filters", "FilterLoadOrder"), "Compress,Auth,Varnguard");
  EXPECT_THAT(FilterNodes(), ElementsAre("Compress", "Auth", "Varnguard"));
  auto filter = Node("IIS://127.0.0.1/W3SVC/Filters/Varnguard");
  EXPECT_EQ(filter->class_name(), "IIsFilter");
  EXPECT_EQ(filter->Get("FilterPath"), kEngine);
  EXPECT_EQ(filter->Get("FilterDescription"), "Varnguard");

  // Every save kept the declaration and the comment, and left no
  // temporary file behind (only the writers' lock file).
  const std::string text = ReadFile(path_);
  // rfind with start position 0 only matches at the beginning, so this checks that the file still
  // starts with the declaration.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("<!-- kept by every save -->"));
  std::vector<std::string> files;
  // After two saves only the file and its lock file may be in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("MetaBase.xml", "MetaBase.xml.lock"));
}

TEST_F(CommandsTest, DelFRemovesTheNameWithItsCommaAndTheFilterNode) {
  // Each case pairs a load order with what delF must leave. For "Compress,Varnguard,Auth" the
  // expected result is "Compress,Auth,", with a trailing comma. Spaces around the removed name do
  // not stop the match, and the other entries keep their spaces.
  const struct {
    const char* order;
    const char* expected;
  } cases[] = {
      {"Compress,Varnguard,Auth", "Compress,Auth,"},
      {"Compress,Auth,Varnguard", "Compress,Auth,"},
      {"Varnguard", ""},
      {"Varnguard,", ""},
      // Copies an older installation left are removed by the later runs.
      {"Varnguard,Compress,Varnguard,Auth,Varnguard", "Compress,Auth,"},
      // Names are whole: another filter's name that holds this one stays.
      {"MyVarnguardFilter,Varnguard", "MyVarnguardFilter,"},
      {" Compress , Varnguard ,Auth", " Compress ,Auth,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    // Both a Varnguard node and a MyVarnguardFilter node exist in every case, so the check below
    // shows that only the exact name's node goes.
    Write(
        Service() + Filters(c.order) +
        "  <IIsFilter Location=\"/LM/W3SVC/Filters/Varnguard\" FilterPath=\"/x.so\" />\n" +
        "  <IIsFilter Location=\"/LM/W3SVC/Filters/MyVarnguardFilter\" FilterPath=\"/y.so\" />\n" +
        Sites());
    EXPECT_EQ(Run("delF"), kExitOk);
    EXPECT_TRUE(reporter_.messages.empty());
    EXPECT_EQ(Get("/LM/W3SVC/Filters", "FilterLoadOrder"), c.expected);
    EXPECT_THAT(FilterNodes(), ElementsAre("Compress", "Auth", "MyVarnguardFilter"));
  }
}

TEST_F(CommandsTest, DelFLeavesALoadOrderWithoutTheNameAlone) {
  // With no entry to remove, the file must stay byte for byte as it was, so no save happens.
  Write(Service() + Filters("Compress,Auth") + Sites());
  const std::string before = ReadFile(path_);
  EXPECT_EQ(Run("delF"), kExitOk);
  EXPECT_EQ(ReadFile(path_), before);

  // The name in another letter case: delF cannot remove it, says so in its
  // exit code and changes nothing; it never shows a message.
  Write(Service() + Filters("Compress,VARNGUARD") + Sites());
  const std::string other_case = ReadFile(path_);
  // With only a differently cased name, the failure is reported through the exit code and a note
  // alone.
  EXPECT_EQ(Run("delF"), kExitFailed);
  EXPECT_TRUE(reporter_.messages.empty());
  EXPECT_THAT(reporter_.notes, ::testing::Contains(HasSubstr("another letter case")));
  EXPECT_EQ(ReadFile(path_), other_case);
}

TEST_F(CommandsTest, AddFOverAFilterNodeLeftBehindShowsMessage2) {
  // The node exists but the load order lacks the name: the removals do
  // nothing, the load order is extended, and creating the node fails.
  Write(Service() + Filters("Compress") +
        "  <IIsFilter Location=\"/LM/W3SVC/Filters/Varnguard\" FilterPath=\"/old.so\" />\n" +
        Sites());
  // Creating the node fails with kFilter, yet the extended load order is already saved and the old
  // node keeps its path.
  EXPECT_EQ(Run("addF"), kExitFailed);
  EXPECT_THAT(reporter_.messages, ElementsAre(Message::kFilter));
  EXPECT_EQ(Get("/LM/W3SVC/Filters", "FilterLoadOrder"), "Compress,Varnguard");
  EXPECT_EQ(Get("/LM/W3SVC/Filters/Varnguard", "FilterPath"), "/old.so");
  // The next addF repairs it: the removals find the name now.
  EXPECT_EQ(Run("addF"), kExitOk);
  EXPECT_EQ(Get("/LM/W3SVC/Filters/Varnguard", "FilterPath"), kEngine);
}

TEST_F(CommandsTest, TheRestrictionListKeepsOneEntryForTheEngineAtItsEnd) {
  // The older installation's entry and the other product's entry (its path holds the name in
  // capitals) are both expected to go. The PHP entry and the leading "0,*.so" stay, and the
  // engine's entry is appended last with its description.
  Write(Service(kPhp,
                "0,*.so\n"
                "1,/old/Varnguard.dll,1,Varnguard,an older installation\n"
                "1,/usr/lib/php.so,1,PHP,PHP\n"
                "1,/usr/lib/MyVARNGUARDplus.so,1,Other,another product") +
        Filters("") + Sites());
  ASSERT_EQ(Run("addExt"), kExitOk);
  ASSERT_EQ(Run("addExt"), kExitOk);
  EXPECT_TRUE(reporter_.messages.empty());
  EXPECT_THAT(
      List("/LM/W3SVC", "WebSvcExtRestrictionList"),
      ElementsAre("0,*.so", "1,/usr/lib/php.so,1,PHP,PHP",
                  "1,/opt/varnguard/Varnguard.so,1,Varnguard,Varnguard 关键字过滤拦截系统"));
  // "delEXt" in mixed case relies on command words ignoring letter case.
  ASSERT_EQ(Run("delEXt"), kExitOk);
  EXPECT_THAT(List("/LM/W3SVC", "WebSvcExtRestrictionList"),
              ElementsAre("0,*.so", "1,/usr/lib/php.so,1,PHP,PHP"));
}

TEST_F(CommandsTest, AddExtTwiceKeepsOneWildcardEntryLastOnTheServiceAndEverySite) {
  // Entries that name the engine in any letter case go, whatever extension.
  Write(Service(std::string(kPhp) +
                "\n*,/OPT/VARNGUARD/varnguard.so,0\n.asp,/opt/varnguard/Varnguard.so,1") +
        Filters("") + Sites());
  ASSERT_EQ(Run("addExt"), kExitOk);
  ASSERT_EQ(Run("addExt"), kExitOk);
  EXPECT_TRUE(reporter_.messages.empty());
  EXPECT_TRUE(reporter_.failures.empty());
  // The service and site 1, which has no list of its own, get kPhp then the wildcard. Site 2 keeps
  // its own entry and gets the wildcard after it.
  EXPECT_THAT(List("/LM/W3SVC", "ScriptMaps"), ElementsAre(kPhp, kWildcard));
  EXPECT_THAT(List("/LM/W3SVC/1/ROOT", "ScriptMaps"), ElementsAre(kPhp, kWildcard));
  EXPECT_THAT(List("/LM/W3SVC/2/ROOT", "ScriptMaps"), ElementsAre(".x,/lib/x.so,0", kWildcard));

  ASSERT_EQ(Run("delEXt"), kExitOk);
  EXPECT_TRUE(reporter_.messages.empty());
  // The delete removes only the wildcard entry and leaves the other entries in place.
  EXPECT_THAT(List("/LM/W3SVC", "ScriptMaps"), ElementsAre(kPhp));
  EXPECT_THAT(List("/LM/W3SVC/2/ROOT", "ScriptMaps"), ElementsAre(".x,/lib/x.so,0"));
}

// Site 1's root starts without ScriptMaps of its own. addExt gives it its own copy of the service
// list plus the wildcard. delEXt removes only the wildcard and keeps the copy rather than dropping
// the property.
TEST_F(CommandsTest, ASiteRootWithoutScriptMapsGetsACopyAndKeepsIt) {
  Write(Service() + Filters("") + Sites());
  EXPECT_FALSE(Node("/LM/W3SVC/1/ROOT")->HasOwn("ScriptMaps"));
  ASSERT_EQ(Run("addExt"), kExitOk);
  auto root = Node("/LM/W3SVC/1/ROOT");
  EXPECT_TRUE(root->HasOwn("ScriptMaps"));
  EXPECT_THAT(root->GetList("ScriptMaps"), ElementsAre(kPhp, kWildcard));

  ASSERT_EQ(Run("delEXt"), kExitOk);
  root = Node("/LM/W3SVC/1/ROOT");
  EXPECT_TRUE(root->HasOwn("ScriptMaps"));
  EXPECT_THAT(root->GetList("ScriptMaps"), ElementsAre(kPhp));
}

TEST_F(CommandsTest, TheSiteWalkSkipsNodesThatAreNotSites) {
  // Only IIsWebServer children of /LM/W3SVC count as sites, and only their ROOT nodes are changed.
  // A ROOT under application pools, or under a lower-case class name, keeps its list.
  Write(Service() + Filters("") +
        "  <IIsWebInfo Location=\"/LM/W3SVC/Info\" />\n"
        "  <IIsApplicationPools Location=\"/LM/W3SVC/AppPools\" />\n"
        "  <IIsApplicationPool Location=\"/LM/W3SVC/AppPools/Default\" />\n"
        "  <IIsWebVirtualDir Location=\"/LM/W3SVC/AppPools/ROOT\" ScriptMaps=\".a,/a.so,0\" />\n"
        // The class must be exactly IIsWebServer.
        "  <iiswebserver Location=\"/LM/W3SVC/7\" ServerBindings=\":1:\" />\n"
        "  <IIsWebVirtualDir Location=\"/LM/W3SVC/7/ROOT\" ScriptMaps=\".y,/y.so,0\" />\n" +
        Sites());
  ASSERT_EQ(Run("addExt"), kExitOk);
  EXPECT_TRUE(reporter_.failures.empty());
  EXPECT_FALSE(Node("/LM/W3SVC/Info")->HasOwn("ScriptMaps"));
  EXPECT_FALSE(Node("/LM/W3SVC/AppPools")->HasOwn("ScriptMaps"));
  EXPECT_THAT(List("/LM/W3SVC/AppPools/ROOT", "ScriptMaps"), ElementsAre(".a,/a.so,0"));
  EXPECT_THAT(List("/LM/W3SVC/7/ROOT", "ScriptMaps"), ElementsAre(".y,/y.so,0"));
  EXPECT_THAT(List("/LM/W3SVC/1/ROOT", "ScriptMaps"), ElementsAre(kPhp, kWildcard));
}

TEST_F(CommandsTest, ASiteWithoutRootApplicationStopsTheWalkWithAReport) {
  // Site 2 has no root application: site 1 is done, site 3 is not, and the
  // run says so instead of ending abruptly.
  Write(Service() + Filters("") +
        "  <IIsWebServer Location=\"/LM/W3SVC/1\" ServerBindings=\":1:\" />\n"
        "  <IIsWebVirtualDir Location=\"/LM/W3SVC/1/ROOT\" Path=\"/srv/one\" />\n"
        "  <IIsWebServer Location=\"/LM/W3SVC/2\" ServerBindings=\":2:\" />\n"
        "  <IIsWebServer Location=\"/LM/W3SVC/3\" ServerBindings=\":3:\" />\n"
        "  <IIsWebVirtualDir Location=\"/LM/W3SVC/3/ROOT\" ScriptMaps=\".z,/z.so,0\" />\n");
  for (const char* command : {"addExt", "delEXt"}) {
    SCOPED_TRACE(command);
    // Both commands fail with exactly one failure text naming site 2, and site 3, which comes
    // after it, keeps its list untouched.
    EXPECT_EQ(Run(command), kExitFailed);
    EXPECT_TRUE(reporter_.messages.empty());  // the service node's steps went through
    ASSERT_EQ(reporter_.failures.size(), 1u);
    EXPECT_THAT(reporter_.failures[0], HasSubstr("/LM/W3SVC/2 has no root application"));
    EXPECT_THAT(List("/LM/W3SVC/3/ROOT", "ScriptMaps"), ElementsAre(".z,/z.so,0"));
  }
  // After the add, site 1 had the wildcard entry; after the delete it has not.
  EXPECT_THAT(List("/LM/W3SVC/1/ROOT", "ScriptMaps"), ElementsAre(kPhp));
  Run("addExt");
  EXPECT_THAT(List("/LM/W3SVC/1/ROOT", "ScriptMaps"), ElementsAre(kPhp, kWildcard));
}

TEST_F(CommandsTest, AListLongerThanTheWorkingListFailsAndStaysAsItWas) {
  // Builds `others` distinct entries followed by the wildcard. For 999 others the list starts with
  // 1000 entries, and for 1000 others with 1001.
  const auto maps = [](int others, bool engine) {
    std::string text;
    for (int i = 0; i < others; ++i) text += ".e" + std::to_string(i) + ",/lib/e.so,0\n";
    if (engine) text += kWildcard;
    return text;
  };
  // addExt succeeds at 1000 entries and fails at 1001, while delEXt still succeeds at 1001 and
  // fails at 1002. A failure keeps the list size and adds a note about the 1000-value limit.
  const struct {
    int others;
    const char* command;
    bool ok;
  } cases[] = {
      {999, "addExt", true},    // the engine's entry is the 1000th
      {1000, "addExt", false},  // no room for it
      {1000, "delEXt", true},
      {1001, "delEXt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.others) + " " + c.command);
    Write(Service(maps(c.others, true)) + Filters("") + Sites());
    const std::size_t before = List("/LM/W3SVC", "ScriptMaps").size();
    EXPECT_EQ(Run(c.command), c.ok ? kExitOk : kExitFailed);
    const auto after = List("/LM/W3SVC", "ScriptMaps");
    if (c.ok) {
      // On success the size is `others` plus one for an add (command[0] == 'a'): 999 + 1 = 1000
      // for addExt, and 1000 + 0 for delEXt.
      EXPECT_EQ(after.size(), static_cast<std::size_t>(c.others) + (c.command[0] == 'a'));
    } else {
      EXPECT_EQ(after.size(), before);
      EXPECT_THAT(reporter_.notes, ::testing::Contains(HasSubstr("more values than the 1000")));
    }
    // Only a failing add shows a message (kScriptMap). A failing delete reports through its exit
    // code and note alone.
    if (!c.ok && c.command[0] == 'a') {
      EXPECT_THAT(reporter_.messages, ElementsAre(Message::kScriptMap));
    } else {
      EXPECT_TRUE(reporter_.messages.empty());
    }
  }
}

TEST_F(CommandsTest, AWrongCommandShowsMessage5AndChangesNothing) {
  Write(Service() + Filters("Compress") + Sites());
  const std::string before = ReadFile(path_);
  // Empty text, extra words, a leading or trailing space, a prefix, an unknown word, a slash and
  // two joined commands are all rejected. Each shows kCommand exactly once.
  for (const char* text : {"", "addF extra", "addF ", " addF", "add", "setntfs now", "delext2",
                           "/addF", "addf,delf"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Run(text), kExitFailed);
    EXPECT_THAT(reporter_.messages, ElementsAre(Message::kCommand));
  }
  // The file is unchanged and no lock file exists, so a wrong command is rejected before the lock
  // is taken.
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "MetaBase.xml.lock"));
}

TEST_F(CommandsTest, CommandWordsIgnoreLetterCase) {
  Write(Service() + Filters("") + Sites());
  EXPECT_EQ(Run("ADDF"), kExitOk);
  EXPECT_EQ(Get("/LM/W3SVC/Filters", "FilterLoadOrder"), "Varnguard");
  EXPECT_EQ(Run("dElF"), kExitOk);
  EXPECT_EQ(Get("/LM/W3SVC/Filters", "FilterLoadOrder"), "");
  EXPECT_EQ(Run("ADDEXT"), kExitOk);
  EXPECT_THAT(List("/LM/W3SVC", "ScriptMaps"), ElementsAre(kPhp, kWildcard));
  EXPECT_EQ(Run("delext"), kExitOk);
  EXPECT_THAT(List("/LM/W3SVC", "ScriptMaps"), ElementsAre(kPhp));
  EXPECT_TRUE(reporter_.messages.empty());
}

TEST_F(CommandsTest, AMissingOrBrokenMetabaseFailsEveryStepWithItsMessage) {
  // Per command, the messages and the number of failure texts expected on a missing or broken
  // file. Only the ScriptMaps commands report a failure, because their site walk cannot run.
  const struct {
    const char* command;
    std::vector<Message> messages;
    std::size_t failures;  // the site walk could not run
  } cases[] = {
      {"addF", {Message::kFilter}, 0},
      {"delF", {}, 0},
      {"addExt", {Message::kRestrictionList, Message::kScriptMap}, 1},
      {"delEXt", {}, 1},
  };
  // The empty content writes nothing, so the metabase does not exist yet. The second content is an
  // unclosed document.
  for (const char* content : {"", "<configuration><MBProperty>"}) {
    if (*content != '\0') WriteFile(path_, content);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " on \"" + content + "\"");
      EXPECT_EQ(Run(c.command), kExitFailed);
      EXPECT_EQ(reporter_.messages, c.messages);
      EXPECT_EQ(reporter_.failures.size(), c.failures);
      ASSERT_FALSE(reporter_.notes.empty());
      // The first note names the metabase path, so the user can see which file could not be used.
      EXPECT_THAT(reporter_.notes[0], HasSubstr(path_.string()));
    }
  }
  // A metabase without a filter container: the filter cannot be added.
  Write(Service() + Sites());
  EXPECT_EQ(Run("addF"), kExitFailed);
  EXPECT_THAT(reporter_.messages, ElementsAre(Message::kFilter));
  EXPECT_THAT(reporter_.notes, ::testing::Contains(HasSubstr("W3SVC/Filters")));
}

TEST_F(CommandsTest, ASavedFileKeepsItsPermissionBits) {
  Write(Service() + Filters("") + Sites());
  // The saved file must keep mode 0640 rather than take a default mode.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(Run("addF"), kExitOk);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CommandsTest, ARunWaitsForTheWritersLockAndGivesUpWithoutChange) {
  Write(Service() + Filters("") + Sites());
  const std::string before = ReadFile(path_);
  // The lock is taken with zero wait before the run. The run then waits its lock_wait of 300 ms,
  // fails with kFilter and a note, and leaves the file as it was.
  MetabaseLock held;
  std::string error;
  ASSERT_EQ(MetabaseLock::Acquire(path_.string(), std::chrono::milliseconds(0), &held, &error),
            MetabaseStatus::kOk)
      << error;
  EXPECT_EQ(Run("addF"), kExitFailed);
  EXPECT_THAT(reporter_.messages, ElementsAre(Message::kFilter));
  EXPECT_THAT(reporter_.notes, ::testing::Contains(HasSubstr("held the lock")));
  EXPECT_EQ(ReadFile(path_), before);
  held.Release();
  // Once the lock is released, the same command succeeds.
  EXPECT_EQ(Run("addF"), kExitOk);
}

}  // namespace
}  // namespace varnguard::iiscmd
