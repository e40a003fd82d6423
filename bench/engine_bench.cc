// The engine's cost per request, without a web server: the hooks a GET of a
// static page and a POST of a 1 KB form to a script page pass through, run
// against the package's rules through the fake server of the tests.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "engine/core/engine.h"
#include "engine/extension/varnguard_extension.h"
#include "engine/filter/varnguard_filter.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_extension_block.h"
#include "tests/support/fake_filter_context.h"
#include "tests/support/temp_dir.h"

namespace varnguard {
namespace {

using testing::FakeExtensionBlock;
using testing::FakeFilterContext;

class Setup {
 public:
  Setup() {
    env_.now = std::time(nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
      std::filesystem::copy_file(entry.path(), root_.path() / entry.path().filename());
    }
    std::filesystem::create_directories(root_.path() / "log");
    engine_ = std::make_unique<Engine>(root_.path(), &env_);
    extension_ = std::make_unique<CVarnguardExtension>(*engine_);
    filter_ = std::make_unique<CVarnguardFilter>(*engine_);
  }
  CVarnguardFilter& filter() { return *filter_; }
  CVarnguardExtension& extension() { return *extension_; }

 private:
  testing::TempDir root_;
  testing::FakeEnv env_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CVarnguardExtension> extension_;
  std::unique_ptr<CVarnguardFilter> filter_;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void Describe(FakeFilterContext* fake, const char* method, const char* path, const char* physical) {
  fake->variables = {{"QUERY_STRING", ""},        {"SERVER_NAME", "localhost"},
                     {"REMOTE_ADDR", "127.0.0.1"}, {"LOCAL_ADDR", "127.0.0.1"},
                     {"PATH_INFO", path},          {"URL", path},
                     {"REQUEST_METHOD", method},   {"SCRIPT_TRANSLATED", physical},
                     {"HTTP_HOST", "localhost"}};
}

// The filter's work for one request: headers, URL map, two response blocks.
// The fake server is built once: what is timed is the engine and the
// server callbacks it makes.
void FilterRequest(benchmark::State& state, const char* method, const char* path,
                   const char* physical) {
  CVarnguardFilter& filter = Shared().filter();
  const std::string block1 = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2048\r\n\r\n" +
                             std::string(1900, 'x');
  const std::string block2(210, 'y');
  FakeFilterContext fake;
  Describe(&fake, method, path, physical);
  for (auto _ : state) {
    fake.request_headers["Accept-Encoding:"] = "gzip";
    filter.HttpFilterProc(fake.pfc(), SF_NOTIFY_PREPROC_HEADERS, fake.preproc_headers());
    benchmark::DoNotOptimize(
        filter.HttpFilterProc(fake.pfc(), SF_NOTIFY_URL_MAP, fake.url_map(path, physical)));
    benchmark::DoNotOptimize(
        filter.HttpFilterProc(fake.pfc(), SF_NOTIFY_SEND_RAW_DATA, fake.raw_data(block1)));
    benchmark::DoNotOptimize(
        filter.HttpFilterProc(fake.pfc(), SF_NOTIFY_SEND_RAW_DATA, fake.raw_data(block2)));
  }
}

void BM_FilterGetStaticPage(benchmark::State& state) {
  FilterRequest(state, "GET", "/index.html", "/srv/www/index.html");
}
BENCHMARK(BM_FilterGetStaticPage);

void BM_FilterPostScriptPage(benchmark::State& state) {
  FilterRequest(state, "POST", "/form.php", "/srv/www/form.php");
}
BENCHMARK(BM_FilterPostScriptPage);

void ExtensionRequest(benchmark::State& state, const char* method, const char* path,
                      const std::string& body) {
  CVarnguardExtension& extension = Shared().extension();
  FakeExtensionBlock fake;
  fake.method = method;
  fake.path_info = path;
  fake.path_translated = std::string("/srv/www") + path;
  fake.body = body;
  fake.variables = {{"URL", path},
                    {"HTTP_HOST", "localhost"},
                    {"REMOTE_ADDR", "127.0.0.1"},
                    {"LOCAL_ADDR", "127.0.0.1"}};
  EXTENSION_CONTROL_BLOCK* ecb = fake.ecb();
  for (auto _ : state) {
    fake.service_requests.clear();
    fake.exec_url_calls.clear();
    benchmark::DoNotOptimize(extension.HttpExtensionProc(ecb));
    fake.RunCompletion();
  }
}

void BM_ExtensionGetStaticPage(benchmark::State& state) {
  ExtensionRequest(state, "GET", "/index.html", "");
}
BENCHMARK(BM_ExtensionGetStaticPage);

void BM_ExtensionPostForm(benchmark::State& state) {
  std::string body =
      "name=Jane+Doe&email=jane.doe%40example.com&phone=555-0100&subject=Order+question&"
      "newsletter=1&message=";
  while (body.size() < 1024) body += "lorem+ipsum+dolor+sit+amet+consectetur+adipiscing+elit+";
  body.resize(1024);
  ExtensionRequest(state, "POST", "/form.php", body);
}
BENCHMARK(BM_ExtensionPostForm);

}  // namespace
}  // namespace varnguard

BENCHMARK_MAIN();
