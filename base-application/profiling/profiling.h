// The runtime profiles over HTTP: the "/debug/pprof" routes, on the main
// server when profiling is on, and the separate profiling server.
#ifndef VANTORA_BASE_APPLICATION_PROFILING_PROFILING_H_
#define VANTORA_BASE_APPLICATION_PROFILING_PROFILING_H_

#include <memory>
#include <string>

#include "base-application/appcontext/appcontext.h"
#include "base-application/http/router.h"
#include "base-application/http/server/server.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/sync.h"

namespace vantora::baseapp::profiling {

inline constexpr int kProfilerPort = 3030;
// The longest CPU profile a request may ask for.
inline constexpr int kMaxProfileSeconds = 3600;

// "/debug/pprof/" (index), "/debug/pprof/<name>" for the named profiles,
// "profile" (CPU, ?seconds=30), "symbol" (GET and POST), "trace", and with
// `with_cmdline` "cmdline". With `any_method` every route answers whatever
// the method (the separate profiling server); else GET, and POST as well
// for the named routes.
void RegisterRoutes(http::Engine& router, bool with_cmdline, bool any_method = false);

class ProfilerHandler {
 public:
  virtual ~ProfilerHandler() = default;
  // Binds and serves until stopped; logs "profiler at ..." first and the
  // serving result last.
  virtual void Serve() = 0;
  // Stops within the context's deadline; marks `wg` done once.
  virtual void GracefulStop(const Context& ctx, WaitGroup wg) = 0;
  // The bound port once serving, else 0.
  virtual int Port() const = 0;
};

// On every interface at `port` (3030 in the service; 0 in tests).
std::shared_ptr<ProfilerHandler> NewProfilerHandler(const appcontext::ContextPtr& ctx,
                                                    int port = kProfilerPort);

}  // namespace vantora::baseapp::profiling

#endif  // VANTORA_BASE_APPLICATION_PROFILING_PROFILING_H_
