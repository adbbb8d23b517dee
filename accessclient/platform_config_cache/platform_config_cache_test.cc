/*
 * Runs the config cache, its text helpers and the feature flag cache against an in-memory store, a
 * hand-moved clock and a recording logger. The store counts its loads, which is how a test tells a
 * cache hit from a miss; log lines show which path a read took. Each call of Cache() builds a new
 * cache over the fixture's one store, clock and logger, so load and log counts run on across
 * caches within a test. Only the last test uses threads: it has readers race a writer on one key.
 */
#include "accessclient/platform_config_cache/platform_config_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "accessclient/platform_config_cache/testing/test_records.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/recording_logger.h"

namespace vantora::accessclient::platform_config_cache {
namespace {

using testing::Counter;
using testing::Switch;
using testing::SwitchFactory;

// A store in memory: key to (text, revision); a key it does not hold
// answers an error.
class FakeStore {
 public:
  // Put replaces the text and revision together under the lock, which is how a test changes the
  // stored value behind a cache that already holds the old one.
  void Put(const std::string& key, std::string text, std::int64_t revision) {
    MutexLock lock(mu_);
    values_[key] = {std::move(text), revision};
  }
  int Loads() const { return loads_.load(); }
  // The loader captures this, so the store has to outlive every cache built on it.
  LoadConfig Loader() {
    return [this](const Context&, const std::string& key) -> Result<LoadedConfig> {
      // Counted before the lookup, so a load that ends in an error counts as well.
      ++loads_;
      MutexLock lock(mu_);
      auto it = values_.find(key);
      if (it == values_.end()) return std::unexpected(Error("store unreachable"));
      return it->second;
    };
  }

 private:
  Mutex mu_;
  std::map<std::string, LoadedConfig> values_ GUARDED_BY(mu_);
  // Atomic because Loads() reads it without taking mu_.
  std::atomic<int> loads_{0};
};

class ConfigCacheTest : public ::testing::Test {
 protected:
  // The clock moves only through Advance, so in a test that never calls it the 30 s lifetime
  // cannot run out, however slow the test is.
  PlatformConfigCachePtr Cache(std::chrono::nanoseconds ttl = std::chrono::seconds(30)) {
    return NewConfigLoadingCache(logger_, store_.Loader(), ttl, clock_);
  }

  FakeStore store_;
  std::shared_ptr<vantora::testing::RecordingLogger> logger_ =
      std::make_shared<vantora::testing::RecordingLogger>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::hours(1000)));
  const Context ctx_ = Context::Background();
};

TEST_F(ConfigCacheTest, LoadsDecodesAndServesFromCache) {
  // The stored object has a member that Switch does not know; decoding must pass over it.
  store_.Put("logshipping.config", R"({"enabled":true,"unknown":[1,2]})", 3);
  auto cache = Cache();
  auto first = cache->GetConfig(ctx_, "logshipping.config", SwitchFactory());
  ASSERT_TRUE(first) << first.error().Message();
  // The cast succeeds only if the record came from the factory given to this read.
  auto* record = dynamic_cast<const Switch*>(first->configuration.get());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->enabled);
  EXPECT_EQ(first->revision, 3);

  auto second = cache->GetConfig(ctx_, "logshipping.config", SwitchFactory());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->configuration, first->configuration) << "the cached record itself";
  EXPECT_EQ(store_.Loads(), 1);
  // One line for two reads: the first missed. The text is the entry's own format, type name and
  // revision, without the enabled value.
  EXPECT_EQ(logger_->Count("debug|Config found in cache: {*testrecords.Switch,3}"), 1);
}

// An empty stored text is an answer, not a miss: the second read must not load again, and the
// revision 7 has to survive although there is no record to go with it.
TEST_F(ConfigCacheTest, EmptyValueIsCachedWithoutRecord) {
  store_.Put("usageshipping.config", "", 7);
  auto cache = Cache();
  for (int i = 0; i < 2; ++i) {
    auto data = cache->GetConfig(ctx_, "usageshipping.config", SwitchFactory());
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(data->configuration, nullptr);
    EXPECT_EQ(data->revision, 7);
  }
  EXPECT_EQ(store_.Loads(), 1);
  EXPECT_TRUE(logger_->Contains("Config found in cache: {<nil>,7}"));
}

// The key is cached, yet the read fails and the store sees no load, so the factory is checked
// before the cache is consulted.
TEST_F(ConfigCacheTest, NoFactoryFailsEvenWhenCached) {
  auto cache = Cache();
  cache->StoreConfig(ctx_, "k", std::make_shared<Switch>(), 1);
  auto data = cache->GetConfig(ctx_, "k", nullptr);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Message(), "no factory for key : k");
  EXPECT_EQ(store_.Loads(), 0);
}

TEST_F(ConfigCacheTest, FailedLoadsAndDecodesLeaveNothingCached) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: the store fails
    std::string error_part;
  };
  // In the last case the text is 35 characters long, so column 36 is the position just after its
  // end, where the closing quote was expected.
  const Case cases[] = {
      {"store down", std::nullopt, "store unreachable"},
      {"malformed JSON", R"({"enabled":tru)", "parse error"},
      {"member of the wrong kind", R"({"enabled":"yes"})",
       "json: cannot unmarshal string into field enabled of type bool"},
      {"not an object", "[true]", "cannot unmarshal array"},
      // The error names the place, not the text there, which may be secret.
      {"cut off in a string", R"({"enabled":true,"password":"hunter2)",
       "parse error at line 1, column 36: syntax error while parsing value - invalid string: "
       "missing closing quote"},
  };
  for (const Case& c : cases) {
    // The logger is shared by all the cases, but their messages differ, so the count of 2 below
    // belongs to this case alone.
    SCOPED_TRACE(c.name);
    // A store for each case lets the load count start at 0 and equal the number of reads.
    FakeStore store;
    if (c.stored) store.Put("k", *c.stored, 1);
    auto cache = NewConfigLoadingCache(logger_, store.Loader(), std::chrono::seconds(30), clock_);
    std::string message;
    // The second read shows that the failure was not remembered: it must reach the store again,
    // giving 1 and then 2 loads.
    for (int i = 1; i <= 2; ++i) {
      auto data = cache->GetConfig(ctx_, "k", SwitchFactory());
      ASSERT_FALSE(data);
      message = data.error().Message();
      EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
      EXPECT_EQ(store.Loads(), i) << "a failure is not cached";
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    }
    // Values that do not decode are reported where they are read.
    EXPECT_EQ(logger_->Count("warn|Config for key k could not be decoded: " + message),
              c.stored ? 2 : 0);
  }
}

TEST_F(ConfigCacheTest, AValueThatDoesNotDecodeLeavesTheLastGoodOneInForce) {
  store_.Put("k", R"({"enabled":true})", 1);
  auto cache = Cache();
  auto good = cache->GetConfig(ctx_, "k", SwitchFactory());
  ASSERT_TRUE(good);

  // Revision 2 cannot be decoded. From here on the store holds only this broken text, so whatever
  // is answered must come from the cache's memory of revision 1.
  store_.Put("k", R"({"enabled":tru)", 2);
  // Both ways of dropping an entry must leave the last good value available as a fallback; the
  // second pass starts from a value that was itself kept by the first.
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "clean" : "invalidate");
    if (clean) {
      cache->Clean();
    } else {
      cache->Invalidate(ctx_, "k");
    }
    // The first read of the pass loads, fails to decode and falls back; the second finds the
    // fallback cached. That makes exactly one more load.
    const int loads = store_.Loads();
    for (int i = 0; i < 2; ++i) {
      auto kept = cache->GetConfig(ctx_, "k", SwitchFactory());
      ASSERT_TRUE(kept) << kept.error().Message();
      EXPECT_EQ(kept->configuration, good->configuration);
      EXPECT_EQ(kept->revision, 1);
    }
    EXPECT_EQ(store_.Loads(), loads + 1) << "the value kept is cached";
  }
  // One warning for each pass, since the cached fallback is served without decoding again. Column
  // 15 is the ")" that follows "tru".
  EXPECT_EQ(logger_->Count("warn|Config for key k could not be decoded, keeping the last good "
                           "value {*testrecords.Switch,1}: [json.exception.parse_error.101] parse "
                           "error at line 1, column 15: syntax error while parsing value - invalid "
                           "literal"),
            2);

  // A record of another type does not stand in for the factory's.
  cache->Invalidate(ctx_, "k");
  // The fallback is a Switch and this factory makes a Counter, so the decode error is returned
  // instead of a record the caller could not use.
  EXPECT_FALSE(cache->GetConfig(ctx_, "k", testing::CounterFactory()));

  // A good value replaces it, and so does a value written here.
  store_.Put("k", R"({"enabled":false})", 3);
  cache->Invalidate(ctx_, "k");
  auto fixed = cache->GetConfig(ctx_, "k", SwitchFactory());
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(dynamic_cast<const Switch&>(*fixed->configuration).enabled);
  // A stored record must become the fallback too, not just the current entry. After the Invalidate
  // the store answers "[", and the read has to return this very object at revision 4, not the
  // decoded revision 3.
  auto written = std::make_shared<Switch>();
  written->enabled = true;
  cache->StoreConfig(ctx_, "k", written, 4);
  store_.Put("k", "[", 4);
  cache->Invalidate(ctx_, "k");
  auto kept = cache->GetConfig(ctx_, "k", SwitchFactory());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->configuration, written);
  EXPECT_EQ(kept->revision, 4);
}

TEST_F(ConfigCacheTest, EntriesExpireOneLifetimeAfterStoring) {
  store_.Put("k", R"({"enabled":false})", 1);
  auto cache = Cache(std::chrono::seconds(30));
  ASSERT_TRUE(cache->GetConfig(ctx_, "k", SwitchFactory()));
  // At 29 s the entry still serves. That hit does not extend its life: one second later, at
  // exactly 30 s, it has expired.
  clock_->Advance(std::chrono::seconds(29));
  ASSERT_TRUE(cache->GetConfig(ctx_, "k", SwitchFactory()));
  EXPECT_EQ(store_.Loads(), 1);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(cache->GetConfig(ctx_, "k", SwitchFactory()));
  EXPECT_EQ(store_.Loads(), 2);

  // A lifetime of zero or less is 300 s.
  auto defaulted = Cache(std::chrono::nanoseconds::zero());
  // The new cache starts empty, so this read is the third load. Its entry lasts through 299 s and
  // is gone at 300.
  ASSERT_TRUE(defaulted->GetConfig(ctx_, "k", SwitchFactory()));
  clock_->Advance(std::chrono::seconds(299));
  ASSERT_TRUE(defaulted->GetConfig(ctx_, "k", SwitchFactory()));
  EXPECT_EQ(store_.Loads(), 3);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(defaulted->GetConfig(ctx_, "k", SwitchFactory()));
  EXPECT_EQ(store_.Loads(), 4);
}

TEST_F(ConfigCacheTest, StoreInvalidateAndClean) {
  store_.Put("a", R"({"count":1})", 1);
  store_.Put("b", R"({"count":2})", 1);
  auto cache = Cache();
  auto stored = std::make_shared<Counter>();
  stored->count = 9;
  // The store holds count 1 under this key, so reading 9 at revision 5 without a load proves that
  // the written record is served.
  cache->StoreConfig(ctx_, "a", stored, 5);
  auto a = cache->GetConfig(ctx_, "a", testing::CounterFactory());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->revision, 5);
  EXPECT_EQ(dynamic_cast<const Counter&>(*a->configuration).count, 9);
  EXPECT_EQ(store_.Loads(), 0);

  cache->Invalidate(ctx_, "a");
  a = cache->GetConfig(ctx_, "a", testing::CounterFactory());
  ASSERT_TRUE(a);
  EXPECT_EQ(dynamic_cast<const Counter&>(*a->configuration).count, 1);
  ASSERT_TRUE(cache->GetConfig(ctx_, "b", testing::CounterFactory()));
  // One load for "a", which was invalidated, and one for "b", which had never been read.
  EXPECT_EQ(store_.Loads(), 2);

  cache->Clean();
  ASSERT_TRUE(cache->GetConfig(ctx_, "a", testing::CounterFactory()));
  ASSERT_TRUE(cache->GetConfig(ctx_, "b", testing::CounterFactory()));
  EXPECT_EQ(store_.Loads(), 4);
  // "a" was also loaded twice, so a count of 1 means that the line comes from StoreConfig and not
  // from loads. In the same way Clean does not log a removal for the key.
  EXPECT_EQ(logger_->Count("debug|Config added to cache: a"), 1);
  EXPECT_EQ(logger_->Count("debug|Config removed from cache: a"), 1);
}

TEST_F(ConfigCacheTest, ALoadOvertakenByAChangeIsNotKept) {
  store_.Put("k", R"({"enabled":false})", 1);
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "clean" : "invalidate");
    // Declared before it is built because the loader below captures it by reference and calls back
    // into it.
    PlatformConfigCachePtr cache;
    // The change arrives while the read that misses is at the store.
    bool changed = false;
    cache = NewConfigLoadingCache(
        logger_,
        [&, inner = store_.Loader()](const Context& ctx, const std::string& key) {
          // The value is fetched first and the change made afterwards, so what is returned is
          // already out of date by the time the cache gets it.
          auto loaded = inner(ctx, key);
          if (!changed) {
            changed = true;
            if (clean) {
              cache->Clean();
            } else {
              cache->Invalidate(ctx, key);
            }
          }
          return loaded;
        },
        std::chrono::seconds(30), clock_);
    // store_ is shared by both passes, so loads are counted from here.
    const int loads = store_.Loads();
    ASSERT_TRUE(cache->GetConfig(ctx_, "k", SwitchFactory()));
    ASSERT_TRUE(cache->GetConfig(ctx_, "k", SwitchFactory()));
    // The overtaken read still gets its answer, but the next one loads again. That second load is
    // undisturbed and is kept, so the third read adds nothing.
    EXPECT_EQ(store_.Loads(), loads + 2) << "the first answer was not kept";
    ASSERT_TRUE(cache->GetConfig(ctx_, "k", SwitchFactory()));
    EXPECT_EQ(store_.Loads(), loads + 2);
  }
}

TEST(ConfigTextTest, EncodesRecordsAndNone) {
  Switch on;
  on.enabled = true;
  EXPECT_EQ(EncodeConfigText(&on).value(), R"({"enabled":true})");
  EXPECT_EQ(EncodeConfigText(nullptr).value(), "null");
  Switch decoded;
  ASSERT_TRUE(DecodeConfigText("null", decoded));
  EXPECT_FALSE(decoded.enabled);
}

TEST(FeatureFlagCacheTest, CachesTheFirstValueForSixtySeconds) {
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto clock =
      std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::hours(5)));
  int loads = 0;
  bool fail = true;
  // The loader hands back the default it was given, so the value read shows which call did the
  // loading.
  auto cache = NewFeatureFlagCache(
      logger,
      [&](const Context&, const std::string&,
          const FeatureFlagValue& def) -> Result<FeatureFlagValue> {
        ++loads;
        if (fail) return std::unexpected(Error("down"));
        return def;
      },
      clock);
  const Context ctx = Context::Background();
  EXPECT_FALSE(cache->GetFeatureFlag(ctx, "f", FeatureFlagValue(true)));
  fail = false;
  auto v = cache->GetFeatureFlag(ctx, "f", FeatureFlagValue(true));
  ASSERT_TRUE(v);
  EXPECT_EQ(loads, 2) << "a failed load is not cached";
  // Another default and kind within the minute: the value cached first.
  v = cache->GetFeatureFlag(ctx, "f", FeatureFlagValue(std::string("x")));
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<bool>(*v), true);
  EXPECT_EQ(loads, 2);
  // An entry is already expired at exactly 60 s, so the text default is now loaded in its place.
  clock->Advance(std::chrono::seconds(60));
  v = cache->GetFeatureFlag(ctx, "f", FeatureFlagValue(std::string("x")));
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::string>(*v), "x");
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(logger->Count("trace|Feature flag found in cache: true"), 1);
  // Three misses: the failed load, the first good one and the one after expiry.
  EXPECT_EQ(logger->Count("debug|Feature flag was not found in cache for key: f"), 3);
}

// Readers on several threads while a writer replaces the record: each
// read gets a whole record with its own revision, never an older one than
// that thread saw before, and a record kept past its replacement stays
// valid (the sanitizers' part); after the writes the newest is read.
TEST_F(ConfigCacheTest, ReadersGetWholeRecordsWhileAWriterReplacesThem) {
  auto cache = Cache();
  // Count and revision are written equal, so a reader that got a record with another write's
  // revision would see them differ.
  const auto counter = [](std::int64_t n) {
    auto c = std::make_shared<Counter>();
    c->count = n;
    return c;
  };
  // Stored before any reader starts: the fake store has no "k", so a miss would fail and be
  // counted as wrong.
  cache->StoreConfig(ctx_, "k", counter(1), 1);
  constexpr int kReaders = 4;
  constexpr std::int64_t kWrites = 500;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> reading{0};
  TaskGroup tasks;
  for (int i = 0; i < kReaders; ++i) {
    tasks.Go("reader", [&] {
      std::int64_t last = 0;
      ConstConfigObjectPtr kept;
      bool counted = false;
      while (!done.load()) {
        auto data = cache->GetConfig(ctx_, "k", testing::CounterFactory());
        const auto* c = data ? dynamic_cast<const Counter*>(data->configuration.get()) : nullptr;
        if (c == nullptr || c->count != data->revision || c->count < last) {
          ++wrong;
        } else {
          last = c->count;
        }
        // The record may have been replaced many times since it was kept; reading it checks that
        // the reader's pointer alone keeps it alive.
        if (kept && dynamic_cast<const Counter*>(kept.get())->count <= 0) ++wrong;
        if (data && last % 7 == 0) kept = data->configuration;
        // Counted once for each reader, after its first read, to tell the writer that this reader
        // is running.
        if (!counted) {
          counted = true;
          ++reading;
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Without this wait all the writes could finish before a reader had started, and nothing would
  // overlap. The deadline bounds the wait.
  while (reading.load() < kReaders && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (std::int64_t n = 2; n <= kWrites; ++n) cache->StoreConfig(ctx_, "k", counter(n), n);
  // Readers loop until this is set, so it has to come before Wait.
  done = true;
  tasks.Wait();
  EXPECT_EQ(reading.load(), kReaders);
  EXPECT_EQ(wrong.load(), 0);
  auto last = cache->GetConfig(ctx_, "k", testing::CounterFactory());
  ASSERT_TRUE(last);
  EXPECT_EQ(dynamic_cast<const Counter*>(last->configuration.get())->count, kWrites);
}

}  // namespace
}  // namespace vantora::accessclient::platform_config_cache
