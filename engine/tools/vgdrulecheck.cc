// vgdrulecheck: shows which protection rule of an install root stops a value,
// so an operator can try a rule before a worker loads it.
//
//   vgdrulecheck [--root DIR] [--where PLACE] [VALUE...]
//
// Without values, each line of standard input is one value.  PLACE is one of
// path, args (the default), names, cookie, header, ua, form, body, filename,
// file.  Prints "<rule> <location> <excerpt>" for a value a rule stops and
// "pass" for one none stops; the exit code is 0, or 2 for bad arguments.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/protect/protection.h"
#include "platform/code_page.h"
#include "platform/env.h"
#include "platform/install_root.h"

namespace {

int Usage(int code) {
  std::fprintf(
      code == 0 ? stdout : stderr,
      "usage: vgdrulecheck [--root DIR] [--where PLACE] [VALUE...]\n"
      "  Shows the protection rule (protect_*.txt of the install root) that stops each\n"
      "  value; without values, reads one value a line from standard input.\n"
      "  PLACE: path, args (default), names, cookie, header, ua, form, body, filename, file\n");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using varnguard::protect::Where;
  std::filesystem::path root = varnguard::platform::InstallRoot();
  Where where = Where::kQueryArg;
  std::vector<std::string> values;
  const struct {
    const char* name;
    Where where;
  } kPlaces[] = {{"path", Where::kPath},         {"args", Where::kQueryArg},
                 {"names", Where::kArgName},     {"cookie", Where::kCookie},
                 {"header", Where::kHeader},     {"ua", Where::kUserAgent},
                 {"form", Where::kFormArg},      {"body", Where::kRawBody},
                 {"filename", Where::kFileName}, {"file", Where::kFileData}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(0);
    if ((arg == "--root" || arg == "--where") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--root") {
        root = value;
        continue;
      }
      bool known = false;
      for (const auto& place : kPlaces) {
        if (value == place.name) {
          where = place.where;
          known = true;
        }
      }
      if (!known) {
        std::fprintf(stderr, "vgdrulecheck: unknown place \"%s\"\n", value.c_str());
        return Usage(2);
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      std::fprintf(stderr, "vgdrulecheck: unknown option \"%s\"\n", arg.c_str());
      return Usage(2);
    } else if (arg != "--") {
      values.push_back(arg);
    }
  }
  if (!std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "vgdrulecheck: %s is not a folder\n", root.c_str());
    return 2;
  }
  varnguard::Engine engine(root, varnguard::platform::Env::Default());
  engine.mutable_settings() = varnguard::ReadEngineSettings(
      varnguard::platform::IniFile::Load(engine.RootFile(varnguard::kIniFileName)));
  engine.mutable_settings().protection = 1;
  engine.LoadProtection();
  const auto check = [&](const std::string& value) {
    const auto finding = varnguard::protect::Inspect(engine, {{where, "value", value}});
    if (finding) {
      std::string excerpt;  // one line per value
      for (char c : finding->excerpt) excerpt += c == '\n' ? std::string("\\n") : std::string(1, c);
      std::printf("%s %s %s\n", varnguard::protect::FindingRule(*finding).c_str(),
                  finding->location.c_str(), excerpt.c_str());
    } else {
      std::printf("pass\n");
    }
  };
  if (values.empty()) {
    for (std::string line; std::getline(std::cin, line);) check(line);
  } else {
    for (const std::string& value : values) check(value);
  }
  return 0;
}
