// The heap allocations of one request through the four global steps and a
// route, counted with the sanitizers' allocation hook; a build without a
// sanitizer has no such hook and skips the count.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base-application/http/router.h"
#include "base-application/http/steps.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/log/line_writers.h"
#include "commons/pkg/log/standard_logger.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace vantora::baseapp::http {
namespace {

// Only the test's own thread counts, and only while it asks to.
thread_local bool counting = false;
thread_local long allocations = 0;

void OnMalloc(const volatile void*, std::size_t) {
  if (counting) ++allocations;
}
void OnFree(const volatile void*) {}

bool HooksInstalled() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

// Keeps the last line in room made beforehand, so that keeping it costs
// the count nothing.
class LastLineOutput : public vantora::log::Output {
 public:
  LastLineOutput() { line_.reserve(4096); }
  Status Write(std::string_view data) override {
    line_.assign(data.substr(0, line_.capacity()));
    return OkStatus();
  }
  const std::string& Line() const { return line_; }

 private:
  std::string line_;
};

TEST(RequestAllocationsTest, PingThroughTheGlobalStepsStaysUnderTheCeiling) {
  if (!HooksInstalled()) GTEST_SKIP() << "no sanitizer allocation hook in this build";
  auto output = std::make_shared<LastLineOutput>();
  auto sink = std::make_shared<vantora::log::EventSink>();
  sink->writer = vantora::log::NewMessageOnlyLogWriter(output);
  vantora::log::StandardLoggerOptions o;
  o.level_provider = [] { return vantora::log::LoggerLevel("info"); };
  o.sink = sink;
  auto request_logger = vantora::log::NewStandardLogger(std::move(o));
  auto logger = vantora::log::NilLogger();

  Engine engine;
  engine.UseNonBlocking(TracingStep(std::make_shared<const opentracing::InnerTracer>("kqvt")));
  engine.UseNonBlocking(SetTraceIdStep(logger));
  engine.UseNonBlocking(
      RequestLogStep(logger, request_logger, {}, [](const Context&) { return std::string(); }));
  engine.UseNonBlocking(UnexpectedPanicRecoveryStep(logger));
  RouterGroup system =
      engine.Group("/api/v1/system", {[](RequestContext& c) { c.Set("kq.shipping.service", 1); }});
  system.GET("/ping", {[](RequestContext& c) { c.JsonText(200, R"({"code":"OK"})"); }});

  IncomingRequest ping;
  ping.method = "GET";
  ping.target = "/api/v1/system/ping";
  ping.path = ping.target;
  ping.headers = {{"Host", "127.0.0.1:8036"}, {"User-Agent", "wrk"}};
  ping.remote_addr = "127.0.0.1";

  // The first request makes what a thread keeps for the next ones.
  const auto serve = [&] {
    RequestContext c(ping, &engine);
    engine.ServeRequest(c);
    return c.Writer().Status();
  };
  ASSERT_EQ(serve(), 200);

  // A buffer the thread keeps may still grow once on a later request (once
  // seen under a full parallel test run: 13, its line longer than any
  // before, say): the fewest of three is a request's steady count.
  long fewest = -1;
  for (int i = 0; i < 3; ++i) {
    counting = true;
    allocations = 0;
    const int status = serve();
    counting = false;
    EXPECT_EQ(status, 200);
    if (fewest < 0 || allocations < fewest) fewest = allocations;
  }
  // The request's copy, its context's values, the span and its texts, the
  // answer's header: ten at most.
  EXPECT_LE(fewest, 10);

  // The span's texts reach the request line through the context.
  const std::string& line = output->Line();
  const std::size_t first = line.find('|');
  ASSERT_NE(first, std::string::npos) << line;
  const std::string_view trace_id = std::string_view(line).substr(first + 1, 16);
  EXPECT_EQ(trace_id.find_first_not_of("0123456789abcdef"), std::string_view::npos) << line;
  EXPECT_EQ(line.substr(first + 17, 1), "|") << line;
  EXPECT_NE(line.find("|GET|/api/v1/system/ping|200|13|0|"), std::string::npos) << line;
}

}  // namespace
}  // namespace vantora::baseapp::http
