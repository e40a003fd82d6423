// The engine's cost per request, without a web server: the hooks a GET of a
// static page and a POST of a 1 KB form to a script page pass through, run
// against the package's rules through the fake server of the tests.
//
// The rule-count cases run a GET of a script page with a query and the POST
// once against the package's lists and once with 10,000 more entries in
// keysql.txt, postkeyc.txt and getkeyc.txt (arguments: entries added, and
// 1 for compiled lists or 0 for lists walked entry by entry, as before they
// were compiled); their counters give the time the engine took to load and
// the bytes of its compiled databases (bench/rule_count_bench.sh measures a
// worker's whole memory).
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <time.h>

#include "engine/core/engine.h"
#include "engine/extension/varnguard_extension.h"
#include "engine/filter/varnguard_filter.h"
#include "engine/protect/protection.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_extension_block.h"
#include "tests/support/fake_filter_context.h"
#include "tests/support/temp_dir.h"

namespace varnguard {
namespace {

using testing::FakeExtensionBlock;
using testing::FakeFilterContext;

// Appends `count` generated entries to a rule file: for keysql.txt wildcard
// patterns of the usual shapes, for keyword files ASCII and GBK keywords.
// Every entry carries a number, so none of them matches the requests here.
void AppendGeneratedRules(const std::filesystem::path& file, int count, bool wildcard) {
  static const char* const kWords[] = {"union",     "select",    "insert", "delete", "drop",
                                       "exec",      "script",    "alert",  "passwd", "cmdshell",
                                       "table",     "admin",     "order",  "group",  "sleep",
                                       "benchmark", "load_file", "char"};
  static const char* const kGbk[] = {"\xB6\xC4", "\xB2\xA9", "\xB2\xCA", "\xC6\xB1",
                                     "\xB7\xA2", "\xC6\xB1", "\xD6\xD0", "\xBD\xB1"};
  std::mt19937 random(count);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << "\n";
  for (int i = 0; i < count; ++i) {
    const std::string a = kWords[random() % std::size(kWords)];
    const std::string b = kWords[random() % std::size(kWords)];
    const std::string n = std::to_string(random() % 1000000);
    if (wildcard) {
      switch (i % 4) {
        case 0: out << "*" << a << n << "*" << b << "*\n"; break;
        case 1: out << "*" << a << "?" << n << "*\n"; break;
        case 2: out << "*/" << a << n << ".asp?*\n"; break;
        default: out << "*%27" << a << "*" << n << "*\n"; break;
      }
    } else if (i % 2 == 0) {
      out << a << n << "\n";
    } else {
      out << kGbk[random() % std::size(kGbk)] << kGbk[random() % std::size(kGbk)] << n << "\n";
    }
  }
}

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Setup {
 public:
  // The package's lists, plus `extra_rules` generated entries in keysql.txt,
  // postkeyc.txt and getkeyc.txt.
  explicit Setup(int extra_rules = 0, bool compiled = true) {
    env_.now = std::time(nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
      std::filesystem::copy_file(entry.path(), root_.path() / entry.path().filename());
    }
    if (extra_rules > 0) {
      AppendGeneratedRules(root_.path() / "keysql.txt", extra_rules, true);
      AppendGeneratedRules(root_.path() / "postkeyc.txt", extra_rules, false);
      AppendGeneratedRules(root_.path() / "getkeyc.txt", extra_rules, false);
    }
    std::filesystem::create_directories(root_.path() / "log");
    // (<chrono> cannot be included here: the engine's texts are compiled to
    // GBK, and it holds a character GBK does not have.)
    const double start = MonotonicSeconds();
    engine_ = std::make_unique<Engine>(root_.path(), &env_);
    extension_ = std::make_unique<CVarnguardExtension>(*engine_);
    filter_ = std::make_unique<CVarnguardFilter>(*engine_);
    load_seconds_ = MonotonicSeconds() - start;
    if (!compiled) engine_->mutable_lists();  // drops the compiled forms
  }
  CVarnguardFilter& filter() { return *filter_; }
  CVarnguardExtension& extension() { return *extension_; }
  const Engine& engine() const { return *engine_; }

  // The lists, the load and the compiled databases, as counters.
  void Report(benchmark::State& state) {
    state.counters["keysql"] = static_cast<double>(engine_->lists().arrKeySql.size());
    state.counters["postkeyc"] = static_cast<double>(engine_->lists().arrPostKeyc.size());
    state.counters["load_s"] = load_seconds_;
    state.counters["db_bytes"] = static_cast<double>(engine_->matchers().database_bytes());
  }

 private:
  double load_seconds_ = 0;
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

// One setup for each rule count and form, made when first asked for.
Setup& WithRules(const benchmark::State& state) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Setup>> setups;
  const int extra_rules = static_cast<int>(state.range(0));
  const bool compiled = state.range(1) != 0;
  std::unique_ptr<Setup>& setup = setups[{extra_rules, compiled}];
  if (!setup) setup = std::make_unique<Setup>(extra_rules, compiled);
  return *setup;
}

void Describe(FakeFilterContext* fake, const char* method, const char* path, const char* physical) {
  fake->variables = {{"QUERY_STRING", ""},         {"SERVER_NAME", "localhost"},
                     {"REMOTE_ADDR", "127.0.0.1"}, {"LOCAL_ADDR", "127.0.0.1"},
                     {"PATH_INFO", path},          {"URL", path},
                     {"REQUEST_METHOD", method},   {"SCRIPT_TRANSLATED", physical},
                     {"HTTP_HOST", "localhost"}};
}

// The filter's work for one request: headers, URL map, two response blocks.
// The fake server is built once: what is timed is the engine and the
// server callbacks it makes.
void FilterRequest(benchmark::State& state, const char* method, const char* path,
                   const char* physical, CVarnguardFilter& filter = Shared().filter(),
                   const char* query = "") {
  const std::string block1 =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2048\r\n\r\n" +
      std::string(1900, 'x');
  const std::string block2(210, 'y');
  FakeFilterContext fake;
  Describe(&fake, method, path, physical);
  fake.variables["QUERY_STRING"] = query;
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
                      const std::string& body,
                      CVarnguardExtension& extension = Shared().extension()) {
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

std::string FormBody() {
  std::string body =
      "name=Jane+Doe&email=jane.doe%40example.com&phone=555-0100&subject=Order+question&"
      "newsletter=1&message=";
  while (body.size() < 1024) body += "lorem+ipsum+dolor+sit+amet+consectetur+adipiscing+elit+";
  body.resize(1024);
  return body;
}

void BM_ExtensionPostForm(benchmark::State& state) {
  ExtensionRequest(state, "POST", "/form.php", FormBody());
}
BENCHMARK(BM_ExtensionPostForm);

// The protection layer alone, with the package's settings (protection=1):
// the inputs read from a request and inspected, as the filter does for a
// head and the extension for a body.  Each case checks once that nothing
// is found, so a benign request stays benign.
void ProtectBody(benchmark::State& state, const std::string& body, std::string_view content_type) {
  const Engine& engine = Shared().engine();
  if (engine.protection_rules() == nullptr ||
      protect::Inspect(engine, protect::BodyInputs(engine, body, content_type))) {
    state.SkipWithError("the protection layer is off or finds something in a benign body");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        protect::Inspect(engine, protect::BodyInputs(engine, body, content_type)));
  }
}

void BM_ProtectPostForm(benchmark::State& state) {
  ProtectBody(state, FormBody(), "application/x-www-form-urlencoded");
}
BENCHMARK(BM_ProtectPostForm);

void BM_ProtectPostJson(benchmark::State& state) {
  ProtectBody(
      state,
      R"({"order":{"id":10293,"customer":{"name":"Jane Doe","email":"jane.doe@example.com",)"
      R"("phone":"555-0100"},"items":[{"sku":"A-1001","title":"Blue cotton shirt","qty":2,)"
      R"("price":19.99},{"sku":"B-2002","title":"Leather belt, brown","qty":1,"price":34.5}],)"
      R"("note":"Please leave the parcel at the back door.","gift":false,"coupon":null}})",
      "application/json");
}
BENCHMARK(BM_ProtectPostJson);

void BM_ProtectPostMultipart(benchmark::State& state) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string body;
  const auto field = [&](const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  };
  field("name", "Jane Doe");
  field("email", "jane.doe@example.com");
  field("subject", "Order question");
  field("message", "Hello, I would like to know when my order ships. Thank you!");
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"receipt.txt\"\r\n"
          "Content-Type: text/plain\r\n\r\n" +
          std::string("Order 10293, paid by card, total 74.48.\n") + "\r\n--" + boundary + "--\r\n";
  ProtectBody(state, body, "multipart/form-data; boundary=" + boundary);
}
BENCHMARK(BM_ProtectPostMultipart);

void BM_ProtectGetQuery(benchmark::State& state) {
  const Engine& engine = Shared().engine();
  const std::string_view path = "/form.php";
  const std::string_view query = "id=123&page=2&sort=name";
  const std::string_view all_raw =
      "Host: localhost\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n";
  if (engine.protection_rules() == nullptr ||
      protect::Inspect(engine, protect::HeadInputs(path, query, all_raw))) {
    state.SkipWithError("the protection layer is off or finds something in a benign request");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(protect::Inspect(engine, protect::HeadInputs(path, query, all_raw)));
  }
}
BENCHMARK(BM_ProtectGetQuery);

// Rule count: the first argument is the number of entries added to
// keysql.txt, postkeyc.txt and getkeyc.txt (0: the package's lists as
// shipped), the second 1 for compiled lists, 0 for walked ones.
void BM_RulesFilterGetScriptQuery(benchmark::State& state) {
  Setup& setup = WithRules(state);
  FilterRequest(state, "GET", "/form.php", "/srv/www/form.php", setup.filter(),
                "id=123&page=2&sort=name");
  setup.Report(state);
}
BENCHMARK(BM_RulesFilterGetScriptQuery)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({10000, 1})
    ->Args({10000, 0});

void BM_RulesExtensionPostForm(benchmark::State& state) {
  Setup& setup = WithRules(state);
  ExtensionRequest(state, "POST", "/form.php", FormBody(), setup.extension());
  setup.Report(state);
}
BENCHMARK(BM_RulesExtensionPostForm)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({10000, 1})
    ->Args({10000, 0});

}  // namespace
}  // namespace varnguard

BENCHMARK_MAIN();
