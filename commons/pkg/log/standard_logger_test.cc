/*
 * Tests the standard logger from the level check to the written event, along with the parser of
 * the override text and the console logger. Most cases build loggers through a fixture whose
 * level, tenant tables and recording writer stay in the test's hands, so a test changes a setting,
 * logs, and looks at what arrived. The fatal path ends the process and therefore runs as a death
 * test in a child process. The console tests compare the finished text instead of event fields.
 */
#include "commons/pkg/log/standard_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/testing/memory_output.h"

namespace vantora::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An event with its own copies of the fields.
struct Recorded {
  Level level;
  std::string message;
  std::optional<std::string> trace_id, span_id, span_trace_id, tenant_id, caller, logger;
};

// Keeps a copy of each event, because the event's fields are views that need not outlive the Write
// call.
class RecordingWriter : public EventWriter {
 public:
  Status Write(const Event& e) override {
    auto copy = [](const std::optional<std::string_view>& v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    MutexLock lock(mu_);
    events_.push_back({e.level, std::string(e.message), copy(e.trace_id), copy(e.span_id),
                       copy(e.span_trace_id), copy(e.tenant_id), copy(e.caller), copy(e.logger)});
    return OkStatus();
  }
  std::vector<Recorded> events() const {
    MutexLock lock(mu_);
    return events_;
  }
  // Works on the snapshot that events() returns, so the lock is not held while the texts are
  // copied.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }

 private:
  mutable Mutex mu_;
  std::vector<Recorded> events_ GUARDED_BY(mu_);
};

// A level that the test changes between messages, as the configuration does.
class MutableLevel {
 public:
  explicit MutableLevel(std::string level) : level_(std::move(level)) {}
  void Set(std::string level) {
    MutexLock lock(mu_);
    level_ = std::move(level);
  }
  std::string Get() const {
    MutexLock lock(mu_);
    return level_;
  }

 private:
  mutable Mutex mu_;
  std::string level_ GUARDED_BY(mu_);
};

// All loggers from MakeLogger share level_, writer_ and tenants_. A change to the level or the
// tables thus reaches loggers that already exist, and their messages land in one list in the order
// they were logged.
class StandardLoggerTest : public ::testing::Test {
 protected:
  LoggerPtr MakeLogger(std::string name = "shipping_service") {
    StandardLoggerOptions o;
    // Captures the shared pointer itself and not the fixture, so the provider keeps its level
    // object alive.
    o.level_provider = [level = level_] { return level->Get(); };
    auto sink = std::make_shared<EventSink>();
    sink->writer = writer_;
    sink->caller_hook = true;
    o.sink = sink;
    o.trace_id_extractor = TraceIdFromContext;
    o.tenant_id_extractor = multitenant::TenantIdFromContext;
    o.span_trace_extractor = [](const Context& ctx) {
      const auto* span = ctx.ValueAs<std::pair<std::string, std::string>>("test.span");
      // A context without a span yields two empty strings, which the logger treats as no span.
      return span ? *span : std::pair<std::string, std::string>();
    };
    o.logger_name = std::move(name);
    o.tenant_logging_configs = tenants_;
    return NewStandardLogger(std::move(o));
  }

  Context TenantCtx(const std::string& tenant) {
    return multitenant::ContextWithTenantId(Context::Background(), multitenant::ID(tenant));
  }

  std::shared_ptr<MutableLevel> level_ = std::make_shared<MutableLevel>("info");
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  std::shared_ptr<TenantLoggingConfigs> tenants_ = std::make_shared<TenantLoggingConfigs>();
};

// The empty and the unknown name both act as info. Numbers outside the range of levels are
// accepted too: "-3" lies below trace and turns everything on, "6" lies above panic and turns
// everything off.
TEST_F(StandardLoggerTest, ConfiguredLevels) {
  struct Case {
    std::string configured;
    std::vector<Level> on;
  };
  const std::vector<Level> all = {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn,
                                  Level::kError, Level::kFatal, Level::kPanic};
  const std::vector<Case> cases = {
      {"", {Level::kInfo, Level::kWarn, Level::kError, Level::kFatal, Level::kPanic}},
      {"verbose", {Level::kInfo, Level::kWarn, Level::kError, Level::kFatal, Level::kPanic}},
      {"WARN", {Level::kWarn, Level::kError, Level::kFatal, Level::kPanic}},
      {"fatal", {Level::kFatal, Level::kPanic}},
      {"-3", all},
      {"6", {}},
      {"disabled", {}},
  };
  auto logger = MakeLogger();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    level_->Set(c.configured);
    for (Level l : all) {
      bool want = std::find(c.on.begin(), c.on.end(), l) != c.on.end();
      EXPECT_EQ(logger->IsEnabled(l), want) << LevelName(l);
    }
  }
  // At this level nothing is written, yet the panic must still be thrown: the filter affects the
  // line, not the control flow.
  level_->Set("6");
  auto before = writer_->events().size();
  logger->Errorfc(Context::Background(), "dropped");
  EXPECT_THROW(logger->Panicfc(Context::Background(), "dropped"), Panic);
  EXPECT_EQ(writer_->events().size(), before);
}

// The logger is built once, at info. "one" is below info and "three" is below error, so only the
// messages logged after a fitting change remain.
TEST_F(StandardLoggerTest, LevelChangeAppliesAtTheNextMessage) {
  auto logger = MakeLogger();
  Context ctx = Context::Background();
  logger->Debugfc(ctx, "one");
  level_->Set("debug");
  logger->Debugfc(ctx, "two");
  level_->Set("error");
  logger->Warningfc(ctx, "three");
  logger->Errorfc(ctx, "four");
  EXPECT_THAT(writer_->messages(), ElementsAre("two", "four"));
}

TEST_F(StandardLoggerTest, IdsFromTheContext) {
  auto logger = MakeLogger();
  Context ctx = WithValue(Context::Background(), kTraceIdContextKey, std::string("trace-1"));
  logger->Infofc(ctx, "traced");
  logger->Infofc(WithValue(TenantCtx("t1"), "test.span",
                           std::pair<std::string, std::string>("span-1", "spantrace-1")),
                 "spanned");
  // The second half, the span's trace id, is empty, so the span id must be dropped as well.
  Context half_span = WithValue(Context::Background(), "test.span",
                                std::pair<std::string, std::string>("span-1", ""));
  logger->Infofc(half_span, "half a span");
  // Has to stay directly below the Infofc call, since it works out that call's line to compare
  // with the recorded caller.
  int line = __LINE__ - 1;

  auto events = writer_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].trace_id, "trace-1");
  EXPECT_EQ(events[0].span_id, std::nullopt);
  EXPECT_EQ(events[0].tenant_id, "");  // always there, empty without a tenant
  EXPECT_EQ(events[1].trace_id, std::nullopt);
  EXPECT_EQ(events[1].span_id, "span-1");
  EXPECT_EQ(events[1].span_trace_id, "spantrace-1");
  EXPECT_EQ(events[1].tenant_id, "t1");
  EXPECT_EQ(events[2].span_id, std::nullopt);
  ASSERT_TRUE(events[2].caller.has_value());
  EXPECT_THAT(*events[2].caller,
              ::testing::EndsWith("standard_logger_test.cc:" + std::to_string(line)));
}

TEST_F(StandardLoggerTest, TenantOverrides) {
  auto shipping = MakeLogger("shipping_service");
  auto other = MakeLogger("other");
  auto all = MakeLogger("all");
  Context t = TenantCtx("t");

  // Opens debug for every logger, but only for tenant t. Of the next four messages, trace is below
  // the override's level, the background context has no tenant, and tenant u has no table.
  tenants_->Set(multitenant::ID("t"), ParseLoggingConfig("debug=all"));
  shipping->Debugfc(t, "tenant debug");
  shipping->Tracefc(t, "tenant trace");
  shipping->Debugfc(Context::Background(), "no tenant");
  shipping->Debugfc(TenantCtx("u"), "other tenant");
  // The query carries no context, so no tenant override can apply and the info level decides.
  EXPECT_FALSE(shipping->IsDebugEnabled());
  EXPECT_THAT(writer_->messages(), ElementsAre("tenant debug"));

  // With more than one name, "all" is just a name.
  tenants_->Set(multitenant::ID("t"), ParseLoggingConfig("debug=all,shipping_service"));
  other->Debugfc(t, "other");
  // Gets through because this logger is really named "all", which matches the list like any other
  // name.
  all->Debugfc(t, "all");
  shipping->Debugfc(t, "shipping");
  EXPECT_THAT(writer_->messages(), ElementsAre("tenant debug", "all", "shipping"));

  // A lone "ALL" matches everyone; names compare with their case.
  tenants_->Set(multitenant::ID("t"), ParseLoggingConfig("debug=ALL"));
  other->Debugfc(t, "other now");
  tenants_->Set(multitenant::ID("t"), ParseLoggingConfig("debug=Shipping_service"));
  shipping->Debugfc(t, "case differs");
  EXPECT_THAT(writer_->messages(), ElementsAre("tenant debug", "all", "shipping", "other now"));

  // The override only adds lines.
  level_->Set("debug");
  // The override names another logger and a higher level, so it does not match; the message passes
  // on the logger's own debug level.
  tenants_->Set(multitenant::ID("t"), ParseLoggingConfig("error=nobody"));
  shipping->Debugfc(t, "level still counts");
  EXPECT_EQ(writer_->messages().back(), "level still counts");
}

TEST(ParseLoggingConfigTest, Entries) {
  struct Case {
    std::string text;
    OverrideTable want;
  };
  // In " debug=a" the leading blank stays part of the level name, which then does not parse, and
  // "b " keeps its trailing blank as a logger name. A later entry replaces an earlier one of the
  // same level. An entry with nothing after '=' is no entry at all, so "debug=" gives an empty
  // table and not a list with one empty name.
  const std::vector<Case> cases = {
      {"debug=a,b;warn=all", {{Level::kDebug, {"a", "b"}}, {Level::kWarn, {"all"}}}},
      {"nonsense=x", {}},
      {" debug=a", {}},
      {"DEBUG=a;debug=b", {{Level::kDebug, {"b"}}}},
      {"-1=a;;x;info=b ,c", {{Level::kTrace, {"a"}}, {Level::kInfo, {"b ", "c"}}}},
      {"debug==a;trace=b", {{Level::kTrace, {"b"}}}},
      {"debug=a=b", {{Level::kDebug, {"a"}}}},
      {"debug=", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLoggingConfig(c.text), c.want) << '"' << c.text << '"';
  }
}

// A written panic and the exception carry the same text: the message, a line feed and the stack.
TEST_F(StandardLoggerTest, PanicCarriesTheStack) {
  auto logger = MakeLogger();
  try {
    logger->Panicfc(Context::Background(), "failed: %v", Error("broken"));
    FAIL() << "Panicfc returned";
  } catch (const Panic& p) {
    auto events = writer_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::kPanic);
    EXPECT_EQ(events[0].message, p.what());
    EXPECT_THAT(std::string(p.what()), ::testing::StartsWith("failed: broken\n"));
    // Only checks that something follows the line feed, as the stack's text differs from build to
    // build.
    EXPECT_GT(std::string(p.what()).size(), std::string("failed: broken\n").size());
  }
  // With the panic filtered out, the exception holds the bare message without a stack, and the
  // count below stays at the one event from before.
  level_->Set("disabled");
  try {
    logger->Panicfc(Context::Background(), "quiet: %d", 1);
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "quiet: 1");
  }
  EXPECT_EQ(writer_->events().size(), 1u);
}

TEST(StandardLoggerDeathTest, FatalEndsTheProcessAfterWriting) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The writer goes to standard error because EXPECT_EXIT matches its pattern against what the
  // child process prints there. The level is captured by value, as the provider outlives this
  // call.
  auto make = [](std::string level) {
    auto sink = std::make_shared<EventSink>();
    sink->writer = NewMessageOnlyLogWriter(StderrOutput());
    StandardLoggerOptions o;
    o.level_provider = [level] { return level; };
    o.sink = sink;
    return NewStandardLogger(std::move(o));
  };
  EXPECT_EXIT(
      make("info")->Fatalfc(Context::Background(), "Failed starting application: %s", "no port"),
      ::testing::ExitedWithCode(1), "Failed starting application: no port\n");
  // "panic" switches fatal off: no line, and still the end.
  EXPECT_EXIT({ make("panic")->Fatalfc(Context::Background(), "unseen"); },
              ::testing::ExitedWithCode(1), "^$");
}

TEST(ConsoleLoggerTest, ColouredTextAtItsLevel) {
  auto out = std::make_shared<testing::MemoryOutput>();
  // The options are applied in order on top of the defaults. Since an option is just a function on
  // the conf, a plain lambda can redirect the output into memory.
  auto logger = NewDefaultStandardConsoleLogger(
      "kqvt-long-name", {WithServiceColor("35;2m"), WithLogLevel("info"),
                         WithTraceIdExtractor([](const Context&) { return std::string("abc"); }),
                         [out](DefaultLoggerConf& conf) { conf.writer = out; }});
  logger->Debugfc(Context::Background(), "hidden");
  logger->Warningfc(Context::Background(), "careful %d", 2);
  auto writes = out->Writes();
  // One write for two messages: the debug line is below info, and the warning arrives as a single
  // piece.
  ASSERT_EQ(writes.size(), 1u);
  // The name is used as given, the trace id shows, there is no tenant column.
  EXPECT_THAT(writes[0], HasSubstr(" \x1b[35;2m[kqvt-long-name]\x1b[0m \x1b[31m[WARN ]\x1b[0m "
                                   "[abc             ] [standard_logger_test.cc:"));
  // The message was passed as "careful %d"; the text line shows it with a capital first letter.
  EXPECT_THAT(writes[0], ::testing::EndsWith("] [main                ] - Careful 2\n"));
}

// DefaultLoggerConf starts at "trace", so this pins down that the default logger runs at a
// different level.
TEST(ConsoleLoggerTest, DefaultLoggerIsAtDebug) {
  EXPECT_TRUE(DefaultLogger()->IsDebugEnabled());
  EXPECT_FALSE(DefaultLogger()->IsTraceEnabled());
}

}  // namespace
}  // namespace vantora::log
