#include "tests/setup/setup_fakes.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QThread>

namespace varnguard::setup {

void PrintTo(const Command& command, std::ostream* os) {
  *os << command.program;
  for (const auto& arg : command.args) *os << " " << arg;
  *os << " in \"" << command.folder.string() << "\"";
  for (const auto& [name, value] : command.env) *os << " " << name << "=" << value;
}

void PrintTo(const Box& box, std::ostream* os) {
  *os << "box \"" << box.text << "\" buttons " << static_cast<int>(box.buttons) << " icon "
      << static_cast<int>(box.icon) << " default " << static_cast<int>(box.default_button);
  if (!box.details.empty()) *os << " details \"" << box.details << "\"";
}

VersionInfo VersionOf(int code) {
  switch (code) {
    case 2003:
      return {kPlatformNt, 5, 2};
    case 2008:
      return {kPlatformNt, 6, 0};
    case 2002:
      return {kPlatformNt, 5, 1};
    case 2000:
      return {kPlatformNt, 5, 0};
    default:
      return {kPlatformNt, 6, 1};
  }
}

bool FakeLauncher::Start(const Command& command, std::string* error, EndedCallback ended) {
  if (fail_with) {
    *error = *fail_with;
    return false;
  }
  started.push_back(command);
  callbacks_.push_back(std::move(ended));
  return true;
}

void FakeLauncher::End(std::size_t index, const Ended& ended) { callbacks_.at(index)(ended); }

Answer FakeDialogs::Show(const Box& box) {
  shown.push_back(box);
  return box.buttons == Buttons::kYesNo ? answer : Answer::kOk;
}

bool ObservingLauncher::Start(const Command& command, std::string* error, EndedCallback ended) {
  return real_.Start(command, error, [this, ended](const Ended& end) {
    this->ended.push_back(end);
    if (ended) ended(end);
  });
}

bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  return done();
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : old_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace varnguard::setup
