// Shipping 100 rotated logs of 5 MB to the stand-in's repository manager:
// the service's upload (gzip to disk, multipart upload streamed from disk,
// clean-up) beside `gzip -6 -c FILE | curl -F` of the same files, one file
// after the other in both. The stand-in runs as its own program, so the peak
// memory of this process is the shipping's alone.
//
//   vantora_bench_shipping --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "accessclient/service/bootstrap.h"
#include "base-application/access/access_client_join.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/logger.h"
#include "internal/app/config/holder.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/httpclient/depovault/client.h"
#include "internal/app/scheduler/scheduler.h"

namespace {

namespace fs = std::filesystem;
using vantora::Context;
namespace shipping = vantora::app::shipping;
namespace ac = vantora::accessclient;

// 100 files of 5,000,000 bytes make 500 MB per iteration, the figure Report turns into the rate.
constexpr int kFiles = 100;
constexpr std::size_t kFileBytes = 5'000'000;
constexpr char kJoinKey[] = "5f3c1e9a7b2d4f6081a3c5e7092b4d6f8a1c3e5079b2d4f6a8c0e2f4a6b8d0e1";

// Request-log lines with varying fields, so that gzip has real work.
std::string LogContent(int seed) {
  std::string out;
  // The last line may run past kFileBytes by less than the 256-byte line buffer, so the string
  // never has to grow.
  out.reserve(kFileBytes + 256);
  // The added 1 keeps the state from being zero for seed 0. The shifts and XORs below would turn a
  // zero state into zero for ever, and all lines would be alike.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(seed + 1);
  static const char* kPaths[] = {"/api/v1/system/ping", "/depovault/api/repositories",
                                 "/access/api/v1/users/alice", "/api/v2/artifacts/lib-core.jar",
                                 "/router/api/v1/system/health"};
  static const char* kMethods[] = {"GET", "PUT", "POST", "HEAD"};
  while (out.size() < kFileBytes) {
    // One xorshift step per line; the fields below are cut from different bit ranges of the same
    // x.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    char line[256];
    // The longest possible line is well below the buffer size, so n is the number of bytes really
    // written and the append may rely on it.
    const int n = std::snprintf(
        line, sizeof line,
        "2026-07-20T10:%02d:%02d.%03dZ|%016llx|%s|%s/%d|%d|%d|%d|10.1.%d.%d|%s\n",
        static_cast<int>(x % 60), static_cast<int>((x >> 6) % 60),
        static_cast<int>((x >> 12) % 1000), static_cast<unsigned long long>(x >> 1),
        kMethods[(x >> 20) % 4], kPaths[(x >> 22) % 5], static_cast<int>((x >> 25) % 10000),
        (x >> 40) % 7 == 0 ? 404 : 200, static_cast<int>((x >> 30) % 900),
        static_cast<int>((x >> 34) % 70000), static_cast<int>((x >> 44) % 255),
        static_cast<int>((x >> 52) % 255), (x >> 36) % 3 == 0 ? "anonymous" : "user-42");
    out.append(line, static_cast<std::size_t>(n));
  }
  // Cuts the last line short so that the size is exactly kFileBytes, which PlaceFiles reports
  // without asking the file system.
  out.resize(kFileBytes);
  return out;
}

// Pass the field with its colon. The rest of the line is parsed as a number: stol skips the blanks
// and stops before the unit, so "VmHWM:   20480 kB" gives 20480. A field that is not found gives
// 0.
long ReadStatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// Lets the peak resident size start again from the current one.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The stand-in program on a free port; stopped with SIGTERM at exit.
class Standin {
 public:
  // Starts the program with its standard output on a pipe and returns only once it has announced
  // its address, so callers can connect at once.
  explicit Standin(const fs::path& data_dir) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(VANTORA_STANDIN_PROGRAM, VANTORA_STANDIN_PROGRAM, "--port", "0", "--quiet",
            "--join-key", kJoinKey, "--data-dir", data_dir.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit leaves out the exit handlers and stream buffers
      // inherited from the parent; the parent then reads the end of the pipe and throws.
      _exit(127);
    }
    // The parent has to give up its writing end, or read would never report the end of the pipe
    // after the child has died.
    close(out[1]);
    std::string text;
    char buf[512];
    // Waits for a line break after "ready:" as well, since a read can end in the middle of that
    // line.
    while (text.find("ready:") == std::string::npos ||
           text.find('\n', text.find("ready:")) == std::string::npos) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the stand-in did not start: " + text);
      text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    const auto at = text.find("http://127.0.0.1:");
    base_url_ = text.substr(at, text.find(' ', at) - at);
    port_ = std::stoi(base_url_.substr(base_url_.rfind(':') + 1));
  }
  ~Standin() {
    kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before its data directory is removed.
    waitpid(pid_, nullptr, 0);
  }
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string base_url_;
  int port_ = 0;
};

// Lets the upload take its token service from the joined client; the context is not needed for
// that.
class TokenWrapper : public vantora::app::httpclient::access::AccessWrapper {
 public:
  explicit TokenWrapper(vantora::baseapp::access::AccessClientPtr client)
      : client_(std::move(client)) {}
  vantora::Result<vantora::baseapp::access::TokenServiceWrapperPtr> GetTokenService(
      const Context&) const override {
    return client_->GetTokenService();
  }

 private:
  vantora::baseapp::access::AccessClientPtr client_;
};

struct Setup {
  fs::path dir;
  fs::path sources;
  std::unique_ptr<Standin> standin;
  vantora::baseapp::access::AccessClientPtr client;
  std::shared_ptr<shipping::ServiceImpl> service;
  std::string node_id;
};

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup();
    // The stand-in and the files go when the benchmarks are done.
    std::atexit([] {
      // The static is set by the time the program exits, so this call only returns the existing
      // object; it does not build a new one.
      Setup& done = Shared();
      done.service.reset();
      if (done.client) (void)done.client->Close();
      done.client.reset();
      done.standin.reset();
      // With an error code remove_all reports failure without throwing; an exception leaving an
      // exit handler would terminate the program.
      std::error_code ec;
      fs::remove_all(done.dir, ec);
    });
    char tmpl[] = "/tmp/vantora-bench-shipping-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    s->dir = mkdtemp(tmpl);
    s->sources = s->dir / "sources";
    fs::create_directories(s->sources);
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(s->sources / vantora::Format("svc%02d-request.log", i)) << LogContent(i);
    }
    s->standin = std::make_unique<Standin>(s->dir / "platform");

    ac::models::ServiceRegistration r;
    r.name = "Zorvex Vantora";
    r.service_id = "kqvt@bench";
    // The same node id stands in system.yaml and in the call of GetNodeId below; keep the three
    // equal.
    r.node_id = "node-bench";
    r.version = "1";
    r.revision = "r";
    r.endpoints = {ac::models::Endpoint{8036, 1, {{"/vantora/(.*)", "/$1", false}}}};
    auto bootstrap = ac::service::NewAccessClientBootstrapV1(
        Context::Background(), vantora::log::NilLogger(), s->standin->port(), kJoinKey,
        ac::service::DefaultContextHelpers(), r);
    s->client = vantora::baseapp::access::WrapAccessClient(
        (*bootstrap)->InitClient(Context::Background(), {}).value());

    const fs::path etc = s->dir / "home" / "var" / "etc";
    fs::create_directories(etc);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // holder opens it.
    std::ofstream(etc / "system.yaml") << "shared:\n  node:\n    id: node-bench\n";
    auto holder =
        vantora::app::config::NewHolder(Context::Background(), (etc / "system.yaml").string(),
                                        {std::chrono::hours(1), vantora::log::NilLogger()});
    auto home = vantora::home::NewServiceHomeAt((s->dir / "home").string(), "vantora");
    fs::create_directories(home->ArchivedLogDir());
    auto sched =
        vantora::app::scheduler::NewScheduler(Context::Background(), vantora::log::NilLogger(), 1,
                                              vantora::app::scheduler::LimitMode::kReschedule);
    shipping::ServiceOptions o;
    o.service_type = "kqvt";
    o.instance_id = "bench";
    o.config_holder = *holder;
    o.service_home = home;
    o.depovault_client = vantora::app::httpclient::depovault::NewDepovaultClient(
        {s->standin->base_url(),
         vantora::app::httpclient::NewHttpClient(nullptr, nullptr, std::chrono::milliseconds(0)),
         vantora::log::NilLogger(),
         {}});
    o.token_provider = std::make_shared<TokenWrapper>(s->client);
    o.log_shipping_scheduler = *sched;
    o.usage_shipping_scheduler = *sched;
    // The benchmark calls UploadToDepovault on the implementation directly, without the schedule.
    // The cast is unchecked and relies on NewService returning a ServiceImpl.
    s->service =
        std::static_pointer_cast<shipping::ServiceImpl>(shipping::NewService(std::move(o)));
    // Only the baseline needs this: it puts the id into the log names and the upload address
    // itself.
    s->node_id = shipping::GetNodeId("node-bench").value();
    return s;
  }();
  return *setup;
}

// Fresh copies of the sources in `folder`, as rotated logs arrive.
std::vector<shipping::Selected> PlaceFiles(const Setup& s, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<shipping::Selected> files;
  for (const auto& e : fs::directory_iterator(s.sources)) {
    const fs::path target = folder / e.path().filename();
    fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
    files.push_back(
        {target.string(), std::chrono::system_clock::now(), static_cast<std::int64_t>(kFileBytes)});
  }
  return files;
}

// kIsRate divides the total by the elapsed time. Two iterations are 1000 MB, so 20 seconds would
// show 50 MB_per_s. Sizes arrive in kB and are divided by 1024.
void Report(benchmark::State& state, long peak_kb) {
  state.counters["files"] = kFiles;
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles * kFileBytes) / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
}

void BM_ShipWithTheService(benchmark::State& state) {
  Setup& s = Shared();
  const fs::path archived = s.dir / "home" / "var" / "log" / "archived";
  long peak_kb = 0;
  long before_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto files = PlaceFiles(s, archived);
    // Taken after the copying and before the upload, as the level to compare the peak with; the
    // value of the last iteration is the one reported.
    before_kb = ReadStatusKb("VmRSS:");
    // Without the reset the high-water mark would still include the memory used to generate the
    // files and set up the service.
    ResetPeakRss();
    state.ResumeTiming();
    const auto outcome =
        s.service->UploadToDepovault(Context::Background(), files, std::chrono::system_clock::now(),
                                     shipping::kShippingKind, "Bench");
    state.PauseTiming();
    peak_kb = std::max(peak_kb, ReadStatusKb("VmHWM:"));
    // The archived folder has to be empty too: the upload is expected to clear away the files it
    // has shipped, and that work is part of the measured time.
    if (outcome.failed || !outcome.unshipped.empty() || !fs::is_empty(archived)) {
      // The loop ends here: timing calls after an error abort the program.
      state.SkipWithError("not every file was shipped");
      break;
    }
    state.ResumeTiming();
  }
  Report(state, peak_kb);
  state.counters["rss_before_MB"] = static_cast<double>(before_kb) / 1024.0;
}
BENCHMARK(BM_ShipWithTheService)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// One `gzip -6 -c FILE | curl -F` pipeline; its two processes' peak resident
// sizes added (they run side by side).
long GzipCurl(const std::string& file, const std::string& url, const std::string& token,
              const std::string& node_id) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  const std::string name = fs::path(file).filename().string() + ".gz";
  const pid_t gzip = fork();
  if (gzip == 0) {
    dup2(p[1], 1);
    // After dup2 the child needs neither original descriptor; gzip's writing end is now its
    // standard output alone.
    close(p[0]);
    close(p[1]);
    execlp("gzip", "gzip", "-6", "-c", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string auth = "Authorization: Bearer " + token;
  // "@-" makes curl read the part from standard input, which has no file name, so one is given
  // explicitly.
  const std::string part = "logFile=@-;filename=" + name + ";type=application/octet-stream";
  const std::string log_name = "logName=" + node_id + "-" + name;
  const std::string node = "nodeId=" + node_id;
  const pid_t curl = fork();
  if (curl == 0) {
    dup2(p[0], 0);
    close(p[0]);
    // curl must not keep the writing end of its own input, or it would never see the end of the
    // data and the upload would not finish.
    close(p[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    // With --fail an HTTP error status becomes a non-zero exit status, which the check below sees;
    // -sS hides the progress but still prints errors.
    execlp("curl", "curl", "-sS", "--fail", "--noproxy", "*", "-H", auth.c_str(), "-F",
           part.c_str(), "-F", "productName=Bench", "-F", node.c_str(), "-F", "serviceId=bench",
           "-F", log_name.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copies go as well: an open writing end here would keep curl waiting after gzip is
  // done.
  close(p[0]);
  close(p[1]);
  long peak = 0;
  bool ok = true;
  // Both children already run, so the order of waiting does not matter. The loop goes on after a
  // failure so that neither is left unreaped.
  for (pid_t pid : {gzip, curl}) {
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    peak += usage.ru_maxrss;
  }
  // A size is never negative, so -1 can stand for a failed pipeline.
  return ok ? peak : -1;
}

void BM_GzipCurlBaseline(benchmark::State& state) {
  Setup& s = Shared();
  const fs::path folder = s.dir / "baseline";
  long peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto files = PlaceFiles(s, folder);
    ac::models::TokenRequest request;
    request.grant_type = "client_credentials";
    request.scope = ac::models::TokenValues{{"internal:logshipping:w"}};
    request.audience = ac::models::TokenValues{{"kqdv@*"}};
    // Long enough for 100 pipelines on a loaded machine.
    request.expires_in = 3600;
    const std::string token = s.client->GetTokenService()
                                  ->CreateToken(Context::Background(), request)
                                  .value()
                                  .token_value;
    // The address becomes this prefix, the file name and a slash, for example
    // ".../Bench/2026-07-20/<node id>-svc07-request.log.gz/". GzipCurl sends the same node id and
    // name joined as logName.
    const std::string prefix = s.standin->base_url() +
                               "/depovault/api/v1/system/logs/generic/Bench/" + "2026-07-20/" +
                               s.node_id + "-";
    state.ResumeTiming();
    bool failed = false;
    for (const auto& f : files) {
      const std::string name = fs::path(f.path).filename().string() + ".gz";
      const long peak = GzipCurl(f.path, prefix + name + "/", token, s.node_id);
      if (peak < 0) {
        failed = true;
        // Leaves only the loop over the files; the flag carries the failure to the benchmark loop.
        break;
      }
      peak_kb = std::max(peak_kb, peak);
    }
    if (failed) {
      // The loop ends here: timing calls after an error abort the program.
      state.SkipWithError("a pipeline failed");
      break;
    }
    state.PauseTiming();
    // gzip -c leaves its input in place, so the copies are removed here, outside the measured
    // time.
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  Report(state, peak_kb);
}
BENCHMARK(BM_GzipCurlBaseline)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
