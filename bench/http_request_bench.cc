// Requests per second through the router in one thread, without a network:
// the ping route behind the server's global steps (span, trace id, request
// line into the buffered request log, panic recovery), beside the same
// route with no step at all (the baseline), so that the figure is what the
// steps and the request line cost a request.
// g++ 12 takes the replaced operator new and delete below for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "base-application/http/router.h"
#include "base-application/http/steps.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/log/buffered_output.h"
#include "commons/pkg/log/line_writers.h"
#include "commons/pkg/log/standard_logger.h"

// Heap allocations made through operator new, counted for the
// "allocs_per_request" figure.
std::atomic<long> allocations{0};

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vantora::baseapp::http {
namespace {

// Serves `request` once per iteration and reports the allocations per request.
// The count starts after a warm-up: the buffers a thread and the request log
// keep grow over the first thousands of requests (the log's batches ping-pong
// between two strings that each grow to the largest batch seen), which is the
// start's cost, not a request's.
void ServeLoop(benchmark::State& state, const Engine& engine, const IncomingRequest& request) {
  for (int i = 0; i < 20'000; ++i) {
    RequestContext c(request, &engine);
    engine.ServeRequest(c);
  }
  const long before = allocations.load();
  for (auto _ : state) {
    RequestContext c(request, &engine);
    engine.ServeRequest(c);
    benchmark::DoNotOptimize(c.Writer().Body().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_request"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

// Takes the lines and drops them, so that the figure is the front's own cost.
class DiscardOutput : public vantora::log::Output {
 public:
  Status Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return OkStatus();
  }
};

std::shared_ptr<const vantora::log::Logger> RequestLogger() {
  auto sink = std::make_shared<vantora::log::EventSink>();
  sink->writer = vantora::log::NewMessageOnlyLogWriter(
      std::make_shared<vantora::log::BufferedOutput>(std::make_shared<DiscardOutput>()));
  vantora::log::StandardLoggerOptions o;
  o.level_provider = [] { return vantora::log::LoggerLevel("info"); };
  o.sink = sink;
  o.trace_id_extractor = opentracing::ExtractTraceId;
  o.span_trace_extractor = opentracing::ExtractSpanAndTraceId;
  o.tenant_id_extractor = [](const Context&) { return vantora::multitenant::ID(); };
  return vantora::log::NewStandardLogger(std::move(o));
}

void AddPing(Engine& engine) {
  RouterGroup system = engine.Group("/api").Group("/v1").Group(
      "/system", {[](RequestContext& c) { c.Set("kq.shipping.service", 1); }});
  system.GET("/ping", {[](RequestContext& c) { c.JsonText(200, R"({"code":"OK"})"); }});
}

IncomingRequest Ping() {
  IncomingRequest r;
  r.method = "GET";
  r.target = "/api/v1/system/ping";
  r.path = r.target;
  r.headers = {{"Host", "127.0.0.1:8036"}, {"User-Agent", "wrk"}};
  r.remote_addr = "127.0.0.1";
  r.remote_port = 50000;
  return r;
}

void BM_PingThroughGlobalSteps(benchmark::State& state) {
  Engine engine;
  auto logger = vantora::log::NilLogger();
  engine.UseNonBlocking(TracingStep(std::make_shared<const opentracing::InnerTracer>("kqvt")));
  engine.UseNonBlocking(SetTraceIdStep(logger));
  engine.UseNonBlocking(
      RequestLogStep(logger, RequestLogger(), {}, [](const Context&) { return std::string(); }));
  engine.UseNonBlocking(UnexpectedPanicRecoveryStep(logger));
  AddPing(engine);
  ServeLoop(state, engine, Ping());
}
BENCHMARK(BM_PingThroughGlobalSteps);

void BM_PingBare(benchmark::State& state) {
  Engine engine;
  AddPing(engine);
  ServeLoop(state, engine, Ping());
}
BENCHMARK(BM_PingBare);

}  // namespace
}  // namespace vantora::baseapp::http
