#include "internal/app/features/shipping/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "commons/pkg/utils/ziputil/gzip.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "standin/platform.h"

namespace vantora::app::shipping {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantora::testing::ReadFile;
using vantora::testing::RecordingLogger;
using vantora::testing::RunProcess;
using vantora::testing::TempDir;
using vantora::testing::WriteFile;

namespace configservice = baseapp::configservice;

// Mints the tokens the Access service would, through the stand-in.
class StandinTokens : public httpclient::access::AccessWrapper,
                      public baseapp::access::TokenServiceWrapper {
 public:
  // The platform is borrowed, not owned. The fixture declares platform_ before tokens_, so at the
  // end of a test the tokens go first and the pointer does not outlast what it points at.
  explicit StandinTokens(standin::Platform* platform) : platform_(platform) {}
  // Hands out this same object, which is both the wrapper and the token service. The method is
  // const while CreateToken is not, hence the cast back to a mutable pointer. Locking self_ gives
  // a pointer that shares ownership with the fixture's; if self_ was not set beforehand the result
  // is a null pointer, not an error.
  Result<baseapp::access::TokenServiceWrapperPtr> GetTokenService(const Context&) const override {
    return std::const_pointer_cast<StandinTokens>(
        std::static_pointer_cast<const StandinTokens>(self_.lock()));
  }
  // Works in three steps: the request is recorded, then a failure switched on by Fail() ends the
  // call, then a due hook runs and the token is minted. As recording comes first, Requests() also
  // lists those that were refused.
  Result<accessclient::models::TokenResponse> CreateToken(
      const Context&, const accessclient::models::TokenRequest& request) override {
    // Filled under the lock but run after it is released: hooks of these tests call Fail(), which
    // takes mu_ itself and would block if the lock were still held.
    std::function<void()> hook;
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
      // Tested before the hook is looked at. A hook that calls Fail(true) therefore still lets its
      // own request succeed and hits the one after it, and a request that fails here leaves the
      // hook armed.
      if (fail_) return std::unexpected(Error("the Access service is down"));
      // Matching on the scope keeps a token asked for another purpose, such as the version check,
      // from setting off the hook. Swapping it out and clearing the scope makes it run once, even
      // if the same scope is asked for again.
      if (request.scope->GetScopesString() == hook_scope_) {
        hook.swap(hook_);
        hook_scope_.clear();
      }
    }
    if (hook) hook();
    // The grant repeats the scope, audience and lifetime of the request, so the platform judges an
    // upload by what the service really asked for and not by a token made to fit.
    standin::TokenGrant grant;
    grant.subject = "kqvt@test";
    grant.scope = request.scope->GetScopesString();
    grant.audience = request.audience->GetScopesString();
    grant.expires_in = request.expires_in;
    auto issued = platform_->IssueToken(grant);
    if (!issued) return std::unexpected(issued.error());
    accessclient::models::TokenResponse out;
    out.token_value = issued->access_token;
    return out;
  }
  std::vector<accessclient::models::TokenRequest> Requests() {
    MutexLock lock(mu_);
    return requests_;
  }
  // Stays in force until it is switched off again, unlike a hook, which is used up by one request.
  void Fail(bool fail) {
    MutexLock lock(mu_);
    fail_ = fail;
  }
  // Runs `f` once, as the next token of `scope` is asked for.
  void OnNextToken(std::string scope, std::function<void()> f) {
    // Both fields change under one lock, so a request cannot pair the new scope with the old
    // function. A hook that has not run yet is replaced, not queued.
    MutexLock lock(mu_);
    hook_scope_ = std::move(scope);
    hook_ = std::move(f);
  }
  // Weak, so that the object does not keep itself alive. SetUp fills it right after make_shared,
  // since no shared pointer to the object exists while its constructor runs.
  std::weak_ptr<StandinTokens> self_;

 private:
  standin::Platform* platform_;
  Mutex mu_;
  std::vector<accessclient::models::TokenRequest> requests_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
  std::string hook_scope_ GUARDED_BY(mu_);
  std::function<void()> hook_ GUARDED_BY(mu_);
};

// The platform configuration as the Access client serves it.
class FakeConfig : public configservice::PlatformConfigServiceProvider,
                   public configservice::PlatformConfigService {
 public:
  // Fails as a whole while Unavailable(true) holds, which is a different case from a fetch that
  // hangs: here the caller does not even get a service to ask.
  Result<configservice::PlatformConfigServicePtr> GetPlConfigService(const Context&) override {
    MutexLock lock(mu_);
    if (unavailable_) return std::unexpected(Error("no Access client"));
    // An aliasing pointer over an empty owner: it points at this object but neither keeps it alive
    // nor deletes it. The fixture's config_ has to hold the object for as long as the pointer is
    // used.
    return std::shared_ptr<configservice::PlatformConfigService>(std::shared_ptr<void>(), this);
  }
  // Nothing to drop: GetConfig reads values_ afresh at each call, so a value changed by Set() is
  // seen by the next fetch.
  void RemovePlConfigCache(const Context&, const multitenant::ID&) override {}
  // The factory for a key has to be registered before a value of that key is fetched. GetConfig
  // looks it up with at(), which throws for a key that has a value but no factory.
  void AddFactory(std::string key, configservice::ConfigRecordFactory factory) override {
    MutexLock lock(mu_);
    factories_[key] = std::move(factory);
  }
  // Ends in one of three ways: while hanging, with the error of the caller's context; for a key
  // with a value, with a record decoded by that key's factory; for a key without one, with an
  // entity that carries the key but no data.
  Result<configservice::ConfigEntity> GetConfig(const Context& ctx,
                                                const std::string& key) override {
    bool hang;
    {
      // The flag is copied and the lock given back before the wait below. Holding it there would
      // block Hang(), Set() and Deadlines() for as long as the fetch hangs.
      MutexLock lock(mu_);
      deadlines_.push_back(ctx.Deadline());
      hang = hang_;
    }
    if (hang) {
      // As a platform that never answers: only the caller's deadline ends it.
      if (!ctx.Done().WaitFor(30s)) return std::unexpected(Error("the fetch was never ended"));
      // Reached once the context is done, so there is an error to dereference. With a passed
      // deadline its text is the "context deadline exceeded" that the deadline test looks for in
      // the log.
      return std::unexpected(*ctx.Err());
    }
    MutexLock lock(mu_);
    configservice::ConfigEntity e;
    e.config_key = key;
    auto v = values_.find(key);
    if (v != values_.end()) {
      auto record = factories_.at(key)();
      // A record that refuses the value is returned as an error, but text that is not JSON at all
      // makes parse throw, so tests have to set well-formed JSON.
      if (auto s = record->DecodeJson(nlohmann::json::parse(v->second)); !s) {
        return std::unexpected(s.error());
      }
      e.data = record;
    }
    return e;
  }
  void Set(const std::string& key, const std::string& json) {
    MutexLock lock(mu_);
    values_[key] = json;
  }
  void Unavailable(bool u) {
    MutexLock lock(mu_);
    unavailable_ = u;
  }
  void Hang(bool h) {
    MutexLock lock(mu_);
    hang_ = h;
  }
  std::vector<std::optional<Context::Clock::time_point>> Deadlines() {
    MutexLock lock(mu_);
    return deadlines_;
  }

 private:
  Mutex mu_;
  std::map<std::string, configservice::ConfigRecordFactory> factories_ GUARDED_BY(mu_);
  std::map<std::string, std::string> values_ GUARDED_BY(mu_);
  bool unavailable_ GUARDED_BY(mu_) = false;
  bool hang_ GUARDED_BY(mu_) = false;
  // One entry per GetConfig call in call order, hanging calls included; an entry is empty where
  // the caller's context had no deadline.
  std::vector<std::optional<Context::Clock::time_point>> deadlines_ GUARDED_BY(mu_);
};

// The real time, with something to do the next time it is read.
class ArrivalClock : public Clock {
 public:
  // Runs the pending function first and reads the time afterwards, so a file written by the
  // function exists before the returned time. The function is swapped out under the lock, which
  // makes it run once, and called outside it, so it may itself read the clock or set a new one.
  std::chrono::system_clock::time_point Now() const override {
    std::function<void()> next;
    {
      MutexLock lock(mu_);
      next.swap(next_);
    }
    if (next) next();
    return std::chrono::system_clock::now();
  }
  void OnNextNow(std::function<void()> f) {
    MutexLock lock(mu_);
    next_ = std::move(f);
  }

 private:
  mutable Mutex mu_;
  mutable std::function<void()> next_ GUARDED_BY(mu_);
};

// The test with gzip -t comes first, so a cut or damaged file gives a nonzero exit and fails the
// calling test instead of passing as short text. The path goes in as $0, outside the script text,
// so the shell does not interpret characters in it. Several gzip members in one file come out
// joined.
std::string Gunzip(const fs::path& p) {
  auto r = RunProcess({"/bin/sh", "-c", "gzip -t \"$0\" && zcat \"$0\"", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The first ten characters are the date, as in 2026-07-20 from 2026-07-20T10-22-57.123; the upload
// paths hold it as a folder.
std::string Today() {
  return filemanagement::FileTimeStamp(std::chrono::system_clock::now()).substr(0, 10);
}

// Builds a complete service for each test. The parts are kept as members so that a test can swap
// one, most often service_ with changed Options(), while home, platform and tokens carry over.
// TearDown closes the service that is in place last.
class ShippingTest : public ::testing::Test {
 protected:
  // The order matters: the configuration is on disk before the holder reads it, and holder, tokens
  // and schedulers exist before Options() copies them into the service. ExtraConfig() is virtual
  // and called from here, not from a constructor, so a derived fixture's text is the one used.
  void SetUp() override {
    auto platform = standin::Platform::Start({});
    ASSERT_TRUE(platform.has_value()) << platform.error().Message();
    platform_ = std::move(*platform);
    home_ = home::NewServiceHomeAt(dir_.path().string(), "vantora");
    fs::create_directories(home_->ArchivedLogDir());
    fs::create_directories(home_->DataDir());
    fs::create_directories(dir_.path() / "var/etc");
    WriteFile(dir_.path() / "var/etc/system.yaml", ExtraConfig());
    auto holder = config::NewHolder(ctx_, (dir_.path() / "var/etc/system.yaml").string(),
                                    {std::chrono::hours(1), logger_});
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();
    holder_ = *holder;
    tokens_ = std::make_shared<StandinTokens>(platform_.get());
    tokens_->self_ = tokens_;
    // Switches log shipping on for the tests. No value is set for usage shipping, and the usage
    // tests upload all the same, so the two flags differ in what a missing value means.
    config_->Set("logshipping.config", R"({"enabled": true})");
    log_scheduler_ = *scheduler::NewScheduler(ctx_, logger_, 2, scheduler::LimitMode::kReschedule);
    usage_scheduler_ =
        *scheduler::NewScheduler(ctx_, logger_, 2, scheduler::LimitMode::kReschedule);
    // NewService returns the public interface, while the tests need the runs and the selection,
    // which ServiceImpl declares. The cast is unchecked and holds as long as NewService makes a
    // ServiceImpl.
    service_ = std::static_pointer_cast<ServiceImpl>(NewService(Options()));
  }
  void TearDown() override {
    // Still null when an assertion in SetUp ended it early; TearDown runs in that case too.
    if (service_) {
      WaitGroup wg;
      // Close marks the group done once for each of the two schedulers, so two have to be added
      // before the call.
      wg.Add(2);
      service_->Close(ctx_, wg);
    }
  }
  // Each call gives a new set of options over the same home, schedulers, tokens and platform. A
  // service made from it starts with empty caches (flag status, version result, shipped list), as
  // after a restart, while the collection time on disk stays.
  ServiceOptions Options() {
    ServiceOptions o;
    o.logger = logger_;
    o.service_type = "kqvt";
    o.instance_id = "test1";
    o.config_holder = holder_;
    o.service_home = home_;
    o.depovault_client = httpclient::depovault::NewDepovaultClient(
        {platform_->BaseUrl(), httpclient::NewHttpClient(nullptr, nullptr, 10s), logger_, {}});
    o.token_provider = tokens_;
    o.platform_config_provider = config_;
    o.log_shipping_scheduler = log_scheduler_;
    o.usage_shipping_scheduler = usage_scheduler_;
    o.tenant_registry = tenantregistry::NewSingleTenantService(holder_, logger_);
    o.metrics_store = NewShippingMetricsStore(false, log_scheduler_, usage_scheduler_);
    o.platform_product_names = {"Depovault"};
    // Keeps a run that uses up its retries short. Multiplier and randomization stay at their
    // defaults, so the nominal waits are 5, 7.5 and 11.25 ms before they are randomized, and three
    // retries replace the default hundred.
    o.retry_policy = RetryPolicy{.initial_interval = 5ms, .max_elapsed = 3s, .max_retries = 3};
    o.clock = clock_;
    return o;
  }
  // The whole text of system.yaml, not an addition to it: an override has to repeat the node id,
  // because the expected paths and fields are computed from it.
  virtual std::string ExtraConfig() { return "shared:\n  node:\n    id: node-1\n"; }

  fs::path Archived(const std::string& name) { return fs::path(home_->ArchivedLogDir()) / name; }
  // Hashes the same id that ExtraConfig() writes. If one is changed without the other, the
  // expected upload paths no longer match.
  std::string NodeId() { return *GetNodeId("node-1"); }
  // The expected request path. For a-request.log.gz it ends in Prod/, the day, then the twelve hex
  // digits of the node, "-a-request.log.gz" and a closing slash, which is part of the path.
  std::string LogPath(const std::string& file) {
    return "/depovault/api/v1/system/logs/generic/Prod/" + Today() + "/" + NodeId() + "-" + file +
           "/";
  }
  // After a run whose oldest unshipped file arrived at `failed`: the stored
  // time lies just before that file, or at the run's own time where that is
  // earlier. A kernel that stamps files by the precise clock can stamp one
  // after the coarse clock the run reads, though the file came first.
  void ExpectStoppedBefore(TimePoint failed, TimePoint run_start) {
    auto t = ParseCollectionTime(CollectionText());
    ASSERT_TRUE(t.has_value()) << CollectionText();
    // With run_start at 100 s and a failed file that arrived at 40 s, both bounds are 1 ns before
    // 40 s, so the stored time is pinned exactly. With an arrival at 160 s, anything from 100 s up
    // to 1 ns before 160 s is accepted.
    EXPECT_LE(*t, failed - 1ns) << CollectionText();
    EXPECT_GE(*t, std::min(run_start, failed - 1ns)) << CollectionText();
  }
  // The name is spelled out and not taken from kLogCollectionFile, so a changed file name, with
  // which a stored time would no longer be found, shows up as a failing test.
  std::string CollectionText() {
    return ReadFile(fs::path(home_->DataDir()) / "shipping_lastcollection");
  }
  // Sets a file's modification time some seconds into the past.
  void Age(const fs::path& p, int seconds) {
    // Moves the modification time alone. Setting it is itself a change of the file, so the change
    // time becomes the present, and ArrivalTime, the later of the two, does as well. An aged file
    // is therefore still new to the next run.
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
    fs::last_write_time(p, t);
  }

  // Declared first and so destroyed last: the service, the schedulers and the platform are gone
  // before the folder they work in.
  TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::unique_ptr<standin::Platform> platform_;
  home::ZorvexServiceHomePtr home_;
  std::shared_ptr<config::Holder> holder_;
  std::shared_ptr<StandinTokens> tokens_;
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  std::shared_ptr<ArrivalClock> clock_ = std::make_shared<ArrivalClock>();
  scheduler::SchedulerPtr log_scheduler_, usage_scheduler_;
  std::shared_ptr<ServiceImpl> service_;
};

// The configured file patterns keep the meaning the C library's matcher
// gives them, in the C locale the service runs in.
TEST(MatchesFilePatternTest, ReadsPatternsAsTheCLibraryDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Two rows need a second look. "[[:alpha]]" has no ":]", so it is the set of "[", ":", "a", "l",
  // "p" and "h" followed by a literal "]", which is why "a]" matches and "a" does not. "[a-\\]]"
  // runs from "a" (0x61) down to "]" (0x5d), a backwards range that holds nothing.
  const Case cases[] = {
      // What configurations hold.
      {"vantora-*.log*", "vantora-service.log.1.gz", true},
      {"vantora-*.log*", "other-service.log", false},
      {"*.log", "a.log", true},
      {"*.log", ".hidden.log", true},  // a leading dot is an ordinary character
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      // "*" and "?" cross "/"; "**" is "*"; braces are literal.
      {"*", "a/b", true},
      {"a?c", "a/c", true},
      {"**", "x/y", true},
      {"{a,b}", "a", false},
      {"{a,b}", "{a,b}", true},
      // Bytes, not characters.
      {"?", "\xc3\xa9", false},
      {"??", "\xc3\xa9", true},
      {"[\xc3\xa9]", "\xc3\xa9", false},
      {"[\xc3\xa9]", "\xa9", true},
      {"[\x80-\xff]", "\xc3", true},
      // Negation either way.
      {"[!a]x", "bx", true},
      {"[!a]x", "ax", false},
      {"[^a]x", "bx", true},
      {"[^a]x", "ax", false},
      // An unclosed "[" stands for itself.
      {"[", "[", true},
      {"[a", "[a", true},
      {"a[", "a[", true},
      {"[]", "[]", true},
      {"[!a", "[!a", true},
      {"[[:alpha:", "[[:alpha:", true},
      {"[[]", "[", true},
      // "]" first, "-" first or last, and "-" after a range are members.
      {"[]a]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[a-c-e]", "d", false},
      {"[a-c-e]", "-", true},
      // A backwards range holds nothing.
      {"[z-a]", "m", false},
      {"[z-a]", "z", false},
      {"[a-\\]]", "]", false},
      {"[a-", "[a-", false},  // a range cut short matches nothing
      // Escapes, inside and outside a class.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "m", false},
      // A trailing escape matches nothing.
      {"a\\", "a\\", false},
      {"a\\", "a", false},
      {"[\\", "\\", false},
      {"[a\\", "[a\\", false},
      // Named classes; an unknown name matches nothing.
      {"[[:digit:]]*", "7x", true},
      {"[[:alpha:]]", "7", false},
      {"[[:upper:][:digit:]]", "B", true},
      {"[[:bogus:]]", "a", false},
      {"[[:alpha:]", "a", false},
      {"[[:alpha]]", "a", false},
      {"[[:alpha]]", "a]", true},
      // One-character collating elements and equivalence classes.
      {"[[.a.]]", "a", true},
      {"[[=a=]]", "a", true},
  };
  // The row is printed with each failure and the loop goes on, so one run shows every row that
  // differs.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFilePattern(c.pattern, c.name), c.match)
        << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST_F(ShippingTest, ARotatedLogIsShippedOnceGzippedWithItsFieldsAndTheCollectionTimeAdvances) {
  const std::string plain = "line one\nline two\n";
  WriteFile(Archived("access-request.2026-07-20T10-22-57.123.log"), plain);
  Age(Archived("access-request.2026-07-20T10-22-57.123.log"), 30);
  // Has a name like the logs that go, but is on the default exclude list. It makes sure that the
  // single upload below is a choice and not just the content of the folder.
  WriteFile(Archived("kqrelay-request.log"), "excluded by default\n");
  service_->PerformLogShipping(ctx_, "Prod");

  auto uploads = platform_->Uploads();
  ASSERT_EQ(uploads.size(), 1u) << ::testing::PrintToString(logger_->Messages());
  const auto& up = uploads[0];
  const std::string name = "access-request.2026-07-20T10-22-57.123.log.gz";
  EXPECT_EQ(up.path, LogPath(name));
  EXPECT_EQ(up.file_name, name);
  EXPECT_EQ(up.content_type, "application/octet-stream");
  // The node id stands before logName and in the path, but not in the file name, so logs of one
  // name from two nodes do not meet at one path.
  EXPECT_EQ(up.fields, (std::map<std::string, std::string>{{"productName", "Prod"},
                                                           {"nodeId", NodeId()},
                                                           {"serviceId", "test1"},
                                                           {"logName", NodeId() + "-" + name}}));
  EXPECT_EQ(Gunzip(up.stored), plain);
  // Neither the plain log nor the compressed copy may remain: the first goes once it has been
  // compressed, the second once it has been uploaded.
  EXPECT_FALSE(fs::exists(Archived("access-request.2026-07-20T10-22-57.123.log")));
  EXPECT_FALSE(fs::exists(Archived(name)));
  EXPECT_TRUE(fs::exists(Archived("kqrelay-request.log")));
  // The token of the upload: the log-shipping scope, the repository
  // manager's audience, two minutes, not refreshable.
  const auto token_requests = tokens_->Requests();
  ASSERT_FALSE(token_requests.empty());
  // The version check asks for its token before the upload does, and nothing was refused in this
  // run, so the last request is the one for the upload.
  const auto& upload_token = token_requests.back();
  EXPECT_EQ(upload_token.grant_type, "client_credentials");
  EXPECT_EQ(upload_token.scope->GetScopesString(), "internal:logshipping:w");
  EXPECT_EQ(upload_token.audience->GetScopesString(), "kqdv@*");
  EXPECT_EQ(upload_token.expires_in, 120);
  EXPECT_FALSE(upload_token.refreshable);
  auto uploads_seen = platform_->Requests("POST /depovault/api/v1/system/logs/*");
  ASSERT_EQ(uploads_seen.size(), 1u);
  EXPECT_TRUE(uploads_seen[0].Header("user-agent").starts_with("Zorvex Vantora/"));
  auto first = ParseCollectionTime(CollectionText());
  ASSERT_TRUE(first.has_value()) << CollectionText();

  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 1u);
  // Not less, rather than greater: the second run finds nothing to send and may leave the stored
  // time as it is.
  EXPECT_GE(*ParseCollectionTime(CollectionText()), *first);
}

TEST_F(ShippingTest, ALogThatArrivesAsTheRunTakesItsTimeIsNotPassedOver) {
  WriteFile(Archived("early-request.log"), "early\n");
  Age(Archived("early-request.log"), 60);
  // Puts the file into the folder at the very moment the run reads the clock. If the run stored a
  // time later than a file it had not listed, no later run would select that file. Which of the
  // two runs sends it is left open, hence the set of names after both.
  clock_->OnNextNow([&] { WriteFile(Archived("late-request.log"), "late\n"); });
  service_->PerformLogShipping(ctx_, "Prod");
  service_->PerformLogShipping(ctx_, "Prod");
  std::set<std::string> names;
  for (const auto& up : platform_->Uploads()) names.insert(up.file_name);
  EXPECT_EQ(names, (std::set<std::string>{"early-request.log.gz", "late-request.log.gz"}))
      << ::testing::PrintToString(logger_->Messages());
}

// A log renamed into the folder just after a run listed it keeps a
// modification time before that run's: it goes at the next run.
TEST_F(ShippingTest, ALogRenamedInJustAfterTheListingGoesAtTheNextRun) {
  WriteFile(Archived("first-request.log"), "first\n");
  const fs::path staged = dir_.path() / "staged-request.log";
  WriteFile(staged, "rotated\n");
  // A minute back makes the modification time clearly older than the run, so that nothing but the
  // change time set by the rename can bring the file past the stored time.
  Age(staged, 60);
  // Between the listing and the uploads, once the kernel's coarse clock,
  // which stamps the rename, has passed the run's time.
  tokens_->OnNextToken("internal:logshipping:w", [&] {
    const auto listed = std::chrono::system_clock::now();
    // A failed assertion leaves just the lambda: the rename is then skipped while the run goes on,
    // and the upload counts below fail as well.
    ASSERT_TRUE(vantora::testing::WaitUntil(
        [&] {
          struct timespec ts;
          ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
          return std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))) >
                 listed;
        },
        5s));
    fs::rename(staged, Archived("rotated-request.log"));
  });
  service_->PerformLogShipping(ctx_, "Prod");
  // One upload shows that the rename came after the listing. With two, the run would have seen the
  // file directly and the test would prove nothing about the next run.
  ASSERT_EQ(platform_->Uploads().size(), 1u) << ::testing::PrintToString(logger_->Messages());
  service_->PerformLogShipping(ctx_, "Prod");
  const auto uploads = platform_->Uploads();
  ASSERT_EQ(uploads.size(), 2u) << ::testing::PrintToString(logger_->Messages());
  EXPECT_EQ(uploads[1].file_name, "rotated-request.log.gz");
  EXPECT_EQ(Gunzip(uploads[1].stored), "rotated\n");
}

// The file system stamps a file with a clock that runs up to a tick behind
// the precise one: a log renamed in just after the listing, before that
// clock has passed the run's time, is stamped before it and must still go
// at the next run. Several rounds, as the tick may pass within one.
TEST_F(ShippingTest, ALogStampedBeforeTheRunsTimeButRenamedInAfterTheListingGoesAtTheNextRun) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string late = Format("late%d-request.log", round);
    const fs::path staged = dir_.path() / late;
    WriteFile(staged, late + "\n");
    Age(staged, 60);
    // A log for the run to upload, so that it asks for its token after the
    // listing.
    WriteFile(Archived(Format("run%d-request.log", round)), "run\n");
    // Unlike the test before, the rename does not wait for the coarse clock, so the file may get a
    // stamp earlier than the precise time at which the listing was made.
    tokens_->OnNextToken("internal:logshipping:w", [&] { fs::rename(staged, Archived(late)); });
    const std::size_t before = platform_->Uploads().size();
    service_->PerformLogShipping(ctx_, "Prod");
    // Uploads add up over the rounds, so counts are taken from the start of each. Every round adds
    // two: round 3 starts at 6 and expects 7 after its first run and 8 after its second.
    ASSERT_EQ(platform_->Uploads().size(), before + 1)
        << ::testing::PrintToString(logger_->Messages());
    service_->PerformLogShipping(ctx_, "Prod");
    const auto uploads = platform_->Uploads();
    ASSERT_EQ(uploads.size(), before + 2) << ::testing::PrintToString(logger_->Messages());
    EXPECT_EQ(uploads.back().file_name, late + ".gz");
  }
}

TEST_F(ShippingTest, A403RenewsTheTokenOnceAndA500KeepsBothKindsOfLogForALaterRun) {
  WriteFile(Archived("a-request.log"), "plain\n");
  // A gzip log, as services rotate them.
  WriteFile(Archived("b-request.log.gz"), vantora::testing::Gzip("gzipped\n"));
  Age(Archived("a-request.log"), 60);
  Age(Archived("b-request.log.gz"), 90);

  // One refusal: a new token and one resend, which succeeds.
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.refuse_token = true, .times = 1});
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.status = 500, .times = 1});
  // The two scripts are used in turn. The first request is refused, its resend with the new token
  // gets the 500, and the other file's request meets no script and is accepted: three requests,
  // one upload.
  service_->PerformLogShipping(ctx_, "Prod");
  // Whichever file went first was renewed and then answered 500; the other
  // one was answered 200 with the renewed token.
  EXPECT_EQ(platform_->Uploads().size(), 1u);
  EXPECT_EQ(platform_->Requests("POST /depovault/api/v1/system/logs/*").size(), 3u);
  EXPECT_EQ(logger_->Count("hence regenerating token and trying upload"), 1);
  EXPECT_EQ(logger_->Count("Upload failed for file", log::Level::kError), 1);

  // The failed one goes at the next run.
  service_->PerformLogShipping(ctx_, "Prod");
  auto uploads = platform_->Uploads();
  ASSERT_EQ(uploads.size(), 2u) << ::testing::PrintToString(logger_->Messages());
  // Compared as a set, since the test does not fix which of the two logs meets the failure; the
  // same holds for the two orders of the joined contents below.
  std::set<std::string> names = {uploads[0].file_name, uploads[1].file_name};
  EXPECT_EQ(names, (std::set<std::string>{"a-request.log.gz", "b-request.log.gz"}));
  EXPECT_EQ(Gunzip(platform_->Uploads()[0].stored) + Gunzip(platform_->Uploads()[1].stored) ==
                    "plain\ngzipped\n" ||
                Gunzip(platform_->Uploads()[0].stored) + Gunzip(platform_->Uploads()[1].stored) ==
                    "gzipped\nplain\n",
            true);
  // The copy made of the plain log goes once shipped; the gzip log stays.
  EXPECT_FALSE(fs::exists(Archived("a-request.log.gz")));
  EXPECT_TRUE(fs::exists(Archived("b-request.log.gz")));
  // Nothing more to send.
  service_->PerformLogShipping(ctx_, "Prod");
  // b-request.log.gz still lies in the folder, so a third upload here would mean that neither the
  // collection time nor the list of shipped files held it back.
  EXPECT_EQ(platform_->Uploads().size(), 2u);
}

TEST_F(ShippingTest, AGzipLogShippedBesideAnOlderFailureIsNotSentAgain) {
  WriteFile(Archived("a-request.log"), "older, fails once\n");
  WriteFile(Archived("b-request.log.gz"), vantora::testing::Gzip("newer, already gzip\n"));
  Age(Archived("a-request.log"), 90);
  Age(Archived("b-request.log.gz"), 30);
  // The older one goes first and fails; the collection time stays before it.
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.status = 500, .times = 1});
  // The failure of a-request.log keeps the stored time before it. b-request.log.gz arrived later
  // than that time and stays on disk, so the next run selects it again; the shipped list has to
  // drop it there.
  service_->PerformLogShipping(ctx_, "Prod");
  ASSERT_EQ(platform_->Uploads().size(), 1u);
  EXPECT_EQ(platform_->Uploads()[0].file_name, "b-request.log.gz");

  service_->PerformLogShipping(ctx_, "Prod");
  auto uploads = platform_->Uploads();
  ASSERT_EQ(uploads.size(), 2u) << ::testing::PrintToString(logger_->Messages());
  EXPECT_EQ(uploads[1].file_name, "a-request.log.gz");
  EXPECT_EQ(Gunzip(uploads[1].stored), "older, fails once\n");
  EXPECT_TRUE(logger_->Contains("File has already been shipped: [" +
                                Archived("b-request.log.gz").string() + "], skip shipping"));
  EXPECT_TRUE(fs::exists(Archived("b-request.log.gz")));
  // With nothing failed any more the stored time has moved past both files, and the gzip log stays
  // unsent although it is still in the folder.
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 2u);
}

// A log name that recurs, or one that holds an earlier one's name: the copy
// a failed upload leaves goes at the next run, and the next log of that name
// after it.
TEST_F(ShippingTest, ACopyLeftByAFailedUploadGoesWhateverWasShippedBeforeIt) {
  // All three logs of a row get related compressed names. In the first row each becomes
  // kqdv-request.log.gz; in the second, x-request.log.1 becomes x-request.log.gz.1, which begins
  // with the name shipped before it. Skipping by path alone or by part of a name would lose a log.
  struct Case {
    const char* first;   // shipped
    const char* second;  // its upload fails once
    const char* third;   // arrives after
  };
  const Case cases[] = {
      {"kqdv-request.log", "kqdv-request.log", "kqdv-request.log"},
      {"x-request.log", "x-request.log.1", "x-request.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    const std::size_t before = platform_->Uploads().size();
    auto ship = [&](const char* name, std::string text) {
      WriteFile(Archived(name), text);
      // Newer than the collection time stored by the run before.
      fs::last_write_time(Archived(name), fs::file_time_type::clock::now());
      service_->PerformLogShipping(ctx_, "Prod");
    };
    ship(c.first, "one\n");
    // Set between the first and the second log, so the 500 meets the second one's upload. The
    // extra run after it brings no new file and has just the copy that was left to send.
    platform_->Script("POST /depovault/api/v1/system/logs/*",
                      standin::Behaviour{.status = 500, .times = 1});
    ship(c.second, "two\n");
    service_->PerformLogShipping(ctx_, "Prod");
    ship(c.third, "three\n");
    const auto uploads = platform_->Uploads();
    std::vector<std::string> sent;
    for (std::size_t i = before; i < uploads.size(); ++i) sent.push_back(Gunzip(uploads[i].stored));
    // Compares the order and the number as well as the contents, so a log that is lost, doubled or
    // sent too early fails the test.
    EXPECT_EQ(sent, (std::vector<std::string>{"one\n", "two\n", "three\n"}))
        << ::testing::PrintToString(logger_->Messages());
    EXPECT_FALSE(logger_->Contains("File has already been shipped"));
  }
}

// What a run killed while it compressed a log leaves in the folder: the
// log is still there, and shipped whole beside (or instead of) the leftover.
TEST_F(ShippingTest, WhatAKilledCompressionLeftNeitherHoldsBackNorCostsTheLog) {
  const std::string lines = "first\nsecond\n";
  // Makes the gzip bytes with the compressor from ziputil and is called on the spot. Both
  // descriptors are closed before the file is read back.
  const auto gzipped = [&] {
    const fs::path plain = dir_.path() / "plain";
    const fs::path packed = dir_.path() / "packed";
    WriteFile(plain, lines);
    const int in = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_TRUE(ziputil::GzipCopy(in, out).has_value());
    ::close(in);
    ::close(out);
    return ReadFile(packed);
  }();
  struct Case {
    const char* name;
    const char* log;
    const char* left;     // what the killed run left beside the log
    std::string content;  // and what it holds
    std::vector<std::string> sent;
  };
  // Built from the prefix of the file management code, so the run can tell the leftover from a
  // log. The table below keeps a pointer into this string, which therefore has to live as long as
  // the table.
  const std::string temporary = std::string(filemanagement::kCompressingPrefix) + "0000-1";
  const Case cases[] = {
      // Killed before its output was written out.
      {"an empty copy", "a-request.log", "a-request.log.gz", "", {lines}},
      // Killed after the copy was in place, before the log was removed:
      // both go (a duplicate, never a loss).
      {"a complete copy", "b-request.log", "b-request.log.gz", gzipped, {lines, lines}},
      // Killed while writing the copy under its temporary name.
      {"a half-written temporary",
       "c-request.log",
       temporary.c_str(),
       gzipped.substr(0, 10),
       {lines}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = c.log;
    const std::size_t before = platform_->Uploads().size();
    WriteFile(Archived(source), lines);
    WriteFile(Archived(c.left), c.content);
    // Shows in one run that a leftover neither blocks the compression of the log nor is taken for
    // it. Where the leftover is a complete gzip file it goes as a log of its own, hence two equal
    // uploads in that row.
    service_->PerformLogShipping(ctx_, "Prod");
    const auto uploads = platform_->Uploads();
    std::vector<std::string> sent;
    for (std::size_t i = before; i < uploads.size(); ++i) sent.push_back(Gunzip(uploads[i].stored));
    EXPECT_EQ(sent, c.sent) << ::testing::PrintToString(logger_->Messages());
    EXPECT_FALSE(fs::exists(Archived(source)));
    // Checked in each row, though just the last one puts the file there. It has to be gone without
    // being sent, as the first ten bytes of the gzip data do not unpack to the log.
    EXPECT_FALSE(fs::exists(Archived(temporary)));
    EXPECT_FALSE(logger_->Contains("Unable to create new archive file"));
    // Nothing failed, so nothing is held back for the next run.
    service_->PerformLogShipping(ctx_, "Prod");
    EXPECT_EQ(platform_->Uploads().size(), uploads.size());
  }
}

TEST_F(ShippingTest, ALogInAFolderNamedLikeALogGoesAndTheFolderStays) {
  // Both folder names hold ".log", which is the text that is replaced to name a compressed copy.
  // The log inside repeats the folder's name, so the replacement has several places to go wrong.
  for (const char* folder : {"app.logs", "x.log.d"}) {
    SCOPED_TRACE(folder);
    const fs::path log = Archived(folder) / (std::string(folder) + "-request.log");
    fs::create_directories(log.parent_path());
    WriteFile(log, "in a folder\n");
    fs::last_write_time(log, fs::file_time_type::clock::now());
    const std::size_t before = platform_->Uploads().size();
    service_->PerformLogShipping(ctx_, "Prod");
    const auto uploads = platform_->Uploads();
    ASSERT_EQ(uploads.size(), before + 1) << ::testing::PrintToString(logger_->Messages());
    EXPECT_EQ(uploads.back().file_name, std::string(folder) + "-request.log.gz");
    EXPECT_EQ(Gunzip(uploads.back().stored), "in a folder\n");
    EXPECT_TRUE(fs::is_empty(Archived(folder)));
  }
  // The folder a copy would have gone to if ".log" had been replaced in the folder's name:
  // app.logs would have become app.log.gzs.
  EXPECT_FALSE(fs::exists(Archived("app.log.gzs")));
}

// Lines written into a plain log while its copy is made are not lost, by a
// writer that reopens the log per line or one that keeps it open: the copy
// is dropped, the log stays and goes whole at a later run.
TEST_F(ShippingTest, LinesWrittenWhileALogIsCompressedGoAtALaterRun) {
  for (const bool keeps_open : {false, true}) {
    SCOPED_TRACE(keeps_open ? "kept open" : "reopened");
    const fs::path log = Archived(keeps_open ? "v-request.log" : "u-request.log");
    WriteFile(log, "1\n");
    fs::last_write_time(log, fs::file_time_type::clock::now());
    // Opened before the run and kept through it, in both rounds. The descriptor stays tied to the
    // file itself, so a line written through it after the log was removed would end up in a file
    // without a name. Only the round that keeps the log open writes through it.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int writes = 0;
    ServiceOptions o = Options();
    o.on_compressed = [&](const std::string& path) {
      // Counts the calls for this log alone, because the path is compared first. The line is added
      // at the first compression and not at the second, so the next run finds the log at rest and
      // can send it.
      if (path != log.string() || writes++ > 0) return;
      if (keeps_open) {
        ASSERT_EQ(::write(fd, "2\n", 2), 2);
      } else {
        std::ofstream(log, std::ios::app) << "2\n";
      }
    };
    // The callback is an option, so a new service is needed for it. Its version result and flag
    // status start empty, and the run has to pass both gates again.
    service_ = std::static_pointer_cast<ServiceImpl>(NewService(std::move(o)));
    const std::size_t before = platform_->Uploads().size();
    service_->PerformLogShipping(ctx_, "Prod");
    EXPECT_EQ(platform_->Uploads().size(), before);
    // The log has to hold both lines and the copy has to be gone: a copy left beside it would be
    // sent by the next run with the first line alone.
    EXPECT_EQ(ReadFile(log), "1\n2\n");
    EXPECT_FALSE(fs::exists(Archived(log.filename().string() + ".gz")));
    EXPECT_TRUE(logger_->Contains("File " + log.string() +
                                  " changed while it was compressed, keeping it for a later run"));
    service_->PerformLogShipping(ctx_, "Prod");
    const auto uploads = platform_->Uploads();
    ASSERT_EQ(uploads.size(), before + 1) << ::testing::PrintToString(logger_->Messages());
    EXPECT_EQ(Gunzip(uploads.back().stored), "1\n2\n");
    EXPECT_FALSE(fs::exists(log));
    ::close(fd);
    // The callback refers to variables of this round (the log's path, the descriptor and the
    // counter). The service that holds it is replaced before they go out of scope.
    service_ = std::static_pointer_cast<ServiceImpl>(NewService(Options()));
  }
}

// A pattern names entries of its folder only: one with a path separator or
// ".." names nothing, said once, and nothing outside the folder is read.
TEST_F(ShippingTest, APatternThatReachesOutOfItsFolderMatchesNothing) {
  // The selection is called directly below, without the run that would first fetch the flag.
  // Asking once here gives the service a known status for log shipping.
  ASSERT_TRUE(service_->IsLogShippingEnabled(ctx_));
  const fs::path victim = dir_.path() / "victim";
  fs::create_directories(victim);
  WriteFile(victim / "secret-request.log", "secret\n");
  fs::create_directories(Archived("sub"));
  WriteFile(Archived("sub/deep-request.log"), "deep\n");
  WriteFile(Archived("a-request.log"), "a\n");
  const std::string outside = "../../../victim/*";
  struct Case {
    std::string patterns;
    std::set<std::string> selected;
  };
  const Case cases[] = {
      {outside, {}},
      {"sub/*", {}},
      {"..", {}},
      {"*/../../../../victim/secret-request.log", {}},
      {outside + ",?-request.log", {Archived("a-request.log").string()}},
      {"[a]-request.*,deep-",
       {Archived("a-request.log").string(), Archived("sub/deep-request.log").string()}},
  };
  // The second round repeats each pattern, so that a warning meant to appear once has the chance
  // to appear again.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.patterns);
      // The earliest possible time as collection time lets each file count as new, so what is
      // selected depends on the patterns and not on when the files were written.
      const auto sel = service_->GetShippableFiles(ctx_, home_->ArchivedLogDir(), c.patterns,
                                                   1 << 20, kShippingKind, TimePoint::min());
      std::set<std::string> got;
      for (const auto& f : sel.files) got.insert(f.path);
      EXPECT_EQ(got, c.selected);
    }
  }
  EXPECT_EQ(logger_->Count("The file pattern \"" + outside + "\" holds a path separator or",
                           log::Level::kWarn),
            1);
  EXPECT_EQ(logger_->Count("matches nothing: a pattern names entries of its folder only"), 4);
  EXPECT_EQ(ReadFile(victim / "secret-request.log"), "secret\n");
}

// A link in a log or usage folder to a file elsewhere on the host is
// neither sent nor removed, and said once.
TEST_F(ShippingTest, ALinkInALogOrUsageFolderIsNeverFollowed) {
  const fs::path secret = dir_.path() / "secret";
  WriteFile(secret, "not for the repository manager\n");
  const fs::path usage = fs::path(home_->DataDir()).parent_path() / "depovault/usage/archived";
  fs::create_directories(usage);
  // One link in a log folder and one in a usage folder, each named like the real file beside it
  // that does go. What holds them back can thus be nothing but their being links.
  const fs::path links[] = {Archived("shadow-request.log"), usage / "shadow-usage.json"};
  for (const fs::path& link : links) fs::create_symlink(secret, link);
  WriteFile(Archived("real-request.log"), "real\n");
  WriteFile(usage / "real-usage.json", "{}\n");
  // Two runs of each kind: the links are met again in the second, and the warning for each must
  // still count one.
  for (int run = 0; run < 2; ++run) {
    service_->PerformLogShipping(ctx_, "Prod");
    service_->StartUsageShipping(ctx_, "Prod");
  }
  std::set<std::string> names;
  for (const auto& up : platform_->Uploads()) names.insert(up.file_name);
  EXPECT_EQ(names, (std::set<std::string>{"real-request.log.gz", "real-usage.json.gz"}))
      << ::testing::PrintToString(logger_->Messages());
  for (const fs::path& link : links) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(logger_->Count("Skipping " + link.string() + ": a symbolic link is never shipped",
                             log::Level::kWarn),
              1);
  }
  EXPECT_EQ(ReadFile(secret), "not for the repository manager\n");
}

// A file the repository manager refuses (400) stays and is tried at every
// run, but is reported once per name.
TEST_F(ShippingTest, ARefusedFileIsReportedOncePerName) {
  WriteFile(Archived("w-request.log.gz"), vantora::testing::Gzip("w\n"));
  WriteFile(Archived("y-request.log.gz"), vantora::testing::Gzip("y\n"));
  // Without a number of times the answer holds for each upload request of the test, not for the
  // first one alone.
  platform_->Script("POST /depovault/api/v1/system/logs/*", standin::Behaviour{.status = 400});
  for (int run = 0; run < 3; ++run) service_->PerformLogShipping(ctx_, "Prod");
  // Three runs with two files each. The files are tried anew every time, so being quiet about a
  // refusal is not the same as giving up on the file.
  EXPECT_EQ(platform_->Requests("POST /depovault/api/v1/system/logs/*").size(), 6u);
  for (const char* name : {"w-request.log.gz", "y-request.log.gz"}) {
    EXPECT_EQ(
        logger_->Count("Upload failed for file " + Archived(name).string(), log::Level::kError), 1)
        << name << ::testing::PrintToString(logger_->Messages());
    EXPECT_TRUE(fs::exists(Archived(name)));
  }
  EXPECT_EQ(logger_->Count("Upload file to Depovault API returned: 400", log::Level::kWarn), 0);
}

TEST_F(ShippingTest, ARefusalAfterRenewalCountsOneFailureAndNothingIsLost) {
  WriteFile(Archived("c-request.log"), "keep me\n");
  Age(Archived("c-request.log"), 60);
  // Covers the first attempt and the resend with the renewed token. The second refusal ends the
  // matter for this run: two requests, not a third with yet another token.
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.refuse_token = true, .times = 2});
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_TRUE(platform_->Uploads().empty());
  EXPECT_EQ(platform_->Requests("POST /depovault/api/v1/system/logs/*").size(), 2u);
  // By now the log exists as the compressed copy alone, since the plain file goes before the
  // upload. That copy is what the next run sends, and having been made here it is removed
  // afterwards.
  EXPECT_EQ(Gunzip(Archived("c-request.log.gz")), "keep me\n");
  service_->PerformLogShipping(ctx_, "Prod");
  ASSERT_EQ(platform_->Uploads().size(), 1u);
  EXPECT_EQ(Gunzip(platform_->Uploads()[0].stored), "keep me\n");
  EXPECT_FALSE(fs::exists(Archived("c-request.log.gz")));
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 1u);
}

TEST_F(ShippingTest, AnIncompatibleRepositoryManagerIsAskedEveryRunUntilUpgraded) {
  WriteFile(Archived("d-request.log"), "waiting\n");
  Age(Archived("d-request.log"), 60);
  // One patch step below the minimum, and a value that tells numbers from text: compared as text,
  // 7.21.9 would come after 7.21.10 and pass.
  platform_->SetRepositoryVersion("7.21.9");
  service_->PerformLogShipping(ctx_, "Prod");
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_TRUE(platform_->Uploads().empty());
  // One question for each run, because an unfavourable answer is not kept. If it were, an upgrade
  // would go unnoticed until the service started again.
  EXPECT_EQ(platform_->Requests("GET /depovault/api/system/version").size(), 2u);
  EXPECT_EQ(logger_->Count(
                "Log shipping is not compatible with Depovault version, skipping log shipping"),
            2);
  EXPECT_TRUE(logger_->Contains(
      "Vantora is not compatible with Depovault version 7.21.9 Please upgrade to v7.21.10 or "
      "higher. Will not attempt log shipping until then."));
  platform_->SetRepositoryVersion("7.22.0");
  service_->PerformLogShipping(ctx_, "Prod");
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 1u);
  // The third run asks and learns that the version fits; the fourth relies on that. Two questions
  // from before and one from here make three.
  EXPECT_EQ(platform_->Requests("GET /depovault/api/system/version").size(), 3u);
}

TEST_F(ShippingTest, ARepositoryManagerThatIsDownOrAnswers500EndsTheRunAfterRetries) {
  WriteFile(Archived("e-request.log"), "later\n");
  platform_->Script("GET /depovault/api/system/version", standin::Behaviour{.status = 500});
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_TRUE(platform_->Uploads().empty());
  // At least two failed attempts show that the check was repeated. The number is not fixed, since
  // the randomized waits and the limit on elapsed time both have a say in it.
  EXPECT_GE(
      logger_->Count("Failed to get Depovault version : failed to fetch base URL from Depovault "),
      2)
      << ::testing::PrintToString(logger_->Messages());
  // The give-up line names what every unsettled attempt counts as.
  EXPECT_TRUE(
      logger_->Contains("Failed to get depovault version, err: error response from depovault"))
      << ::testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(fs::exists(Archived("e-request.log")));
}

TEST_F(ShippingTest, LogShippingIsOffUntilThePlatformSaysOtherwise) {
  config_ = std::make_shared<FakeConfig>();
  SetUp();  // a service over an empty platform configuration
  // SetUp has just set enabled to true for the new configuration. This object replaces it, and one
  // without the field has to count as off.
  config_->Set("logshipping.config", R"({})");
  WriteFile(Archived("f-request.log"), "x\n");
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_TRUE(platform_->Uploads().empty());
  EXPECT_TRUE(logger_->Contains("Log shipping is disabled, skipping log shipping"));
  // The last known status serves while the platform cannot be asked.
  config_->Set("logshipping.config", R"({"enabled": true})");
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 1u);
  // The run before learnt that shipping is on. The upload below shows that a fetch that fails
  // leaves that status as it was and does not turn shipping off.
  config_->Unavailable(true);
  WriteFile(Archived("g-request.log"), "y\n");
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 2u);
}

TEST_F(ShippingTest, UsageFilesOfEveryServiceGoWithTheirTypeAndAreRemoved) {
  const fs::path data = fs::path(home_->DataDir()).parent_path();
  fs::create_directories(data / "depovault/usage/archived");
  fs::create_directories(data / "relay/usage/archived");
  // A plain file where the folders of the services lie. The run has to pass over it and still
  // reach the folders beside it.
  WriteFile(data / "plainfile", "not a folder");
  WriteFile(data / "depovault/usage/archived/depovault-usage.json", "{\"u\":1}\n");
  WriteFile(data / "relay/usage/archived/relay-usage-metrics.json", "{\"m\":2}\n");
  service_->StartUsageShipping(ctx_, "Prod");
  auto uploads = platform_->Uploads();
  ASSERT_EQ(uploads.size(), 2u) << ::testing::PrintToString(logger_->Messages());
  std::map<std::string, std::string> type_by_name;
  for (const auto& up : uploads) {
    EXPECT_TRUE(up.path.starts_with("/depovault/api/v1/system/logs/usage/Prod/" + Today() + "/"));
    // Collected by file name because the order in which the service folders are read is not
    // settled here. A missing type field makes at() throw and fails the test.
    type_by_name[up.file_name] = up.fields.at("type");
  }
  EXPECT_EQ(type_by_name,
            (std::map<std::string, std::string>{{"depovault-usage.json.gz", "usage"},
                                                {"relay-usage-metrics.json.gz", "metrics"}}));
  EXPECT_TRUE(fs::is_empty(data / "depovault/usage/archived"));
  EXPECT_TRUE(fs::is_empty(data / "relay/usage/archived"));
  EXPECT_EQ(tokens_->Requests().back().scope->GetScopesString(), "internal:usage:w");
  EXPECT_TRUE(
      ParseCollectionTime(ReadFile(fs::path(home_->DataDir()) / "consumption_lastcollection"))
          .has_value());
  service_->StartUsageShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 2u);

  // One failure keeps the file and the collection time.
  fs::remove(fs::path(home_->DataDir()) / "consumption_lastcollection");
  WriteFile(data / "depovault/usage/archived/depovault-usage-2.json", "{\"u\":3}\n");
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.status = 500, .times = 1});
  service_->StartUsageShipping(ctx_, "Prod");
  // The stored time was removed just before, so a file found here could come from nowhere but the
  // failing run. Logs differ: a log run with a failure does store a time, just before the oldest
  // log that failed.
  EXPECT_FALSE(fs::exists(fs::path(home_->DataDir()) / "consumption_lastcollection"));
  // The copy keeps the name under which it was to be sent, and the next run takes it up from here.
  EXPECT_TRUE(fs::exists(data / "depovault/usage/archived/depovault-usage-2.json.gz"));
  service_->StartUsageShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 3u);
}

TEST_F(ShippingTest, GracefulShutdownRotatesAndShipsTheLiveUsageFile) {
  const fs::path data = fs::path(home_->DataDir()).parent_path();
  fs::create_directories(data / "depovault/usage/archived");
  WriteFile(data / "depovault/usage/depovault-usage.log", "live usage\n");
  WriteFile(fs::path(home_->LogDir()) / "access-request.log", "live request\n");
  service_->GracefulShutdown(ctx_, "Prod");
  std::set<std::string> names;
  for (const auto& up : platform_->Uploads()) names.insert(up.file_name);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(logger_->Messages());
  for (const auto& n : names) {
    // Rotation puts the time between the stem and ".log", as in
    // access-request.2026-07-20T10-22-57.123.log.gz. A live file sent under its own name would not
    // match.
    EXPECT_TRUE(std::regex_match(
        n,
        std::regex(
            R"((access-request|depovault-usage)\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
        << n;
  }
  // The live file is still there and empty: its content moved to the archive and was sent, and the
  // service that writes it finds its file in place.
  EXPECT_EQ(fs::file_size(data / "depovault/usage/depovault-usage.log"), 0u);
  EXPECT_TRUE(fs::is_empty(data / "depovault/usage/archived"));
  EXPECT_TRUE(logger_->Contains("Received SIGTERM rotating and shipping usage log files"));
}

// A stop with nothing new in the live logs ships nothing and leaves no
// archive behind, stop after stop.
TEST_F(ShippingTest, GracefulShutdownWithNothingToShipLeavesNoArchive) {
  const fs::path data = fs::path(home_->DataDir()).parent_path();
  fs::create_directories(data / "depovault/usage/archived");
  WriteFile(data / "depovault/usage/depovault-usage.log", "");
  WriteFile(fs::path(home_->LogDir()) / "access-request.log", "");
  WriteFile(fs::path(home_->LogDir()) / "vantora-metrics.log", "");
  // The second stop meets whatever the first one left. An empty archive made by the first would
  // show here as an upload or as an entry in one of the folders.
  for (int stop = 0; stop < 2; ++stop) service_->GracefulShutdown(ctx_, "Prod");
  EXPECT_TRUE(platform_->Uploads().empty()) << ::testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(fs::is_empty(home_->ArchivedLogDir()));
  EXPECT_TRUE(fs::is_empty(data / "depovault/usage/archived"));
  EXPECT_TRUE(fs::exists(fs::path(home_->LogDir()) / "access-request.log"));
}

// The stored collection times move only with a run that found something:
// an idle run writes (and syncs) nothing.
TEST_F(ShippingTest, ARunThatFindsNothingWritesNoCollectionTime) {
  const fs::path data = fs::path(home_->DataDir()).parent_path();
  fs::create_directories(data / "depovault/usage/archived");
  struct Case {
    const char* kind;
    fs::path stored;
    fs::path shippable;
    std::function<void()> run;
  };
  // The same steps for both kinds of run: nothing to send and no stored time, then one file and a
  // time, then nothing again and the time untouched.
  const std::vector<Case> cases = {
      {"logs", fs::path(home_->DataDir()) / "shipping_lastcollection", Archived("a-request.log"),
       [&] { service_->PerformLogShipping(ctx_, "Prod"); }},
      {"usage", fs::path(home_->DataDir()) / "consumption_lastcollection",
       data / "depovault/usage/archived/depovault-usage.json",
       [&] { service_->StartUsageShipping(ctx_, "Prod"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.run();
    EXPECT_FALSE(fs::exists(c.stored));
    WriteFile(c.shippable, "something\n");
    c.run();
    ASSERT_TRUE(fs::exists(c.stored)) << ::testing::PrintToString(logger_->Messages());
    const std::string text = ReadFile(c.stored);
    EXPECT_TRUE(ParseCollectionTime(text).has_value()) << text;
    const auto written = fs::last_write_time(c.stored);
    // Moves the stamp of the stored file back an hour. The text alone could not show a rewrite of
    // the same time, and a rewrite straight after the first might carry a stamp too close to tell;
    // now any write brings the stamp back to the present.
    fs::last_write_time(c.stored, written - 1h);
    c.run();
    EXPECT_EQ(ReadFile(c.stored), text);
    EXPECT_EQ(fs::last_write_time(c.stored), written - 1h);
  }
  EXPECT_EQ(platform_->Uploads().size(), 2u);
}

TEST_F(ShippingTest, SelectionPassesOverFoldersBlanksAndOversizedFiles) {
  ASSERT_TRUE(service_->IsLogShippingEnabled(ctx_));
  // Its name fits the pattern "request" although it is a folder. z-request.log comes after it by
  // name and shows that the search goes on past such an entry.
  fs::create_directories(Archived("old-request-folder"));
  WriteFile(Archived("z-request.log"), "after the folder\n");
  fs::create_directories(Archived("sub"));
  WriteFile(Archived("sub/y-audit.log"), "deep\n");
  WriteFile(Archived("empty-request.log"), "");
  // Entries that cannot be read are passed over.
  fs::create_symlink(Archived("nowhere"), Archived("dangling-request.log"));
  fs::create_symlink(Archived("loop-request.log"), Archived("loop-request.log"));
  // The list has blanks around its entries and two empty ones. An empty entry taken as a pattern
  // would be found in every name, so it has to be dropped and not matched.
  const auto sel = service_->GetShippableFiles(ctx_, home_->ArchivedLogDir(), " request , ,audit ,",
                                               1 << 20, kShippingKind, TimePoint::min());
  std::set<std::string> got;
  for (const auto& f : sel.files) got.insert(f.path);
  // empty-request.log fits the pattern too but holds no bytes, and is left out along with the
  // folder and the two links. The deep file shows that folders below are searched.
  EXPECT_EQ(got, (std::set<std::string>{Archived("z-request.log").string(),
                                        Archived("sub/y-audit.log").string()}));
  EXPECT_TRUE(logger_->Contains("Found directory :" + Archived("old-request-folder").string()));
  // Links, whether they lead anywhere or not, are passed over unread.
  EXPECT_TRUE(logger_->Contains("Skipping " + Archived("dangling-request.log").string() +
                                ": a symbolic link is never shipped"));
  EXPECT_TRUE(logger_->Contains("Skipping " + Archived("loop-request.log").string() +
                                ": a symbolic link is never shipped"));
  // "after the folder" and its line break are 17 bytes. A limit of 16 refuses the file and the
  // limit of 17 tried further down takes it, so the limit itself is still allowed.
  const auto small = service_->GetShippableFiles(ctx_, home_->ArchivedLogDir(), "z-request", 16,
                                                 kShippingKind, TimePoint::min());
  EXPECT_EQ(small.files.size(), 0u);
  EXPECT_TRUE(logger_->Contains("size is larger than 16, hence ignoring to ship"));
  const auto exact = service_->GetShippableFiles(ctx_, home_->ArchivedLogDir(), "z-request", 17,
                                                 kShippingKind, TimePoint::min());
  EXPECT_EQ(exact.files.size(), 1u);
  // A list of nothing but empty entries selects nothing, where it might be mistaken for a list
  // without restriction.
  EXPECT_TRUE(service_
                  ->GetShippableFiles(ctx_, home_->ArchivedLogDir(), ",,", 1 << 20, kShippingKind,
                                      TimePoint::min())
                  .files.empty());
}

TEST_F(ShippingTest, ExcludedPathsIgnoreEmptyEntries) {
  EXPECT_TRUE(service_->IsFileExcludedFromShipping("/l/kqrelay-request.log"));
  EXPECT_TRUE(service_->IsFileExcludedFromShipping("/l/vantora-request.log"));
  EXPECT_FALSE(service_->IsFileExcludedFromShipping("/l/access-request.log"));
  struct Case {
    const char* list;
    bool excluded;
  };
  // An entry counts wherever it stands in the path. "b, access- ," is trimmed to "access-", which
  // the path holds; "x, ,y," has two empty entries, and since empty text is found in every path,
  // taking them at their word would exclude all files.
  const Case cases[] = {
      {"", false},       {",", false},           {" , ,", false},     {"x,,y", false},
      {"x, ,y,", false}, {"b, access- ,", true}, {",,request", true}, {"access-request.log", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsPathInExcludeList("/l/access-request.log", c.list), c.excluded) << c.list;
  }
}

TEST_F(ShippingTest, WithFailuresTheCollectionTimeStopsJustBeforeTheOldestFailedFile) {
  // Shipped in name order: the first two fail, the third goes.
  WriteFile(Archived("a-request.log"), "a\n");
  WriteFile(Archived("b-request.log"), "b\n");
  WriteFile(Archived("c-request.log"), "c\n");
  Age(Archived("a-request.log"), 60);
  Age(Archived("b-request.log"), 90);
  Age(Archived("c-request.log"), 120);  // older still, but shipped
  struct stat a, b;
  ASSERT_EQ(::stat(Archived("a-request.log").c_str(), &a), 0);
  ASSERT_EQ(::stat(Archived("b-request.log").c_str(), &b), 0);
  // Taken from the arrival times, not from the ages set above. By modification time b-request.log
  // is the older, but Age() also renews the change time and was called for a-request.log first, so
  // that one arrived no later.
  const TimePoint oldest_failed = std::min(ArrivalTime(a), ArrivalTime(b));
  // Used up by a-request.log and b-request.log, one answer each, which leaves c-request.log to be
  // accepted.
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.status = 500, .times = 2});
  // Computed as the run computes its own time, and read before the run starts, which makes it a
  // lower bound for the time the run can store.
  const auto run_start = FileStampNow() - 1ns;
  service_->PerformLogShipping(ctx_, "Prod");
  ASSERT_EQ(platform_->Uploads().size(), 1u) << ::testing::PrintToString(logger_->Messages());
  EXPECT_EQ(platform_->Uploads()[0].file_name, "c-request.log.gz");
  ExpectStoppedBefore(oldest_failed, run_start);

  // All shipped: the run's own time, taken before it read the folder by
  // the clock that stamps files, less a nanosecond.
  const auto before = FileStampNow() - 1ns;
  service_->PerformLogShipping(ctx_, "Prod");
  // The upper bound comes from the precise clock. The clock that stamps files lags behind it, so
  // the run's time cannot lie after this one.
  const auto after = std::chrono::system_clock::now();
  std::set<std::string> names;
  for (const auto& up : platform_->Uploads()) names.insert(up.file_name);
  EXPECT_EQ(names,
            (std::set<std::string>{"a-request.log.gz", "b-request.log.gz", "c-request.log.gz"}));
  EXPECT_EQ(platform_->Uploads().size(), 3u);
  auto t = ParseCollectionTime(CollectionText());
  ASSERT_TRUE(t.has_value()) << CollectionText();
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
}

TEST_F(ShippingTest, WhileAccessCannotMintTokensNothingIsSentAndNothingIsLost) {
  const fs::path data = fs::path(home_->DataDir()).parent_path();
  fs::create_directories(data / "depovault/usage/archived");
  WriteFile(Archived("h-request.log"), "first\n");
  Age(Archived("h-request.log"), 60);
  tokens_->Fail(true);
  service_->PerformLogShipping(ctx_, "Prod");
  // Without a token the version gate cannot ask.
  EXPECT_TRUE(
      logger_->Contains("Unable to query Depovault version for compatibility "
                        "check : Failed to query depovault "
                        "version: the Access service is down"))
      << ::testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(platform_->Requests("GET /depovault/api/system/version").empty());
  EXPECT_EQ(ReadFile(Archived("h-request.log")), "first\n");
  // The run ended at the version gate, before it looked at the folder, so there is no time to
  // store. A time written here would pass over a log that no one had tried to send.
  EXPECT_FALSE(fs::exists(fs::path(home_->DataDir()) / "shipping_lastcollection"));
  tokens_->Fail(false);
  // Needed for the second half as well: the service now knows that the version fits and asks no
  // further version token, so the next failure to mint one hits the upload itself.
  service_->PerformLogShipping(ctx_, "Prod");
  ASSERT_EQ(platform_->Uploads().size(), 1u);

  // Past the gate, the upload token is what cannot be had, for logs and
  // usage alike.
  WriteFile(Archived("i-request.log"), "second\n");
  WriteFile(data / "depovault/usage/archived/depovault-usage.json", "{\"u\":1}\n");
  struct stat st;
  ASSERT_EQ(::stat(Archived("i-request.log").c_str(), &st), 0);
  const TimePoint i_written = ArrivalTime(st);
  tokens_->Fail(true);
  const auto run_start = FileStampNow() - 1ns;
  service_->PerformLogShipping(ctx_, "Prod");
  service_->StartUsageShipping(ctx_, "Prod");
  EXPECT_EQ(logger_->Count("Failed to get token for shipping. Error: the Access service is down",
                           log::Level::kWarn),
            2);
  EXPECT_EQ(platform_->Requests("POST /depovault/api/v1/system/logs/*").size(), 1u);
  // Still the plain log, not a compressed copy: the token is asked for before the files are
  // touched, and without one they are left alone.
  EXPECT_EQ(ReadFile(Archived("i-request.log")), "second\n");
  EXPECT_EQ(ReadFile(data / "depovault/usage/archived/depovault-usage.json"), "{\"u\":1}\n");
  ExpectStoppedBefore(i_written, run_start);
  EXPECT_FALSE(fs::exists(fs::path(home_->DataDir()) / "consumption_lastcollection"));
  tokens_->Fail(false);
  service_->PerformLogShipping(ctx_, "Prod");
  service_->StartUsageShipping(ctx_, "Prod");
  std::set<std::string> names;
  for (const auto& up : platform_->Uploads()) names.insert(up.file_name);
  EXPECT_EQ(names, (std::set<std::string>{"h-request.log.gz", "i-request.log.gz",
                                          "depovault-usage.json.gz"}));
}

TEST_F(ShippingTest, A403WhoseNewTokenCannotBeHadKeepsTheRestForALaterRun) {
  WriteFile(Archived("s-request.log"), "s\n");
  WriteFile(Archived("t-request.log"), "t\n");
  Age(Archived("s-request.log"), 60);
  Age(Archived("t-request.log"), 30);
  struct stat st;
  ASSERT_EQ(::stat(Archived("s-request.log").c_str(), &st), 0);
  const TimePoint s_written = ArrivalTime(st);
  // The upload token is had; the one asked for after the refusal is not.
  tokens_->OnNextToken("internal:logshipping:w", [&] { tokens_->Fail(true); });
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.refuse_token = true, .times = 1});
  service_->PerformLogShipping(ctx_, "Prod");
  const std::string copy = Archived("s-request.log.gz").string();
  EXPECT_TRUE(logger_->Contains("Token regeneration failed for file: " + copy +
                                ". Error: the Access service is down"))
      << ::testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(platform_->Uploads().empty());
  EXPECT_EQ(Gunzip(copy), "s\n");
  // Not even compressed: once no new token can be had, the run stops and leaves the files it has
  // not reached as they are.
  EXPECT_EQ(ReadFile(Archived("t-request.log")), "t\n");
  EXPECT_EQ(CollectionText(), FormatCollectionTime(s_written - 1ns));

  tokens_->Fail(false);
  service_->PerformLogShipping(ctx_, "Prod");
  std::map<std::string, std::string> sent;
  // Keyed by name with the unpacked content, which checks that each log arrives whole; the count
  // of uploads at the end rules out a second copy.
  for (const auto& up : platform_->Uploads()) sent[up.file_name] = Gunzip(up.stored);
  EXPECT_EQ(sent, (std::map<std::string, std::string>{{"s-request.log.gz", "s\n"},
                                                      {"t-request.log.gz", "t\n"}}));
  // The copy made here goes once shipped, as it would have at once.
  EXPECT_FALSE(fs::exists(copy));
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 2u);
}

TEST_F(ShippingTest, GarbageForAVersionSendsNothingAndKeepsTheFiles) {
  WriteFile(Archived("j-request.log"), "j\n");
  struct Case {
    const char* body;
    std::string log;
  };
  // The first body is not JSON and fails while it is read; the second is, but its version is no
  // version, so it is read and then judged incompatible. Each ends at a different message and both
  // end without an upload.
  const Case cases[] = {
      {"<html>bad gateway</html>",
       "Unable to query Depovault version for compatibility check : invalid "
       "character in the "
       "version answer: not a JSON object"},
      {R"({"version":"banana"})",
       "Vantora is not compatible with Depovault "
       "version banana Please upgrade to v7.21.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The answer set in the round before has no limit on its uses and would otherwise still be in
    // force for this one.
    platform_->ClearScripts();
    platform_->Script("GET /depovault/api/system/version",
                      standin::Behaviour{.status = 200, .body = c.body});
    service_->PerformLogShipping(ctx_, "Prod");
    EXPECT_TRUE(logger_->Contains(c.log)) << ::testing::PrintToString(logger_->Messages());
    EXPECT_TRUE(platform_->Requests("POST /depovault/api/v1/system/logs/*").empty());
    EXPECT_EQ(ReadFile(Archived("j-request.log")), "j\n");
  }
  platform_->ClearScripts();
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 1u);
}

TEST_F(ShippingTest, AFileThatVanishesOrGrowsDuringARunFailsAloneAndNothingIsLost) {
  WriteFile(Archived("k-request.log"), "k\n");
  WriteFile(Archived("l-request.log"), "l1\n");
  WriteFile(Archived("m-request.log.gz"), vantora::testing::Gzip("m1\n"));
  Age(Archived("k-request.log"), 90);
  Age(Archived("l-request.log"), 60);
  Age(Archived("m-request.log.gz"), 30);
  // Between the selection and the uploads.
  tokens_->OnNextToken("internal:logshipping:w", [&] {
    fs::remove(Archived("k-request.log"));
    std::ofstream(Archived("l-request.log"), std::ios::app) << "l2\n";
    // Appends a second gzip member. Members that follow one another unpack to their joined text,
    // so the grown file is still valid and gives both lines.
    std::ofstream(Archived("m-request.log.gz"), std::ios::app | std::ios::binary)
        << vantora::testing::Gzip("m2\n");
  });
  service_->PerformLogShipping(ctx_, "Prod");
  const std::string k = Archived("k-request.log").string();
  // k-request.log was selected and is gone when its turn comes. That counts as a failure of this
  // one file, and the two after it are sent as usual.
  EXPECT_TRUE(logger_->Contains("Unable to ship file: " + k + " err: open " + k +
                                ": No such file or directory"))
      << ::testing::PrintToString(logger_->Messages());
  std::map<std::string, std::string> sent;
  for (const auto& up : platform_->Uploads()) sent[up.file_name] = Gunzip(up.stored);
  EXPECT_EQ(sent, (std::map<std::string, std::string>{{"l-request.log.gz", "l1\nl2\n"},
                                                      {"m-request.log.gz", "m1\nm2\n"}}));
  // What grew went whole, and goes no more.
  service_->PerformLogShipping(ctx_, "Prod");
  // The missing file kept the stored time back, so m-request.log.gz is selected again here. It
  // must be recognised by its state when it was sent: the size noted at selection no longer fits
  // the grown file.
  service_->PerformLogShipping(ctx_, "Prod");
  EXPECT_EQ(platform_->Uploads().size(), 2u) << ::testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(fs::exists(Archived("m-request.log.gz")));
}

TEST_F(ShippingTest, AFlagFetchEndsByItsDeadlineAndTheLastKnownStatusServes) {
  // The program's bound: ten seconds.
  const auto start = Context::Clock::now();
  ASSERT_TRUE(service_->IsLogShippingEnabled(ctx_));
  const auto deadlines = config_->Deadlines();
  ASSERT_EQ(deadlines.size(), 1u);
  ASSERT_TRUE(deadlines[0].has_value());
  // The deadline is set somewhere between the two readings of the clock, so it has to lie between
  // each of them plus ten seconds. That fixes the bound without depending on how fast the test
  // runs.
  EXPECT_GE(*deadlines[0], start + 10s);
  EXPECT_LE(*deadlines[0], Context::Clock::now() + 10s);

  ServiceOptions o = Options();
  // Short enough that the hanging fetch ends at once, and far below the thirty seconds after which
  // the fake gives up by itself with another error.
  o.flag_fetch_timeout = 50ms;
  service_ = std::static_pointer_cast<ServiceImpl>(NewService(std::move(o)));
  // The new service has no flag status yet. It has to learn that shipping is on before the
  // platform stops answering, or there would be no last known status to fall back on.
  ASSERT_TRUE(service_->IsLogShippingEnabled(ctx_));
  // A platform that never answers does not hold the run.
  config_->Hang(true);
  WriteFile(Archived("p-request.log"), "p\n");
  service_->PerformLogShipping(ctx_, "Prod");
  config_->Hang(false);
  EXPECT_TRUE(logger_->Contains("getting config failed with error: context deadline exceeded"))
      << ::testing::PrintToString(logger_->Messages());
  EXPECT_EQ(platform_->Uploads().size(), 1u);
}

TEST_F(ShippingTest, ACollectionTimeThatCannotBeWrittenIsLoggedAndTheRunsGoOn) {
  const fs::path data = fs::path(home_->DataDir()).parent_path();
  fs::create_directories(data / "depovault/usage/archived");
  // Folders where the files belong: neither can be written.
  const std::string log_file = (fs::path(home_->DataDir()) / "shipping_lastcollection").string();
  const std::string usage_file =
      (fs::path(home_->DataDir()) / "consumption_lastcollection").string();
  // A folder under the file's name makes the replacement fail whichever user runs the test. Taking
  // away write permission would not stop a run as root.
  fs::create_directories(log_file);
  fs::create_directories(usage_file);
  WriteFile(Archived("q-request.log"), "q\n");
  WriteFile(data / "depovault/usage/archived/depovault-usage.json", "{\"u\":1}\n");
  service_->PerformLogShipping(ctx_, "Prod");
  service_->StartUsageShipping(ctx_, "Prod");
  EXPECT_EQ(logger_->Count("Unable to update collection time path : " + log_file +
                               " error : failed performing atomic write to file: '" + log_file,
                           log::Level::kWarn),
            1)
      << ::testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(logger_->Contains("Unable to write file : " + usage_file +
                                " error : failed performing atomic write to file: '" + usage_file));
  EXPECT_EQ(logger_->Count(log_file + ": Is a directory"), 1);
  EXPECT_EQ(platform_->Uploads().size(), 2u);
  WriteFile(Archived("r-request.log"), "r\n");
  service_->PerformLogShipping(ctx_, "Prod");
  // The log and the usage file made two uploads, and this run adds one. q-request.log is not sent
  // again although no time was stored, because it was removed after its upload.
  EXPECT_EQ(platform_->Uploads().size(), 3u);
  EXPECT_EQ(platform_->Uploads().back().file_name, "r-request.log.gz");
}

// The same fixture with both multi-tenant switches on. A test picks the tenant through the context
// it hands to the run, and that tenant's archived logs lie in a folder of its own name below the
// archive.
class MultiTenantShippingTest : public ShippingTest {
 protected:
  std::string ExtraConfig() override {
    return "shared:\n  node:\n    id: node-1\n  multiTenant:\n    enabled: "
           "true\n"
           "vantora:\n  multiTenantEnabled: true\n";
  }
};

TEST_F(MultiTenantShippingTest, AFailedUploadIsNeitherMovedNorTaggedUntilItGoes) {
  const Context t1 = multitenant::ContextWithTenantId(ctx_, multitenant::ID("t1"));
  const fs::path own = Archived("t1") / "n-request.log.gz";
  fs::create_directories(Archived("t1"));
  WriteFile(own, vantora::testing::Gzip("n\n"));
  platform_->Script("POST /depovault/api/v1/system/logs/*",
                    standin::Behaviour{.status = 500, .times = 1});
  service_->PerformLogShipping(t1, "Prod");
  ASSERT_EQ(platform_->Requests("POST /depovault/api/v1/system/logs/*").size(), 1u)
      << ::testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(platform_->Uploads().empty());
  // After a failure the log has to be where it was, absent from the shared folder and without the
  // shipped tag. Any of the three done early would make an unsent log look like a sent one.
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(Archived("n-request.log.gz")));
  EXPECT_FALSE(filemanagement::GetTag(own.string(), filemanagement::kShippedTag).has_value());

  service_->PerformLogShipping(t1, "Prod");
  auto uploads = platform_->Uploads();
  ASSERT_EQ(uploads.size(), 1u) << ::testing::PrintToString(logger_->Messages());
  EXPECT_EQ(uploads[0].tenant_id, "t1");
  // Here a log that arrives as gzip does not stay in place as it does with a single tenant: once
  // sent, it moves from the tenant's folder to the shared one and is tagged there.
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(
      filemanagement::GetTag(Archived("n-request.log.gz").string(), filemanagement::kShippedTag)
          .value_or("<none>"),
      "true");
}

// Two tenants' split files of one name (one split, one millisecond) meet in
// the shared folder once shipped: neither replaces the other, the second
// takes the next free name, and both are marked as shipped.
TEST_F(MultiTenantShippingTest, SameNamedFilesOfTwoTenantsAreBothKeptOnceShipped) {
  // One name for both tenants. The second to be moved finds it taken in the shared folder and gets
  // "-1" before ".log.gz".
  const std::string name = "router-request-2026-07-20T10-22-57.123.log.gz";
  for (const char* t : {"t1", "t2"}) {
    fs::create_directories(Archived(t));
    WriteFile(Archived(t) / name, vantora::testing::Gzip(Format("%s line\n", t)));
  }
  for (const char* t : {"t1", "t2"}) {
    service_->PerformLogShipping(multitenant::ContextWithTenantId(ctx_, multitenant::ID(t)),
                                 "Prod");
    EXPECT_FALSE(fs::exists(Archived(t) / name)) << t;
  }
  ASSERT_EQ(platform_->Uploads().size(), 2u) << ::testing::PrintToString(logger_->Messages());
  std::set<std::string> kept;
  for (const std::string& n :
       {name, std::string("router-request-2026-07-20T10-22-57.123-1.log.gz")}) {
    ASSERT_TRUE(fs::exists(Archived(n))) << n;
    // Collected as a set, so the test asks that both contents survive but not which tenant got the
    // plain name.
    kept.insert(Gunzip(Archived(n)));
    EXPECT_EQ(filemanagement::GetTag(Archived(n).string(), filemanagement::kShippedTag)
                  .value_or("<none>"),
              "true")
        << n;
  }
  EXPECT_EQ(kept, (std::set<std::string>{"t1 line\n", "t2 line\n"}));
}

TEST(CollectionTimeTest, RoundTripsAndRefusesTrailingText) {
  // Half a second is written as ".5", without trailing zeros; the whole second further down has no
  // fraction and so no dot.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1784542977)) + 500ms;
  const std::string text = FormatCollectionTime(t);
  EXPECT_EQ(ParseCollectionTime(text).value(), t);
  EXPECT_EQ(FormatCollectionTime(std::chrono::system_clock::time_point(std::chrono::seconds(1)))
                .find('.'),
            std::string::npos);
  EXPECT_TRUE(ParseCollectionTime("2026-07-20T10:22:57.5Z").has_value());
  // Both texts name one instant: 12:22:57.500 at two hours ahead is 10:22:57.5 in UTC. The offset
  // has to be applied, and ".5" and ".500" have to count as equal.
  EXPECT_EQ(*ParseCollectionTime("2026-07-20T10:22:57.5Z"),
            *ParseCollectionTime("2026-07-20T12:22:57.500+02:00"));
  // A line break after a valid time, no text, a date without a time, and a thirteenth month: each
  // has to give an error and not a time that is nearly right.
  for (const char* bad : {"2026-07-20T10:22:57.5Z\n", "", "2026-07-20", "2026-13-20T10:22:57Z"}) {
    EXPECT_FALSE(ParseCollectionTime(bad).has_value()) << bad;
  }
}

// A disk too full for the new time: the write fails, the time written
// before is still there to be read (so the archive is not shipped again
// after a restart), and no temporary file is left beside it.
TEST(CollectionTimeTest, AFailedWriteLeavesTheLastTimeReadable) {
  TempDir dir;
  const std::string file = (dir.path() / "shipping_lastcollection").string();
  const auto then = std::chrono::system_clock::now() - 1h;
  ASSERT_TRUE(WriteCollectionFile(file, FormatCollectionTime(then)));
  {
    // Eight bytes are less than the text of a time needs, so the write fails part of the way
    // through. The inner block ends the limit before the later write, which has to succeed.
    vantora::testing::FileSizeLimit limit(8);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(WriteCollectionFile(file, FormatCollectionTime(std::chrono::system_clock::now())));
  }
  // The old time can still be read because the new text did not go into the file itself. The
  // fallback to the earliest time turns an unreadable file into a plain mismatch.
  EXPECT_EQ(ParseCollectionTime(ReadFile(file)).value_or(TimePoint::min()), then);
  // One entry in the folder: the file itself, with no leftover of the failed attempt beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // With room again the new time replaces it, with the mode a created file
  // would have.
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(WriteCollectionFile(file, FormatCollectionTime(now)));
  EXPECT_EQ(ParseCollectionTime(ReadFile(file)).value_or(TimePoint::min()), now);
  // The mask can be read only by setting it, so it is set to zero and put back in the next
  // statement.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file is created with 0777 before the mask applies; with a mask of 022 that gives 0755.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0777 & ~mask));
}

TEST(VersionGateTest, SemanticVersionsFromTheMinimumOn) {
  // "7.22" and "8" count as 7.22.0 and 8.0.0. The snapshot passes although 7.0.0 lies below the
  // minimum, and build text after "+" has no part in the order.
  for (const char* ok : {"7.21.10", "v7.21.10", "7.22", "8", "7.0.0-SNAPSHOT", "7.21.10+build"}) {
    EXPECT_TRUE(ValidateDepovaultCompatibility(ok)) << ok;
  }
  // A release candidate comes before its release, so 7.21.10-rc1 is still too old. "07.21.10" is
  // refused for its leading zero, and the rest are not versions at all.
  for (const char* bad : {"7.21.9", "7.21.10-rc1", "", "7.x", "07.21.10", "%!s(<nil>)"}) {
    EXPECT_FALSE(ValidateDepovaultCompatibility(bad)) << bad;
  }
}

TEST(UploadNamesTest, NodeIdCompressionNamesAndEscaping) {
  EXPECT_EQ(GetNodeId("").error().Message(), "nodeId received is empty");
  EXPECT_EQ(GetNodeId("node-1").value().size(), 12u);
  // Only the file name changes; folders never do.
  const std::pair<const char*, const char*> copies[] = {
      {"/a.log/b.log", "/a.log/b.log.gz"},
      {"/app.logs/x-request.log", "/app.logs/x-request.log.gz"},
      {"/x.log.d/a.log.b.log", "/x.log.d/a.log.b.log.gz"},
      {"/x.log.d/a.log.1", "/x.log.d/a.log.gz.1"},
      {"/x.log.d/plain.txt", "/x.log.d/plain.txt"},
      {"b.log", "b.log.gz"},
  };
  for (const auto& [path, copy] : copies) EXPECT_EQ(CompressedPath(path), copy) << path;
  // The slash becomes %2F, so a name stays one segment of the upload path, and the percent sign
  // becomes %25, so it cannot be read as the start of another escape.
  EXPECT_EQ(strutil::PercentEncode("a b/c%d.log", strutil::kPercentUnreserved),
            "a%20b%2Fc%25d.log");
}

}  // namespace
}  // namespace vantora::app::shipping
