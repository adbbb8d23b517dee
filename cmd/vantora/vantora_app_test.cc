// Runs the real service against a fake local router on loopback: start-up
// lines, the system routes, the request log and the stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/build_paths.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"

namespace vantora::cmd {
namespace {

using vantora::testing::ReadFile;
using vantora::testing::TempDir;
using vantora::testing::WaitUntil;
using vantora::testing::WriteFile;

// The node's local router, as far as the service asks it at start.
class FakeRouter {
 public:
  // The handler keeps its own copy of the health text, since it runs long after the constructor's
  // parameter is gone.
  explicit FakeRouter(std::string health)
      : server_([health](const vantora::testing::HttpRequest& req,
                         vantora::testing::HttpResponse& res) {
          if (req.path != "/router/api/v1/system/health") {
            res.status = 404;
            return;
          }
          res.SetContent(health, "application/json");
        }) {}
  int Port() const { return server_.port(); }

 private:
  vantora::testing::HttpServer server_;
};

// The service as a child process with its output in files.
class ServiceProcess {
 public:
  // Starts the child at once, with stdout and stderr in separate files under dir. O_TRUNC empties
  // both files first, so a second process given the same dir would wipe the output of the first.
  ServiceProcess(const std::filesystem::path& dir, const std::vector<std::string>& env)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> child_env = env;
    child_env.push_back("KQ_VANTORA_PARENT_SERVICE");
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = vantora::testing::SpawnChild({{vantora::testing::kVantoraProgram}, child_env, out, err});
    // The parent's descriptors are needed only for the spawn. Closing them here leaks none; the
    // output is read back later by path.
    close(out);
    close(err);
  }
  // Stops the child when a failed ASSERT leaves the test early. After a successful Wait the child
  // is reaped and its pid may belong to another process, so it must not be signalled again.
  ~ServiceProcess() {
    if (!exited_) vantora::testing::StopChild(pid_);
  }

  std::string Out() const { return ReadFile(out_); }
  // Reads the whole file anew at each try, so text printed before the call counts too. It cannot
  // tell a first occurrence from a repeated one.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout);
  }
  // Call it before Wait has returned a status: until then the pid still names this child, even if
  // it has already ended.
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when it has not ended within the time.
  int Wait(std::chrono::milliseconds timeout) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
    // success also reaps the child, so a second Wait would find nothing and return -1 after its
    // full timeout.
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return -1;
    exited_ = true;
    // A death by signal becomes 128 plus its number, as in a shell: an unhandled SIGTERM (15)
    // gives 143. A test that expects 0 therefore also rules out that the signal simply killed the
    // service.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t Pid() const { return pid_; }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// GoogleTest builds a new fixture for each test, so each starts with an empty home, its own output
// folder and two well-formed keys. Within one test the home is shared by every process it starts,
// and tests that start several must clean up between them.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    const auto security = home_.path() / "var" / "etc" / "security";
    std::filesystem::create_directories(security);
    // 64 hexadecimal digits, 32 bytes, in place before any process starts, so that the start need
    // not wait for its keys. Tests of the key handling remove or overwrite the master key.
    WriteFile(security / "master.key", std::string(64, 'a') + "\n");
    WriteFile(security / "join.key", std::string(64, 'b') + "\n");
  }

  // Returns a fresh list that tests extend. An entry appended later is meant to override an
  // earlier one of the same name, as the port case in BrokenConfigurationEndsStartUp needs.
  std::vector<std::string> Env(int router_port, int http_port) const {
    return {"KQ_PRODUCT_HOME=" + home_.path().string(),
            "KQ_ROUTER_ENTRYPOINTS_INTERNALPORT=" + std::to_string(router_port),
            "KQ_VANTORA_HTTPPORT=" + std::to_string(http_port), "KQ_VANTORA_LISTENADDR=127.0.0.1"};
  }

  // Splits the request log at newlines. "a\nb\n" gives two lines, with no empty one for the final
  // newline; an unfinished last line is kept and an empty log gives an empty list. Tests call it
  // after the service has exited, when no more lines can be added.
  std::vector<std::string> RequestLines() const {
    const std::string text = ReadFile(home_.path() / "var" / "log" / "vantora-request.log");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      // Without a further newline, nl is npos and the length is far beyond the text; substr cuts
      // it to what is left.
      lines.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  }

  TempDir home_;
  TempDir run_dir_;
};

TEST_F(ServiceTest, StartsServesLogsAndStopsOnSigterm) {
  // The entries name different nodes, and the test expects the id kqvt@node7. Taking the first
  // entry would give r1 and fail, so the order here matters.
  FakeRouter router(R"({"services":[{"service_id":"kqrt@r1"},{"service_id":"kqdv@node7"}]})");
  const int port = vantora::testing::FreeLoopbackPort();
  ServiceProcess service(run_dir_.path(), Env(router.Port(), port));
  // Requests sent before the listener is up would be refused, so this line is the signal to go on.
  // ASSERT leaves the test if it does not come, and the destructor then stops the child.
  ASSERT_TRUE(
      service.WaitForOutput("HTTP server listening on 127.0.0.1:" + std::to_string(port) + ". ",
                            std::chrono::seconds(60)))
      << service.Out();
  // One snapshot serves the three checks below: the lines they look for must have been written
  // before the listening line.
  const std::string out = service.Out();
  EXPECT_NE(out.find("Zorvex Vantora (kqvt) service initialization started. Version: " +
                     appinfo::Version()->InfoString() + " PID: " + std::to_string(service.Pid()) +
                     " Home: " + home_.path().string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Zorvex Vantora Service ID: kqvt@node7"), std::string::npos);
  // The duration varies, so only its form is checked: digits, a point and exactly three decimals,
  // as in "0.412 seconds. ".
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(Zorvex Vantora \(kqvt\) service initialization completed in [0-9]+\.[0-9]{3} seconds\. )")));

  vantora::testing::HttpClient client("127.0.0.1", port);
  // Sent as the trace id in traceparent and expected again, unchanged, as the second field of the
  // request log.
  const std::string w3c = "4bf92f3577b34da6a3ce929d0e0e4736";
  for (const char* path :
       {"/api/v1/system/ping", "/api/v1/system/readiness", "/api/v1/system/liveness"}) {
    auto res = client.Get(path, {{"traceparent", "00-" + w3c + "-00f067aa0ba902b7-01"},
                                 {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"},
                                 {"User-Agent", "probe/1.0"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, R"({"code":"OK"})");
  }
  // The short trace id 1a2b3c is expected in the log padded with zeros on the left to 16 digits.
  auto id = client.Get("/api/v1/system/service_id", {{"uber-trace-id", "1a2b3c:4d5e:0:1"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->body, "kqvt@node7");
  // The same path answered 200 above without credentials. Credentials of a scheme other than
  // Bearer are refused, not passed over as anonymous.
  auto basic = client.Get("/api/v1/system/ping", {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}});
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->status, 401);
  EXPECT_EQ(basic->body,
            R"({"code":"AUTHENTICATION_REQUIRED","message":"Bearer authentication is required"})");
  EXPECT_EQ(basic->Header("Content-Type"), "application/json; charset=utf-8");

  // A second signal during the stop is ignored.
  service.Signal(SIGTERM);
  // Standard signals do not queue: if the first is still pending, the two merge into one. The test
  // holds either way, but a second signal that took its default action would make Wait return 143.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(service.Out().find("Received OS signal: terminated"), std::string::npos);
  EXPECT_NE(service.Out().find("Zorvex Vantora stopped"), std::string::npos);

  const auto lines = RequestLines();
  // Three probes, the id request and the refused ping make five. Each was sent after the answer to
  // the one before, so the indexes below follow the order of sending.
  ASSERT_EQ(lines.size(), 5u) << ReadFile(home_.path() / "var" / "log" / "vantora-request.log");
  const std::string time = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";
  // regex_match must cover the whole line, so an added or missing field fails. The 13 is the
  // length of the body {"code":"OK"}.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          time + "\\|" + w3c +
          R"(\|203\.0\.113\.7\|anonymous\|GET\|/api/v1/system/ping\|200\|13\|0\|\d+\|probe/1\.0)")))
      << lines[0];
  // Without a forwarded header the peer address is logged. The body "kqvt@node7" has 10
  // characters, hence the 10 after the status.
  EXPECT_TRUE(std::regex_match(
      lines[3],
      std::regex(
          time +
          R"(\|00000000001a2b3c\|127\.0\.0\.1\|anonymous\|GET\|/api/v1/system/service_id\|200\|10\|0\|\d+\|vantora-test-client)")))
      << lines[3];
  // This request carried no trace header, so any 16 hexadecimal digits will do as its id. The 80
  // is the length of the refusal's JSON body.
  EXPECT_TRUE(std::regex_match(
      lines[4],
      std::regex(
          time +
          R"(\|[0-9a-f]{16}\|127\.0\.0\.1\|anonymous\|GET\|/api/v1/system/ping\|401\|80\|0\|\d+\|.*)")))
      << lines[4];
}

// What a hostile or careless client sends reaches the real program's front:
// pipelined requests are answered one by one, a body hidden behind two
// lengths is refused, and every request, an odd method too, gets its line.
TEST_F(ServiceTest, PipelinedAndMalformedRequestsAreAnsweredAndLogged) {
  FakeRouter router(R"({"services":[{"service_id":"kqdv@node7"}]})");
  const int port = vantora::testing::FreeLoopbackPort();
  ServiceProcess service(run_dir_.path(), Env(router.Port(), port));
  ASSERT_TRUE(
      service.WaitForOutput("HTTP server listening on 127.0.0.1:" + std::to_string(port) + ". ",
                            std::chrono::seconds(60)))
      << service.Out();

  // Writes raw bytes, so that the test controls exactly what goes over the wire. Both requests go
  // out in one Send, before any answer is read.
  vantora::testing::RawConnection pipelined(port);
  ASSERT_TRUE(
      pipelined.Send("GET /api/v1/system/ping HTTP/1.1\r\nHost: a\r\n\r\n"
                     "get /api/v1/system/ping HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto answers = pipelined.ReadResponses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  // HTTP methods are case-sensitive, so "get" is not GET and is answered with 405. The log check
  // below nevertheless expects it written in upper case.
  EXPECT_EQ(answers[1].status, 405);

  vantora::testing::RawConnection two_lengths(port);
  // "hello" fits the first length of 5, while a reader going by the second would wait for 40 bytes
  // more. With the two in conflict nobody can tell where a next request would begin, so the
  // connection must close after the 400.
  ASSERT_TRUE(
      two_lengths.Send("POST /api/v1/system/ping HTTP/1.1\r\nHost: a\r\n"
                       "Content-Length: 5\r\nContent-Length: 45\r\n\r\nhello"));
  const auto refused = two_lengths.ReadResponses(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 400);
  EXPECT_TRUE(two_lengths.WaitForClose());

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(std::chrono::seconds(30)), 0);
  const auto lines = RequestLines();
  // Looks for the part in any line, since requests from two connections need not be logged in a
  // fixed order. The bars around the status keep it from matching within another field.
  auto logged = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(logged("|GET|/api/v1/system/ping|200|"));
  EXPECT_TRUE(logged("|GET|/api/v1/system/ping|405|"));
  EXPECT_TRUE(logged("|POST|/api/v1/system/ping|400|"));
}

// Clients that keep asking while the stop runs, and connections that stay
// open without a word, do not hold the process past its stop budget (10 s).
TEST_F(ServiceTest, SigtermUnderLoadStopsWithinTheBudget) {
  FakeRouter router(R"({"services":[{"service_id":"kqdv@node7"}]})");
  const int port = vantora::testing::FreeLoopbackPort();
  ServiceProcess service(run_dir_.path(), Env(router.Port(), port));
  ASSERT_TRUE(
      service.WaitForOutput("HTTP server listening on 127.0.0.1:" + std::to_string(port) + ". ",
                            std::chrono::seconds(60)))
      << service.Out();

  // Holds the clients until the end of the test, so that their connections stay open during the
  // stop. Each has had one answer, which shows that the service really took the connection and did
  // not just leave it in the backlog.
  std::vector<std::unique_ptr<vantora::testing::HttpClient>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<vantora::testing::HttpClient>("127.0.0.1", port));
    idle.back()->SetKeepAlive(true);
    ASSERT_TRUE(idle.back()->Get("/api/v1/system/ping")) << i;
  }
  // Both are shared by the client threads and the test's own thread, hence atomic. They are
  // captured by reference, so clients.Wait must return before they go out of scope.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  TaskGroup clients;
  for (int i = 0; i < 4; ++i) {
    // keep_alive is worked out when the task is made and copied into it, as i changes afterwards.
    // Tasks 0 and 2 reuse a connection; 1 and 3 open a new one per request, so the stop meets both
    // kinds of load.
    clients.Go("clients", [&, keep_alive = i % 2 == 0] {
      vantora::testing::HttpClient client("127.0.0.1", port);
      client.SetKeepAlive(keep_alive);
      client.SetTimeout(std::chrono::seconds(5));
      while (!stop) {
        // A failed request is not counted, but the loop goes on: once the listener closes, the
        // clients keep trying. The timeout of 5 seconds bounds how long one request can keep a
        // task from seeing stop.
        if (client.Get("/api/v1/system/ping")) answered++;
      }
    });
  }
  // More than 200 answers show that the load is under way before the signal is sent.
  ASSERT_TRUE(WaitUntil([&] { return answered > 200; }));
  const auto signalled = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  const int status = service.Wait(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - signalled;
  // Set only after the service has ended or the wait has run out, so the load lasts through the
  // whole stop.
  stop = true;
  clients.Wait();
  EXPECT_EQ(status, 0);
  // The budget of 10 seconds plus one for slack. The wait above is longer on purpose: a stop of 15
  // seconds still yields a status of 0 and fails here with the measured time.
  EXPECT_LT(took, std::chrono::seconds(11));
  EXPECT_NE(service.Out().find("Zorvex Vantora stopped"), std::string::npos) << service.Out();
}

TEST_F(ServiceTest, SigtermDuringTheKeyWaitEndsTheProcessPromptly) {
  std::filesystem::remove(home_.path() / "var" / "etc" / "security" / "master.key");
  // No router runs behind the first port: the start is expected to end while it still waits for
  // the key.
  auto env = Env(vantora::testing::FreeLoopbackPort(), vantora::testing::FreeLoopbackPort());
  // Lets debug lines through, so that the line awaited below is not held back by a higher log
  // level.
  env.push_back("KQ_VANTORA_LOGGING_APPLICATION_LEVEL=debug");
  ServiceProcess service(run_dir_.path(), env);
  // The key wait lasts 2 minutes unless the signal ends it.
  ASSERT_TRUE(
      service.WaitForOutput("Resolving master key with 2m0s timeout", std::chrono::seconds(60)))
      << service.Out();
  const auto start = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  // 20 seconds is far less than the 2 minutes of the key wait, so an exit in time must come from
  // the signal and not from the wait running out.
  EXPECT_EQ(service.Wait(std::chrono::seconds(20)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::string out = service.Out();
  EXPECT_NE(out.find("Received OS signal: terminated"), std::string::npos) << out;
  // An interrupted start is an ordinary end: RunApplication returns without a fatal line, and the
  // status is 0.
  EXPECT_EQ(out.find("FATAL"), std::string::npos) << out;
}

// Configuration that cannot be right ends the start at once with the fatal
// line naming the file or key and exit status 1, rather than run on
// something else than was configured (or wait for what cannot come).
TEST_F(ServiceTest, BrokenConfigurationEndsStartUp) {
  namespace fs = std::filesystem;
  const fs::path etc = home_.path() / "var" / "etc";
  const std::string yaml = (etc / "system.yaml").string();
  const std::string master = (etc / "security" / "master.key").string();
  const std::string boot = "Failed bootstrapping application: failed initializing configuration: ";
  // This helper and the next two only build a closure; the file is touched when the case runs.
  // Changing it while the table is built would let the cases overwrite one another. The closures
  // copy their strings, as the parameters are gone by then.
  const auto write = [](const std::string& path, const std::string& text) {
    return [path, text] { WriteFile(path, text); };
  };
  const auto folder = [](const std::string& path) {
    return [path] {
      // The master key exists as a file, and a folder cannot be made in its place until it is
      // removed. For the configuration file, which is absent, remove does nothing.
      fs::remove(path);
      fs::create_directories(path);
    };
  };
  const auto link = [](const std::string& target, const std::string& path) {
    // The target need not exist, so a link can name itself: opening it then fails with too many
    // levels of links.
    return [target, path] { fs::create_symlink(target, path); };
  };
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::function<void()> prepare;
    std::string line;
  };
  // Some inputs are built with care. The random bytes pass their length, 6, since the zero byte
  // would otherwise end the string at 5. The large file holds 16 << 20 = 16777216 letters plus "#
  // " and a newline, three bytes over the bound. Reading /dev/zero would never reach an end, and
  // opening a pipe without a writer would block, so both must be refused by their type.
  const Case cases[] = {
      {"port beyond 16 bits",
       {"KQ_VANTORA_HTTPPORT=70000"},
       {},
       boot + "config key 'vantora.httpPort' from Environment Variable KQ_VANTORA_HTTPPORT: port "
              "70000 is out of range 0-65535"},
      {"configuration file is a folder",
       {},
       folder(yaml),
       boot + "could not read config file '" + yaml + "': read " + yaml + ": is a directory"},
      {"configuration file of random bytes",
       {},
       write(yaml, std::string("\x8f\x01{[\xfe\x00", 6)),
       boot + "could not parse config file '" + yaml + "': "},
      {"configuration file beyond its bound",
       {},
       write(yaml, "# " + std::string(16 << 20, 'x') + "\n"),
       boot + "could not read config file '" + yaml + "': read " + yaml +
           ": file is larger than 16777216 bytes"},
      {"configuration file is a device",
       {},
       link("/dev/zero", yaml),
       boot + "could not read config file '" + yaml + "': read " + yaml + ": not a regular file"},
      {"configuration file is a pipe",
       {},
       [&] { ASSERT_EQ(::mkfifo(yaml.c_str(), 0600), 0); },
       boot + "could not read config file '" + yaml + "': read " + yaml + ": not a regular file"},
      {"configuration file is a link loop",
       {},
       link(yaml, yaml),
       boot + "could not read config file '" + yaml + "': open " + yaml +
           ": Too many levels of symbolic links"},
      {"shipping interval of zero",
       {"KQ_VANTORA_SHIPPING_POLLINGINTERVALSECS=0"},
       {},
       boot + "config key 'vantora.shipping.pollingIntervalSecs' from Environment Variable "
              "KQ_VANTORA_SHIPPING_POLLINGINTERVALSECS: interval 0 is out of range 1-86400 "
              "seconds"},
      {"usage interval below zero in the file",
       {},
       write(yaml, "vantora:\n  consumption:\n    pollingIntervalSecs: -1\n"),
       boot + "config key 'vantora.consumption.pollingIntervalSecs' from File(" + yaml +
           "): interval -1 is out of range 1-86400 seconds"},
      {"shipping interval of the largest integer",
       {},
       write(yaml, "vantora:\n  shipping:\n    pollingIntervalSecs: 9223372036854775807\n"),
       boot + "config key 'vantora.shipping.pollingIntervalSecs' from File(" + yaml +
           "): interval 9223372036854775807 is out of range 1-86400 seconds"},
      {"scrub salt of the wrong form",
       {"KQ_VANTORA_SUPPORTBUNDLE_SCRUBSECRET=5a77bed7de89670d"},
       {},
       boot + "vantora.supportBundle.scrubSecret: the scrub salt must be 16 upper-case "
              "hexadecimal characters"},
      {"master key file is a folder",
       {"KQ_SHARED_SECURITY_BOOTSTRAPKEYSREADTIMEOUTSECS=1"},
       folder(master),
       "Failed resolving master key: failed resolving key 'shared.security.masterKey'; could not "
       "read value from file '" +
           master + "': read " + master + ": is a directory"},
      // No key wait makes a key of the wrong form right: the start ends at
      // once, well before the wait's 2 minutes.
      {"master key that is not hex",
       {},
       write(master, "not-hex\n"),
       "Failed resolving master key: invalid hex value of key 'shared.security.masterKey' from "
       "file '" +
           master + "': invalid hex byte \"n\" at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that only set variables have no prepare, and calling an empty std::function would
    // throw.
    if (c.prepare) c.prepare();
    auto env = Env(vantora::testing::FreeLoopbackPort(), vantora::testing::FreeLoopbackPort());
    // Appended after the defaults, so that KQ_VANTORA_HTTPPORT=70000 takes the place of the valid
    // port that Env has set.
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto start = std::chrono::steady_clock::now();
    auto r = vantora::testing::RunProcess({vantora::testing::kVantoraProgram}, env,
                                          std::chrono::seconds(60));
    // Well below the default key wait of 2 minutes, so a start that waited for a hopeless key
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 1);
    // The expected line need only be contained in the output. For the random bytes it stops before
    // the parser's own wording, which is left open.
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out << r.err;
    // A bad configuration file must end the start, not be skipped with a warning.
    EXPECT_EQ(r.out.find("Ignoring config file"), std::string::npos) << r.out;
    // Brings the shared home back to its first state for the next case. remove_all takes a file, a
    // folder or nothing at all, and removes a link itself, never its target, so /dev/zero is not
    // touched.
    fs::remove_all(yaml);
    fs::remove_all(master);
    WriteFile(master, std::string(64, 'a') + "\n");
  }
}

TEST_F(ServiceTest, PortInUseEndsStartUp) {
  FakeRouter router(R"({"services":[{"service_id":"kqdv@node7"}]})");
  // Holds the port until the end of the test, so it must be made before the child runs and outlive
  // it.
  vantora::testing::BusyLoopbackPort busy;
  const int port = busy.port();
  auto env = Env(router.Port(), port);
  env.push_back("KQ_VANTORA_PARENT_SERVICE");
  auto r = vantora::testing::RunProcess({vantora::testing::kVantoraProgram}, env,
                                        std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1);
  // The prefix is the one RunApplication writes when Start fails, so the start must get through
  // Bootstrap first; that is why this test runs a router.
  EXPECT_NE(r.out.find("Failed starting application: failed to initialize http listener: listen "
                       "tcp 127.0.0.1:" +
                       std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << r.out << r.err;
}

// A scheduler limit below 1 leaves the service without its schedulers: the
// start ends with the scheduler's refusal itself, not as a failure of the
// service's set-up, and exit status 1.
TEST_F(ServiceTest, ASchedulerLimitBelowOneEndsTheStart) {
  FakeRouter router(R"({"services":[{"service_id":"kqdv@node7"}]})");
  for (const char* setting :
       {"KQ_VANTORA_MAXCONCURRENTSHIPPINGJOB=0", "KQ_VANTORA_MAXCONCURRENTSPLITTINGJOB=-1"}) {
    SCOPED_TRACE(setting);
    auto env = Env(router.Port(), vantora::testing::FreeLoopbackPort());
    env.push_back("KQ_VANTORA_PARENT_SERVICE");
    env.push_back(setting);
    auto r = vantora::testing::RunProcess({vantora::testing::kVantoraProgram}, env,
                                          std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The refusal may be on stdout or in the service log, so the checks search both texts joined
    // together.
    const std::string log = ReadFile(home_.path() / "var" / "log" / "vantora-service.log");
    EXPECT_NE((r.out + log)
                  .find("Failed to create scheduler; the limit of concurrent jobs must be "
                        "at least 1"),
              std::string::npos)
        << r.out << log;
    // The two absent texts pin down where the start ended: not reported as a failed set-up of the
    // services, and not after a completed one.
    EXPECT_EQ((r.out + log).find("failed to initializing application services"), std::string::npos);
    EXPECT_EQ((r.out + log).find("service initialization completed"), std::string::npos);
    // Both settings use the same home. Without this, the refusal logged for the first could
    // satisfy the check for the second.
    std::filesystem::remove(home_.path() / "var" / "log" / "vantora-service.log");
  }
}

}  // namespace
}  // namespace vantora::cmd
