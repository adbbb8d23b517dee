/*
 * Serves profiles over HTTP below /debug/pprof, either on a router given to RegisterRoutes or on a
 * separate server that Handler owns. Named picks the handler from the path: CPU profile, symbol
 * lookup and command line have their own, and other names go to the profile lookup, with
 * ServeProfile writing the result as text or as a download. Handler builds its server on
 * construction; Serve then listens, publishes the bound port and serves, and GracefulStop shuts
 * the server down.
 */
#include "base-application/profiling/profiling.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "commons/pkg/core/format.h"
#include "commons/pkg/httpfront/url.h"
#include "commons/pkg/profiler/profile.h"
#include "commons/pkg/profiler/profiles.h"
#include "commons/pkg/profiler/sampling.h"

namespace vantora::baseapp::profiling {
namespace {

void Index(http::RequestContext& c) {
  std::string rows;
  for (const std::string& name : profiler::ProfileNames()) {
    // The links are relative, so they resolve below the page's own path, which ends in a slash;
    // debug=1 asks for the text form.
    rows += Format("<tr><td>%d</td><td><a href='%s?debug=1'>%s</a></td><td>%s</td></tr>\n",
                   profiler::ProfileCount(name), name, name, profiler::ProfileDescription(name));
  }
  c.Data(200, "text/html; charset=utf-8",
         "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>Profile descriptions:</p><table>\n" +
             rows +
             "<tr><td></td><td><a href='profile'>profile</a></td><td>CPU profile; ?seconds= "
             "sets its length (30 by default)</td></tr>\n</table></body></html>\n");
}

void ServeProfile(http::RequestContext& c, const profiler::Profile& profile, bool text,
                  const std::string& name) {
  if (text) {
    c.Data(200, "text/plain; charset=utf-8", profiler::EncodeText(profile));
    return;
  }
  c.Header("Content-Disposition", Format("attachment; filename=\"%s\"", name));
  c.Data(200, "application/octet-stream", profiler::Encode(profile));
}

// The first match wins and values are not URL-decoded. A missing key and a key without a value
// both give the empty text.
std::string QueryValue(const http::RequestContext& c, std::string_view key) {
  std::istringstream in(std::string(httpfront::TargetQuery(c.Request().target)));
  for (std::string pair; std::getline(in, pair, '&');) {
    const auto eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair, so a bare "debug" still matches its
    // key.
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return "";
}

void CpuProfile(http::RequestContext& c) {
  int seconds = 30;
  if (const std::string s = QueryValue(c, "seconds"); !s.empty()) {
    try {
      seconds = std::stoi(s);
    } catch (...) {
      // Text without a number, or one too large for int, becomes -1 and so gets the 400 below.
      seconds = -1;
    }
  }
  // Checked before the profiler starts, so a refused request leaves nothing running.
  if (seconds <= 0 || seconds > kMaxProfileSeconds) {
    c.Data(400, "text/plain; charset=utf-8",
           Format("seconds must be between 1 and %d\n", kMaxProfileSeconds));
    return;
  }
  if (auto started = profiler::StartCpuProfile(); !started) {
    c.Data(500, "text/plain; charset=utf-8",
           Format("Could not enable CPU profiling: %s\n", started.error().Message()));
    return;
  }
  // The request's own context ends with the request.
  (void)c.OwnCtx().SleepFor(std::chrono::seconds(seconds));
  // The sleep's result is ignored: if it ends early, the profiler must still be stopped, and what
  // was collected so far is sent.
  ServeProfile(c, profiler::StopCpuProfile(), false, "profile");
}

// Answers "0x<pc>" lookups joined by "+" with one "0x<pc> <name>" line each.
void Symbol(http::RequestContext& c) {
  // A constant first line, not a count of the lines that follow.
  std::string out = "num_symbols: 1\n";
  std::istringstream in(c.Method() == "POST"
                            ? c.Request().body
                            : std::string(httpfront::TargetQuery(c.Request().target)));
  for (std::string word; std::getline(in, word, '+');) {
    std::uint64_t pc = 0;
    try {
      pc = std::stoull(word, nullptr, 16);
    } catch (...) {
      // A word that is no hexadecimal number is skipped and the rest still answered:
      // "0x10+zz+0x20" looks up two addresses.
      continue;
    }
    const std::string name = profiler::SymbolName(static_cast<std::uintptr_t>(pc));
    if (!name.empty()) out += Format("%#x %s\n", pc, name);
  }
  c.Data(200, "text/plain; charset=utf-8", out);
}

void Cmdline(http::RequestContext& c) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a NUL byte, so this puts one argument on each line. If the
  // file can't be read, the answer is an empty 200.
  for (char& ch : args) ch = ch == '\0' ? '\n' : ch;
  c.Data(200, "text/plain; charset=utf-8", args);
}

http::HandlerFunc Named(bool with_cmdline) {
  return [with_cmdline](http::RequestContext& c) {
    const std::string name = c.Param("name");
    if (name == "profile") return CpuProfile(c);
    if (name == "symbol") return Symbol(c);
    // With with_cmdline off, the name falls through to LookupProfile like other names.
    if (name == "cmdline" && with_cmdline) return Cmdline(c);
    if (name == "trace") {
      c.Data(501, "text/plain; charset=utf-8", "execution traces are not available\n");
      return;
    }
    if (name == "heap" || name == "allocs") {
      // Must run before the lookup, so that the profile is taken after the release.
      if (QueryValue(c, "gc") == "1") profiler::ReleaseMemory();
    }
    auto profile = profiler::LookupProfile(name);
    if (!profile) {
      c.Data(404, "text/plain; charset=utf-8", "Unknown profile\n");
      return;
    }
    const std::string debug = QueryValue(c, "debug");
    // A missing or empty debug and "0" give the binary download; other values give text.
    ServeProfile(c, *profile, !debug.empty() && debug != "0", name);
  };
}

class Handler : public ProfilerHandler {
 public:
  Handler(appcontext::ContextPtr ctx, int port) : ctx_(std::move(ctx)), port_(port) {
    if (auto factory = ctx_->LoggerFactory()) logger_ = factory->GetLogger("profiler_server");
    // Falling back to a logger that does nothing spares the methods below a null check.
    if (!logger_) logger_ = vantora::log::NilLogger();
    // Made here and not in Serve, so GracefulStop has a server to stop even if Serve was never
    // called.
    server_ = http::server::NewServer(
        ctx_, {false, port_, "0.0.0.0", false, http::server::DefaultServerLimits()});
  }

  void Serve() override {
    const Context& c = ctx_->Ctx();
    logger_->Infofc(c, "profiler at http://localhost:%d/debug/pprof", port_);
    auto bound = server_->Listen(ctx_);
    if (!bound) {
      logger_->Infofc(c, "%+v", bound.error());
      // Port() stays 0 after a failed listen.
      return;
    }
    // Taken from the listener because asking for port 0 lets the system choose one. Atomic, so
    // Port() can be read from another thread while Serve runs.
    bound_port_ = bound->port;
    auto served =
        server_->Serve(ctx_, nullptr, nullptr,
                       [](const appcontext::ContextPtr&, http::Engine& router, auth::MiddlewarePtr,
                          access::AccessClientProviderPtr, multitenant::MiddlewarePtr) {
                         // This server leaves out the command line and accepts any method.
                         RegisterRoutes(router, false, true);
                         return std::vector<http::server::ClosablePtr>{};
                       });
    if (served) {
      logger_->Infofc(c, "%+v", "server closed");
    } else {
      logger_->Infofc(c, "%+v", served.error());
    }
  }

  void GracefulStop(const Context& ctx, WaitGroup wg) override {
    // A group of its own lets the server's stop be checked separately before the caller's group is
    // released.
    WaitGroup inner;
    inner.Add(1);
    server_->GracefulStop(ctx, inner);
    // A zero timeout checks without waiting; the warning needs both an unfinished stop and an
    // ended ctx.
    if (!inner.WaitFor(std::chrono::milliseconds(0)) && ctx.IsDone()) {
      logger_->Warningfc(ctx, "failed shutting down profiler server: %v", *ctx.Err());
    }
    // Reached with or without the warning, so the caller must have added one to wg beforehand.
    wg.Done();
  }

  int Port() const override { return bound_port_.load(); }

 private:
  appcontext::ContextPtr ctx_;
  int port_;
  vantora::log::LoggerPtr logger_;
  http::server::ServerPtr server_;
  std::atomic<int> bound_port_{0};
};

}  // namespace

void RegisterRoutes(http::Engine& router, bool with_cmdline, bool any_method) {
  http::RouterGroup group = router.Group("/debug/pprof");
  if (any_method) {
    group.Any("/", {Index});
    group.Any("/:name", {Named(with_cmdline)});
    return;
  }
  group.GET("/", {Index});
  group.GET("/:name", {Named(with_cmdline)});
  // POST is accepted here because Symbol reads its addresses from the body of a POST.
  group.POST("/:name", {Named(with_cmdline)});
}

std::shared_ptr<ProfilerHandler> NewProfilerHandler(const appcontext::ContextPtr& ctx, int port) {
  return std::make_shared<Handler>(ctx, port);
}

}  // namespace vantora::baseapp::profiling
