// A filter on a temporary install root, driven through a fake server.
#ifndef VARNGUARD_TESTS_ENGINE_FILTER_FILTER_FIXTURE_H_
#define VARNGUARD_TESTS_ENGINE_FILTER_FILTER_FIXTURE_H_

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/engine.h"
#include "engine/core/pages.h"
#include "engine/filter/varnguard_filter.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_filter_context.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {

// One request as the server presents it to OnUrlMap.
struct TestRequest {
  std::string method = "GET";
  std::string host = "www.site.com";
  std::string path = "/index.asp";
  std::string query;
  std::string client = "10.0.0.9";
  std::string server = "10.0.0.1";
  std::string physical;  // default: /srv/www + path
  std::optional<std::string> forwarded_for;
  std::optional<std::string> cookie;
};

class FilterTest : public ::testing::Test {
 protected:
  FilterTest();

  // Builds the filter, which loads the install root; call after writing files.
  void StartFilter();
  CVarnguardFilter& filter() { return *filter_; }
  Engine& engine() { return *engine_; }
  EngineSettings& settings() { return engine_->mutable_settings(); }
  RuleLists& lists() { return engine_->mutable_lists(); }

  // Fills `fake` with the request's server variables.
  static void Describe(const TestRequest& request, FakeFilterContext* fake);
  // Runs OnUrlMap for `request`; the fake shows what was sent.
  DWORD UrlMap(const TestRequest& request, FakeFilterContext* fake);

  // The body a page is sent with, formatted as vgdSendPage formats it.
  std::string PageBody(int number, ...);
  // The whole answer of a filter page: status, header block, body.
  static std::string PageResponse(const std::string& body);

  // The entries of the current attack-log file after its table, without
  // time stamps and without the "<br>" separators of the loads.
  std::vector<std::string> AttackLogEntries();
  // The debug log of the current ten minutes.
  std::string DebugLog();

  TempDir root_;
  FakeEnv env_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CVarnguardFilter> filter_;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_ENGINE_FILTER_FILTER_FIXTURE_H_
