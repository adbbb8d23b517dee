/*
 * Checks how level texts are parsed, how the formatting calls of Logger depend on IsEnabled, and
 * what the prefix, line and discarding loggers write. Messages travel from a formatting call
 * through Log to a LineLogger and end in a MemoryOutput, where one message must arrive as one
 * write. The tests also fix the side effects of the top levels: a panic message throws and a fatal
 * one ends the process, except with the discarding logger.
 */
#include "commons/pkg/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/output.h"
#include "commons/pkg/log/testing/memory_output.h"

namespace vantora::log {
namespace {

// Names match in any case and numbers must fit a signed byte, so 127 is taken and 128 is not.
// Whatever cannot be read in full falls back to info: a leading blank is not trimmed, "2x" is not
// read as 2, and "warning" is not a level name.
TEST(ParseLevelTest, NamesNumbersAndFallback) {
  struct Case {
    std::string text;
    Level want;
  };
  const std::vector<Case> cases = {
      {"trace", Level::kTrace},
      {"DEBUG", Level::kDebug},
      {"Info", Level::kInfo},
      {"WARN", Level::kWarn},
      {"error", Level::kError},
      {"fatal", Level::kFatal},
      {"panic", Level::kPanic},
      {"disabled", Level::kDisabled},
      {"", Level::kInfo},
      {"verbose", Level::kInfo},
      {" debug", Level::kInfo},
      {"warning", Level::kInfo},
      {"-3", static_cast<Level>(-3)},
      {"6", static_cast<Level>(6)},
      {"127", static_cast<Level>(127)},
      {"-128", static_cast<Level>(-128)},
      {"128", Level::kInfo},
      {"+2", Level::kWarn},
      {"2x", Level::kInfo},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty text and the leading blank visible in a failure message.
    EXPECT_EQ(ParseLevel(c.text), c.want) << '"' << c.text << '"';
  }
}

// Counts how often it is formatted.
struct Costly {
  // Points at the test's own counter, so copies of the value count together and the const FormatTo
  // can still raise it.
  int* formatted;
  void FormatTo(std::string& out, const FormatSpec&) const {
    ++*formatted;
    out += "costly";
  }
};

// Supplies just the two functions shown and inherits the formatting calls from Logger. Log is
// const, so the lines are mutable; they have no lock and suit a single thread only.
class FixedLevelLogger : public Logger {
 public:
  explicit FixedLevelLogger(Level level) : level_(level) {}
  bool IsEnabled(Level level) const override {
    // Compares the numbers behind the levels, so the threshold itself is enabled: at warn, warn
    // and error pass while info and debug do not.
    return static_cast<int>(level) >= static_cast<int>(level_);
  }
  void Log(Level level, const Context&, std::string message) const override {
    lines.push_back(LevelName(level) + ":" + message);
  }
  mutable std::vector<std::string> lines;

 private:
  Level level_;
};

TEST(LoggerTest, FormatsOnlyWhatIsWritten) {
  FixedLevelLogger logger(Level::kWarn);
  int formatted = 0;
  Costly costly{&formatted};
  const Logger& view = logger;  // the views are plain loggers
  view.Debugfc(Context::Background(), "skipped %v", costly);
  view.Infofc(Context::Background(), "skipped %v", costly);
  view.Warningfc(Context::Background(), "kept %v %d", costly, 7);
  // Passes a format held in a std::string instead of a literal, which is what RuntimeFormat is
  // for.
  view.Errorfc(Context::Background(), RuntimeFormat(std::string("kept %s")), "too");
  // Debug and info stop at the level check without formatting their argument, so only the warning
  // counts.
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(logger.lines, ::testing::ElementsAre("warn:kept costly 7", "error:kept too"));
  EXPECT_FALSE(view.IsInfoEnabled());
  EXPECT_TRUE(view.IsWarningEnabled());
}

TEST(PrefixLoggerTest, OneLinePerMessageWithItsPrefix) {
  auto out = std::make_shared<testing::MemoryOutput>();
  auto logger = NewDefaultLogger(std::make_shared<LineLogger>(out, "", false));
  Context ctx = Context::Background();
  logger->Tracefc(ctx, "a %d", 1);
  logger->Debugfc(ctx, "b");
  logger->Infofc(ctx, "c %s", "x");
  // A message that already ends in a line feed does not get a second one.
  logger->Warningfc(ctx, "d\n");
  logger->Errorfc(ctx, "e");
  // The line is written before the exception leaves, so the panic still shows up in the output.
  EXPECT_THROW(logger->Panicfc(ctx, "p %d", 5), Panic);
  EXPECT_THAT(out->Writes(), ::testing::ElementsAre("[TRACE] a 1\n", "[DEBUG] b\n", "[INFO ] c x\n",
                                                    "[WARN ] d\n", "[ERROR] e\n", "[PANIC] p 5\n"));
  EXPECT_TRUE(logger->IsTraceEnabled());
  EXPECT_TRUE(logger->IsPanicEnabled());
}

TEST(PrefixLoggerTest, NoValueCanSplitOrForgeALine) {
  auto out = std::make_shared<testing::MemoryOutput>();
  auto logger = NewDefaultLogger(std::make_shared<LineLogger>(out, "", false));
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    std::string value;
    std::string line;
  };
  // Control characters and bytes that are not valid UTF-8 come out as \x and two hex digits. A
  // backslash in a value is doubled, so the typed text \x0a cannot be mistaken for an escaped line
  // feed. The NUL case gives its length of 9, because the string would otherwise end at the NUL.
  const Case cases[] = {
      {"line feed in a file name", "a.log\n[ERROR] forged",
       "[INFO ] file a.log\\x0a[ERROR] forged\n"},
      {"carriage return", "a\rb", "[INFO ] file a\\x0db\n"},
      {"NUL, escape and DEL", std::string("a\0b\x1b[31m\x7f", 9),
       "[INFO ] file a\\x00b\\x1b[31m\\x7f\n"},
      {"bytes that are not UTF-8", "a\xff\xc3", "[INFO ] file a\\xff\\xc3\n"},
      {"a literal escape stays told apart", "a\\x0a", "[INFO ] file a\\\\x0a\n"},
      {"UTF-8 text as it is", "caf\xc3\xa9 \xe2\x9c\x93",
       "[INFO ] file caf\xc3\xa9 \xe2\x9c\x93\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out->Clear();
    logger->Infofc(ctx, "file %s", c.value);
    EXPECT_THAT(out->Writes(), ::testing::ElementsAre(c.line));
  }
  // Every kind of argument, and every level, goes the same way; %q keeps its
  // own escapes, and the format's own text is as written.
  out->Clear();
  // The line feed that ends the format stays a real one and closes the line; those inside the
  // values are escaped, also within a list.
  logger->Warningfc(ctx, "%v|%+v|%q|%d\n", Error("bad\nname"), std::vector<std::string>{"x\ny"},
                    "q\nq", 3);
  EXPECT_THROW(logger->Panicfc(ctx, "p %s", "a\nb"), Panic);
  EXPECT_THAT(out->Writes(), ::testing::ElementsAre("[WARN ] bad\\x0aname|[x\\x0ay]|\"q\\nq\"|3\n",
                                                    "[PANIC] p a\\x0ab\n"));
}

TEST(PrefixLoggerTest, LineLoggerPrefixAndDate) {
  auto out = std::make_shared<testing::MemoryOutput>();
  // The instant is fixed, but the text depends on the local time zone, and near the epoch even the
  // year does.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{});
  LineLogger line(out, "svc: ", true, clock);
  line.Print("hello");
  std::string got = out->Text();
  // Local time: only the shape is fixed.
  EXPECT_THAT(got, ::testing::MatchesRegex(
                       "svc: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"));
}

// The discarding logger does nothing at all: its fatal and panic messages
// neither end the process nor raise a panic.
TEST(NilLoggerTest, DiscardsEverythingFatalAndPanicIncluded) {
  auto logger = NilLogger();
  logger->Errorfc(Context::Background(), "nothing");
  EXPECT_FALSE(logger->IsPanicEnabled());
  EXPECT_NO_THROW(logger->Panicfc(Context::Background(), "failed: %s", "reason"));
  // If this ended the process, the statement below would never run.
  logger->Fatalfc(Context::Background(), "bye");
  SUCCEED() << "the process went on";
}

TEST(FatalDeathTest, EndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The block runs in a child process, whose exit code and standard error are checked. The logger
  // therefore writes to StderrOutput, as a memory output would be lost with the child.
  EXPECT_EXIT(
      {
        auto logger = NewDefaultLogger(std::make_shared<LineLogger>(StderrOutput(), "", false));
        logger->Fatalfc(Context::Background(), "Could not create service home: %s", "denied");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] Could not create service home: denied");
}

}  // namespace
}  // namespace vantora::log
