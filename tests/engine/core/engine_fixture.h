// A fresh engine on a temporary install root with a fake environment.
#ifndef VARNGUARD_TESTS_ENGINE_CORE_ENGINE_FIXTURE_H_
#define VARNGUARD_TESTS_ENGINE_CORE_ENGINE_FIXTURE_H_

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/engine.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine_(std::make_unique<Engine>(root_.path(), &env_)) {
    std::filesystem::create_directories(root_ / "log");
  }

  // Builds a new engine on the same root, as a restarted worker process does.
  void RestartEngine() { engine_ = std::make_unique<Engine>(root_.path(), &env_); }

  Engine& engine() { return *engine_; }
  std::filesystem::path LogFile(const std::string& name) const { return root_ / "log" / name; }

  TempDir root_;
  FakeEnv env_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_ENGINE_CORE_ENGINE_FIXTURE_H_
