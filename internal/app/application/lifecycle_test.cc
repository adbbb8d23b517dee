/*
 * Boots the whole application in a temporary home and checks what start and stop do, judged by
 * HTTP answers, spies and the service log file. Boot supplies its own before-serve hook, which
 * reports spies in place of real shipping and tenants, but mounts the service's own routes. A test
 * usually calls Boot, then Start, closes done_ to report the routines as finished, and calls Stop.
 * The settings come from environment variables, so a test that changes one must do so before Boot.
 * The last test checks only the text of the start-up summary and needs no application.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base-application/access/providers.h"
#include "base-application/access/testing/fakes.h"
#include "base-application/baseapp/application.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "internal/app/application/bootstrap.h"
#include "internal/app/config/holder.h"

namespace vantora::app::application {
namespace {

using namespace std::chrono_literals;
using vantora::testing::ScopedEnv;
using vantora::testing::TempDir;

// Stands in for the shipping service. Built with false, its Close records the call but never
// reports completion, which forces the stop to run into its budget.
class SpyShipping {
 public:
  explicit SpyShipping(bool finish) : finish_(finish) {}
  void Close(const Context&, WaitGroup wg) {
    closed = true;
    if (!finish_) return;  // a close that never ends
    // Two calls, to match the count of 2 that Boot registers with this closer.
    wg.Done();
    wg.Done();
  }
  std::atomic<bool> closed{false};

 private:
  bool finish_;
};

// Records that the final closers were reached. The flag is atomic because the test reads it while
// the stop may use other threads.
class SpyTenants {
 public:
  void Close(const Context&) { closed = true; }
  std::atomic<bool> closed{false};
};

// Gives each test its own product home, keys and ports. Boot reads the fixture's fields, so a test
// changes them first when it needs something different.
class LifecycleTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests ask the node info for the real one. Both key
  // files are written here, before any Boot.
  LifecycleTest()
      : product_home_("KQ_PRODUCT_HOME", home_.path().c_str()),
        port_("KQ_VANTORA_HTTPPORT", "0"),
        addr_("KQ_VANTORA_LISTENADDR", "127.0.0.1") {
    const auto security = home_.path() / "var" / "etc" / "security";
    std::filesystem::create_directories(security);
    vantora::testing::WriteFile(security / "master.key", std::string(64, 'a'));
    vantora::testing::WriteFile(security / "join.key", std::string(64, 'b'));
  }

  // Lets a shutdown hook that a test left hanging return. The body runs before the members are
  // destroyed, and the hook waits on its own copy of the channel.
  ~LifecycleTest() override { release_hook_.Close(); }

  // Builds the application but does not start it. The optional arguments shorten the stop budget,
  // make the shutdown hook hang until the fixture is destroyed, or replace the factory for Access
  // client providers.
  Result<baseapp::ApplicationPtr> Boot(std::shared_ptr<SpyShipping> shipping,
                                       std::chrono::milliseconds stop_budget = baseapp::kStopBudget,
                                       bool hang_in_shutdown_hook = false,
                                       baseapp::AccessClientProviderFactory providers = nullptr) {
    auto hook = [this, shipping](const baseapp::appcontext::ContextPtr&,
                                 const baseapp::AppConfigurationPtr&,
                                 baseapp::access::AccessClientProviderPtr,
                                 baseapp::TenantRegistryServicePtr) -> Result<baseapp::HookResult> {
      // done_ is read when the hook runs, not when Boot is called, so a test can install a fresh
      // channel between rounds.
      baseapp::HookResult result{{done_}, {}, {}};
      // The 2 must equal the number of Done calls in SpyShipping::Close; with a higher count even
      // a finishing spy would overrun the budget.
      result.closers.push_back({"shipping close", 2, [shipping](const Context& c, WaitGroup wg) {
                                  shipping->Close(c, wg);
                                }});
      result.final_closers.push_back([tenants = tenants_](const Context& c) { tenants->Close(c); });
      return result;
    };
    auto routes = [](const baseapp::appcontext::ContextPtr& ctx, baseapp::http::Engine& router,
                     baseapp::auth::MiddlewarePtr auth, baseapp::access::AccessClientProviderPtr,
                     baseapp::multitenant::MiddlewarePtr) {
      // The collector is null, which is enough here because no test requests a metrics route.
      return InitRoutes(ctx, router, auth, *vantora::app::validation::NewJsonValidator(nullptr),
                        nullptr);
    };
    std::vector<baseapp::AppConfigOption> options{baseapp::WithBeforeServeHook(hook),
                                                  baseapp::WithHttpRoutes(routes),
                                                  baseapp::WithStopBudget(stop_budget)};
    // Passed only when given, so that a null factory does not replace the framework's own choice.
    if (providers) options.push_back(baseapp::WithAccessClientProviderFactory(providers));
    options.push_back(baseapp::WithProfilerPort(profiler_port_));
    auto config =
        baseapp::NewAppConfig("kqvt", "vantora", "Zorvex Vantora", "35;2m", std::move(options));
    // A fixed identity; its parts appear joined as "kqvt@t1" in the service id answer and in the
    // unregister request.
    auto resolver = [](const Context&, const log::LoggerPtr&,
                       const baseapp::AppSettings&) -> Result<baseapp::access::ServiceId> {
      return baseapp::access::ServiceId{"kqvt", "t1"};
    };
    auto loader = [](const Context& c, const log::LoggerPtr& l,
                     const std::string& path) -> Result<baseapp::AppConfigurationPtr> {
      // Polling every 10 ms makes an edit to the configuration file show up well within a test's
      // wait.
      auto holder = app::config::NewHolder(c, path, {.polling_interval = 10ms, .logger = l});
      if (!holder) return std::unexpected(holder.error());
      return baseapp::NewHolderConfiguration(*holder);
    };
    // Captures shared copies and not the fixture, because a hanging hook can still be running when
    // the fixture is gone.
    auto hook_ran = [ran = shutdown_hook_ran_, hang_in_shutdown_hook, release = release_hook_](
                        const Context&, const log::LoggerPtr&, WaitGroup wg, bool) {
      *ran = true;
      if (hang_in_shutdown_hook) release.Wait();
      wg.Done();
    };
    Context ctx =
        WithValue(Context::Background(), baseapp::kStartTimeKey, std::chrono::system_clock::now());
    // The logger passed in discards its lines, so assertions on log text have to read the file
    // through ServiceLog.
    return baseapp::Bootstrap(ctx, home::NewServiceHomeAt(home_.path().string(), "vantora"),
                              log::NilLogger(), resolver, loader, hook_ran, std::move(config));
  }

  // Reads the whole file anew on each call, which is what lets a polling test see new lines. Tests
  // that search the log in several rounds delete the file in between, so an old line cannot
  // satisfy a later check.
  std::string ServiceLog() const {
    return vantora::testing::ReadFile(home_.path() / "var" / "log" / "vantora-service.log");
  }

  // Must stay the first member: members are initialised in declaration order, and product_home_
  // takes its value from this path.
  TempDir home_;
  ScopedEnv product_home_;
  ScopedEnv port_;
  ScopedEnv addr_;
  DoneChannel done_;
  std::shared_ptr<SpyTenants> tenants_ = std::make_shared<SpyTenants>();
  // Shared with the hook, which a stop may abandon and which may so outlive
  // the test.
  std::shared_ptr<std::atomic<bool>> shutdown_hook_ran_ =
      std::make_shared<std::atomic<bool>>(false);
  DoneChannel release_hook_;
  // Picked once per fixture and read by Boot, so a test that wants another port assigns it before
  // booting.
  int profiler_port_ = vantora::testing::FreeLoopbackPort();
};

TEST_F(LifecycleTest, StartServesAndStopClosesEverything) {
  auto shipping = std::make_shared<SpyShipping>(true);
  auto app = Boot(shipping);
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE((*app)->Start());
  auto addr = (*app)->Context()->NodeInfo()->GetListenAddress(baseapp::nodeinfo::kHttpServer);
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->port, 0);
  vantora::testing::HttpClient client("127.0.0.1", addr->port);
  // Polled instead of asked once, so the test does not depend on the server answering its very
  // first request.
  ASSERT_TRUE(vantora::testing::WaitUntil([&] {
    auto res = client.Get("/api/v1/system/service_id");
    return res && res->body == "kqvt@t1";
  }));
  EXPECT_EQ((*app)->GetAccessClient(), nullptr);  // no Access client is wired yet
  done_.Close();
  EXPECT_TRUE((*app)->Stop());
  EXPECT_TRUE(shipping->closed);
  EXPECT_TRUE(tenants_->closed);
  EXPECT_TRUE(*shutdown_hook_ran_);
  EXPECT_TRUE((*app)->Context()->Done().IsClosed());
  // The request has to fail outright, which shows that the listener is gone and not merely that
  // the route is closed.
  EXPECT_FALSE(client.Get("/api/v1/system/ping"));
  const std::string log = ServiceLog();
  // The text lines begin their message with a capital letter.
  EXPECT_NE(log.find("s service running as Multi tenant? false"), std::string::npos) << log;
  EXPECT_NE(log.find("hutting down "), std::string::npos);
  EXPECT_NE(log.find("Zorvex Vantora stopped"), std::string::npos);
}

// Work that overruns the stop's budget is logged and abandoned at the
// deadline, whether it is a graceful stop or the shutdown hook itself, and
// the stop still ends with its closing line.
TEST_F(LifecycleTest, StopAbandonsWhatOverrunsItsBudget) {
  struct Case {
    const char* name;
    bool shipping_finishes;
    bool hook_hangs;
    // The name under which the log reports the overrun work. The search drops its first letter, so
    // "shipping close" is looked up as "hipping close" and the capital does not matter.
    const char* abandoned;
  };
  // Each case blocks a different stage: first the wait group of the shipping closer, then, with
  // shipping finishing normally, the shutdown hook.
  const Case cases[] = {
      {"shipping close never ends", false, false, "shipping close"},
      {"shutdown hook hangs", true, true, "shutdown hook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shipping = std::make_shared<SpyShipping>(c.shipping_finishes);
    auto app = Boot(shipping, std::chrono::milliseconds(300), c.hook_hangs);
    ASSERT_TRUE(app) << app.error().Message();
    ASSERT_TRUE((*app)->Start());
    done_.Close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*app)->Stop());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the stop used its full 300 ms before giving up; the upper bound
    // shows that it did not wait for the work that never ends.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    const std::string log = ServiceLog();
    // The text lines begin their message with a capital letter.
    EXPECT_NE(log.find(std::string(c.abandoned).substr(1) +
                       " did not end within the stop budget of 300ms and is abandoned"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Zorvex Vantora stopped without finishing graceful shutdown"),
              std::string::npos);
    // A hook that hangs keeps the tenants as they are; what was abandoned is
    // told to end through the application context all the same.
    EXPECT_EQ(tenants_->closed.load(), !c.hook_hangs);
    EXPECT_TRUE((*app)->Context()->Done().IsClosed());
    // The next round reuses the same home and spy, so the old log and the flag must be cleared or
    // they would decide its checks.
    std::filesystem::remove(home_.path() / "var" / "log" / "vantora-service.log");
    tenants_->closed = false;
  }
}

// The stop removes the route of a node that joined, and does not make a
// node that never joined join while it stops.
TEST_F(LifecycleTest, StopUnregistersOnlyAClientThatJoined) {
  // Records what the stop does to a client. The list is guarded by a mutex and the counter is
  // atomic because the stop may call in from another thread.
  struct SpyClient : baseapp::access::testing::FakeAccessClient {
    Status UnregisterService(const Context&,
                             const baseapp::access::UnregisterServiceRequest& request) override {
      MutexLock lock(mu);
      unregistered.push_back(request.service_id);
      return OkStatus();
    }
    Status Close() override {
      ++closed;
      return OkStatus();
    }
    Mutex mu;
    std::vector<std::string> unregistered GUARDED_BY(mu);
    std::atomic<int> closed{0};
  };
  for (const bool joins : {false, true}) {
    SCOPED_TRACE(joins ? "joined" : "never joined");
    auto client = std::make_shared<SpyClient>();
    auto join_calls = std::make_shared<std::atomic<int>>(0);
    auto providers =
        [client, join_calls, joins](
            const baseapp::appcontext::ContextPtr&,
            baseapp::TenantRegistryServicePtr) -> Result<baseapp::access::AccessClientProviderPtr> {
      // The provider calls this function to join. Counting the calls shows whether the stop tries
      // to join again after a failed start attempt.
      return baseapp::access::NewSingleTenantProvider(
          [client, join_calls, joins](const Context&) -> Result<baseapp::access::AccessClientPtr> {
            ++*join_calls;
            if (!joins) return std::unexpected(Error("the router is unreachable"));
            return client;
          },
          log::NilLogger());
    };
    auto app = Boot(std::make_shared<SpyShipping>(true), baseapp::kStopBudget, false, providers);
    ASSERT_TRUE(app) << app.error().Message();
    // Start must succeed in both rounds: a router that cannot be reached does not keep the service
    // from starting.
    ASSERT_TRUE((*app)->Start());
    done_.Close();
    EXPECT_TRUE((*app)->Stop());
    EXPECT_EQ(join_calls->load(), 1);  // the start's
    MutexLock lock(client->mu);
    // A joined node removes exactly its own id, built from the "kqvt" and "t1" of Boot's resolver.
    // A node that never joined sends no request at all, and no client is closed.
    EXPECT_EQ(client->unregistered,
              joins ? std::vector<std::string>{"kqvt@t1"} : std::vector<std::string>{});
    EXPECT_EQ(client->closed.load(), joins ? 1 : 0);
  }
}

TEST_F(LifecycleTest, ConfigurationWatchLinesReachTheServiceLog) {
  auto app = Boot(std::make_shared<SpyShipping>(true));
  ASSERT_TRUE(app) << app.error().Message();
  const auto file = home_.path() / "var" / "etc" / "system.yaml";
  // The bracket is left open on purpose so that parsing fails. The application is booted but not
  // started, so this also shows that the watch is already running after the bootstrap.
  vantora::testing::WriteFile(file,
                              "vantora:\n  logging:\n    application:\n      level: [unclosed\n");
  EXPECT_TRUE(vantora::testing::WaitUntil([&] {
    return ServiceLog().find("Failed to reload resolvers, err: could not parse config file '" +
                             file.string()) != std::string::npos;
  })) << ServiceLog();
  // Needs no polling, as the change is expected to be logged by the time its failed reload is.
  EXPECT_NE(ServiceLog().find("Config file " + file.string() + " has been changed at "),
            std::string::npos);
  done_.Close();
  EXPECT_TRUE((*app)->Stop());
}

TEST_F(LifecycleTest, PortInUseFailsTheStart) {
  vantora::testing::BusyLoopbackPort squatter;
  const int port = squatter.port();
  // Overrides the fixture's port 0 until the end of the test; it must be set before Boot loads the
  // settings.
  ScopedEnv taken("KQ_VANTORA_HTTPPORT", std::to_string(port).c_str());
  auto app = Boot(std::make_shared<SpyShipping>(true));
  // The bootstrap succeeds with the port taken, because the listener is opened only by Start,
  // where the error is expected.
  ASSERT_TRUE(app);
  auto started = (*app)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "failed to initialize http listener: listen tcp 127.0.0.1:" +
                                           std::to_string(port) + ": bind: address already in use");
}

// "64k" is rejected as a whole and not read as 64, and it fails the bootstrap itself, before there
// is an application to start. The upper limit in the message, 1073741824, is 2 to the power of 30.
TEST_F(LifecycleTest, AnHttpLimitThatIsNoNumberFailsTheBootstrap) {
  ScopedEnv bad("KQ_VANTORA_HTTP_MAXBODYBYTES", "64k");
  auto app = Boot(std::make_shared<SpyShipping>(true));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message(),
            R"(invalid vantora.http.maxBodyBytes "64k": want a whole number )"
            "from 0 to 1073741824");
}

// The profiling server runs beside the service only when profiling is on,
// answers on every interface and ends with the stop.
TEST_F(LifecycleTest, ProfilingServerFollowsTheSetting) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "profiling on" : "profiling off");
    // Lives for one round and is set before Boot, so each application sees its own value.
    ScopedEnv profiling("KQ_VANTORA_PROFILING_ENABLED", on ? "true" : "false");
    auto app = Boot(std::make_shared<SpyShipping>(true));
    ASSERT_TRUE(app) << app.error().Message();
    ASSERT_TRUE((*app)->Start());
    // Not only loopback: 127.0.0.2 reaches a server bound to every address.
    vantora::testing::HttpClient profiler("127.0.0.2", profiler_port_);
    std::optional<vantora::testing::HttpResponse> heap;
    if (on) {
      // The profiling server comes up beside the service, so the test polls until the first answer
      // and keeps that response for the checks below.
      ASSERT_TRUE(vantora::testing::WaitUntil(
          [&] { return (heap = profiler.Get("/debug/pprof/heap")).has_value(); }));
      EXPECT_EQ(heap->status, 200);
      // These two bytes open every gzip stream.
      EXPECT_TRUE(heap->body.starts_with("\x1f\x8b")) << "not gzipped";
    } else {
      EXPECT_FALSE(profiler.Get("/debug/pprof/heap"));
    }
    done_.Close();
    EXPECT_TRUE((*app)->Stop());
    EXPECT_FALSE(profiler.Get("/debug/pprof/heap"));
    const std::string log = ServiceLog();
    const std::string announced =
        Format("rofiler at http://localhost:%d/debug/pprof [profiler_server]", profiler_port_);
    // Compares presence with the setting, so the round with profiling off also proves that neither
    // line was logged.
    EXPECT_EQ(log.find(announced) != std::string::npos, on) << log;
    EXPECT_EQ(log.find("erver closed [profiler_server]") != std::string::npos, on) << log;
    std::filesystem::remove(home_.path() / "var" / "log" / "vantora-service.log");
    // The channel was closed in this round, so the next application gets a new one that is still
    // open.
    done_ = DoneChannel();
  }
}

// A taken profiling port costs only the profiles.
TEST_F(LifecycleTest, ProfilingPortTakenLeavesTheServiceRunning) {
  vantora::testing::BusyLoopbackPort squatter;
  // Assigned before Boot, which copies the port into the application's options.
  profiler_port_ = squatter.port();
  ScopedEnv profiling("KQ_VANTORA_PROFILING_ENABLED", "true");
  auto app = Boot(std::make_shared<SpyShipping>(true));
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE((*app)->Start());
  const std::string refused = Format(
      "isten tcp 0.0.0.0:%d: bind: address already in use [profiler_server]", profiler_port_);
  // Polled because Start succeeds without reporting the profiler's failure; the log is where it
  // shows.
  EXPECT_TRUE(vantora::testing::WaitUntil([&] {
    return ServiceLog().find(refused) != std::string::npos;
  })) << ServiceLog();
  auto addr = (*app)->Context()->NodeInfo()->GetListenAddress(baseapp::nodeinfo::kHttpServer);
  ASSERT_TRUE(addr);
  vantora::testing::HttpClient client("127.0.0.1", addr->port);
  auto ping = client.Get("/api/v1/system/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  done_.Close();
  EXPECT_TRUE((*app)->Stop());
}

TEST(StartupSummaryTest, SecondsSinceTheCommandBeganWithThreeDecimals) {
  baseapp::BaseAppConfig config{"kqvt", "vantora", "Zorvex Vantora", "35;2m", {}};
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  // Fixed time points keep the clock out of the result: 2417 ms must print as 2.417 seconds. With
  // no second address given, the text ends after the HTTP one, trailing space included.
  EXPECT_EQ(
      baseapp::StartupSummary(config, start, start + std::chrono::milliseconds(2417),
                              baseapp::nodeinfo::TcpAddress{"127.0.0.1", 8036, ""}, std::nullopt),
      "Zorvex Vantora (kqvt) service initialization completed in 2.417 seconds. HTTP server "
      "listening on 127.0.0.1:8036. ");
}

}  // namespace
}  // namespace vantora::app::application
