// vgdIIsCmd: registers the engine in the web server's metabase and gives the
// worker's group its right on the folder that holds the install root.
//
//   vgdIIsCmd [options] SetNTFS | addF | delF | addExt | delEXt
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "iiscmd/commands.h"
#include "iiscmd/folder_right.h"
#include "iiscmd/messages.h"
#include "platform/code_page.h"
#include "platform/install_root.h"
#include "platform/metabase.h"

namespace {

using namespace varnguard;
using namespace varnguard::iiscmd;

// Kept apart from kExitOk and kExitFailed, so a bad invocation can be told from a failed step.
constexpr int kExitUsage = 2;

std::string Usage() {
  return R"(Usage: vgdIIsCmd [options] COMMAND

Registers the engine <install root>/Varnguard.so in the metabase of vgdhost.
The command word ignores letter case and must stand alone.

Commands:
  addF      register the filter: "Varnguard" in FilterLoadOrder and the node
            /LM/W3SVC/Filters/Varnguard (earlier registrations removed first)
  delF      remove the filter registration
  addExt    allow the engine in WebSvcExtRestrictionList and make it the last
            wildcard script map (*,<engine>,4) of /LM/W3SVC and of every site's
            root application
  delEXt    remove the restriction-list entry and every script map naming the
            engine, on /LM/W3SVC and on every site's root application
  SetNTFS   give the worker's group the search right (x) on FOLDER, as an
            entry of the folder's POSIX access list

Options (before the command):
  --metabase FILE   the metabase (default: $VGDHOST_METABASE, else
                    /etc/vgdhost/MetaBase.xml)
  --folder DIR      SetNTFS: the folder (default: the folder that holds the
                    install root)
  --group NAME      SetNTFS: the group vgdhost's worker runs as (default:
                    www-data); a name or a number
  --help            this text

The install root is $VARNGUARD_HOME, else /opt/varnguard.  Run
"vgdhost reset" afterwards so that a new worker loads what was registered.
Exit code 0 when the command's steps went through; otherwise 1 with a
message (a box when a display is available, else on standard error), and 2
for a mistake in the options.
)";
}

int UsageError(const std::string& what) {
  std::fprintf(stderr, "vgdIIsCmd: %s\nTry \"vgdIIsCmd --help\".\n", what.c_str());
  return kExitUsage;
}

class ConsoleReporter final : public Reporter {
 public:
  // Message texts are GBK bytes: the box gets them converted to UTF-8, and the console gets the
  // original GBK bytes unchanged.
  void Show(Message message) override {
    const std::string gbk = MessageText(message);
    ShowMessage(platform::AnsiToUtf8(gbk), gbk);
  }
  // Failure texts are already UTF-8, and no GBK copy is passed, so ShowMessage converts them for
  // the console itself.
  void ShowFailure(const std::string& text) override { ShowMessage(text); }
  void Note(const std::string& line) override {
    std::fprintf(stderr, "vgdIIsCmd: %s\n", line.c_str());
    std::fflush(stderr);
  }
};

// <install root>/Varnguard.so as an absolute path without "." or "..".
std::filesystem::path InstallRootPath() {
  std::filesystem::path root =
      std::filesystem::absolute(platform::InstallRoot()).lexically_normal();
  // A trailing separator leaves an empty filename, e.g. "/opt/varnguard/" after normalising;
  // dropping it makes parent_path on the default folder give "/opt" rather than "/opt/varnguard".
  if (root.has_parent_path() && root.filename().empty()) root = root.parent_path();
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.metabase = platform::DefaultMetabasePath();
  settings.group = std::string(kDefaultWorkerGroup);
  std::string folder;
  int index = 1;
  // Options end at "--", which is consumed, or at the first argument not starting with "--", which
  // is kept as the first word of the command.
  for (; index < argc; ++index) {
    const std::string_view arg = argv[index];
    if (arg == "--") {
      ++index;
      break;
    }
    if (arg.substr(0, 2) != "--") break;
    if (arg == "--help") {
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    }
    std::string name(arg);
    std::string value;
    const auto equals = name.find('=');
    // The "--name=value" form splits at the first '='; the name is still checked below, so
    // "--help=x" is reported as an unknown option.
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (name == "--metabase" || name == "--folder" || name == "--group") {
      // A value-taking option given as the last argument has nothing to take, e.g. "vgdIIsCmd
      // --folder".
      if (index + 1 >= argc) return UsageError(name + " needs a value");
      value = argv[++index];
    }
    if (name == "--metabase") {
      settings.metabase = value;
    } else if (name == "--folder") {
      folder = value;
    } else if (name == "--group") {
      settings.group = value;
    } else {
      return UsageError("unknown option " + name);
    }
    // Checked after the name is matched, so an empty value given either way ("--group=" or
    // "--group ''") is rejected.
    if (value.empty()) return UsageError(name + " needs a value");
  }

  const std::filesystem::path root = InstallRootPath();
  settings.engine_path = (root / "Varnguard.so").string();
  // The path becomes one field of comma-separated, one-per-line lists.
  for (const char c : settings.engine_path) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 folder names, from comparing as negative
    // and being rejected.
    if (c == ',' || static_cast<unsigned char>(c) < 0x20) {
      return UsageError("the install root \"" + root.string() +
                        "\" holds a comma or a control character, which the metabase lists "
                        "cannot carry; set VARNGUARD_HOME to another folder");
    }
  }
  // Without --folder, this is the folder above the install root, e.g. /opt for /opt/varnguard.
  settings.folder = folder.empty() ? root.parent_path() : std::filesystem::path(folder);

  std::string text;
  // The remaining arguments are joined with single spaces, so "addF x" reaches RunCommand as one
  // text with a second word and is refused there instead of the extra word being ignored.
  for (; index < argc; ++index) {
    if (!text.empty()) text += ' ';
    text += argv[index];
  }
  ConsoleReporter reporter;
  return RunCommand(text, settings, reporter);
}
