// Our router above the HTTP front: route groups, path
// parameters, middleware chains with abort, per-request values, 404 and 405
// answers, trailing-slash redirects and client-IP resolution.
#ifndef VANTORA_BASE_APPLICATION_HTTP_ROUTER_H_
#define VANTORA_BASE_APPLICATION_HTTP_ROUTER_H_

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base-application/http/httperror/httperror.h"
#include "commons/pkg/core/context.h"

namespace vantora::baseapp::http {

class Engine;

// The method under which a route answers every method.
inline constexpr std::string_view kAnyMethod = "*";

// A file sent as the answer's body. `hold` is kept until the body has been
// sent, so that whoever made the file can keep it unchanged until then.
struct FileBody {
  std::string path;
  std::int64_t length = 0;
  std::shared_ptr<void> hold;
  std::int64_t offset = 0;  // where the bytes sent begin
};

// The answer being built: status, headers and body, with what has been
// "written" so far as the request log sees it.
class ResponseWriter {
 public:
  int Status() const { return status_; }
  // -1 until the status (or anything else) has been written.
  std::int64_t Size() const { return size_; }
  bool Written() const { return size_ != -1; }
  // Sets the status while nothing is written yet.
  void WriteHeader(int code);
  void WriteHeaderNow();
  void Write(std::string_view data);

  // Header names compare without regard to letter case.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::optional<std::string> GetHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  // Hand the headers and the body over once the answer is complete.
  std::vector<std::pair<std::string, std::string>> TakeHeaders() { return std::move(headers_); }
  std::string TakeBody() { return std::move(body_); }
  // The body is the file instead of the written text.
  void SetFileBody(FileBody file);
  const std::optional<FileBody>& File() const { return file_; }

 private:
  std::optional<FileBody> file_;
  int status_ = 200;
  std::int64_t size_ = -1;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Whether a route's chain can never block (no network, no disk beyond the
// request log's buffered line, no waiting on another thread) for a request
// with these header fields: such a request may be answered by the event
// loop that read it.
using NeverBlocksFunc = std::function<bool(const HeaderFields& headers)>;

struct RouteOptions {
  // Empty: the chain may block for any request.
  NeverBlocksFunc never_blocks;
};

// The incoming request as the router sees it.
struct IncomingRequest {
  std::string method;
  std::string target;  // as received: raw path and query
  std::string path;    // percent-escapes decoded, without the query
  HeaderFields headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  std::string version = "HTTP/1.1";
};

// One request while it runs through its chain.
class RequestContext {
 public:
  RequestContext(IncomingRequest request, const Engine* engine);

  const IncomingRequest& Request() const { return request_; }
  const std::string& Method() const { return request_.method; }
  // First value of the header, or the empty text.
  std::string GetHeader(std::string_view name) const;
  std::optional<std::string> FindHeader(std::string_view name) const;
  // The path as received (still percent-encoded), without the query.
  std::string_view RawPath() const;
  // The path parameter's value, percent-escapes decoded.
  std::string Param(std::string_view name) const;
  // The route's registered path, empty when no route matched.
  const std::string& FullPath() const;
  // The leftmost valid address of X-Forwarded-For, else X-Real-IP, else the
  // connection's remote address.
  std::string ClientIP() const;
  // The declared body length: -1 when undeclared (chunked), 0 without body.
  std::int64_t RequestContentLength() const;

  // Runs the rest of the chain.
  void Next();
  // No later step or handler runs; the steps around the current one finish.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int code);
  void AbortWithError(int code, const httperror::Error& error);

  // Per-request values; the request context answers lookups from them only.
  void Set(std::string_view key, std::any value);
  const std::any* Get(std::string_view key) const { return values_ctx_.Value(key); }
  // A context without deadline and never cancelled that finds the values.
  const Context& RequestCtx() const { return values_ctx_; }
  // Replaces the values with a child of RequestCtx() (WithLentValues).
  void SetRequestCtx(Context ctx) { values_ctx_ = std::move(ctx); }
  // The request's own context, carrying its span.
  const Context& OwnCtx() const { return own_ctx_; }
  void SetOwnCtx(Context ctx) { own_ctx_ = std::move(ctx); }

  ResponseWriter& Writer() { return writer_; }
  const ResponseWriter& Writer() const { return writer_; }
  // Sets a response header; an empty value removes it.
  void Header(std::string_view name, std::string value);
  void Status(int code) { writer_.WriteHeader(code); }
  void Data(int code, std::string_view content_type, std::string_view body);
  void String(int code, std::string_view text);
  void JsonText(int code, std::string_view json);
  // Serves the file as a standard file server does: 200 with the whole
  // file, its length and modification time; 206 with the one byte range a
  // Range header asks for (several ranges: the whole file), 416 for a range
  // past its end; the conditional headers If-Match, If-Unmodified-Since
  // (412), If-None-Match and If-Modified-Since (304 to GET and HEAD only,
  // 412 to other methods for a matching If-None-Match) and If-Range.
  // `hold` is kept until the file has been sent. False when the file
  // cannot be read (nothing is written then).
  bool File(const std::string& path, std::shared_ptr<void> hold = nullptr);

 private:
  friend class Engine;
  static constexpr int kAbortIndex = 1 << 30;

  IncomingRequest request_;
  const Engine* engine_;
  std::vector<std::pair<std::string, std::string>> params_;
  const std::string* full_path_ = nullptr;  // the matched route's, which outlives the request
  const HandlersChain* handlers_ = nullptr;
  int index_ = -1;
  Context values_ctx_ = Context::Background();
  Context own_ctx_ = Context::Background();
  ResponseWriter writer_;
};

// A path prefix with the steps every route below it runs first.
class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string base_path, HandlersChain handlers)
      : engine_(engine), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}

  RouterGroup Group(std::string_view relative_path, HandlersChain handlers = {}) const;
  void Use(HandlerFunc step);
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers,
              RouteOptions options = {});
  void GET(std::string_view path, HandlersChain handlers, RouteOptions options = {}) {
    Handle("GET", path, std::move(handlers), std::move(options));
  }
  void POST(std::string_view path, HandlersChain handlers) {
    Handle("POST", path, std::move(handlers));
  }
  void PUT(std::string_view path, HandlersChain handlers) {
    Handle("PUT", path, std::move(handlers));
  }
  void DELETE(std::string_view path, HandlersChain handlers) {
    Handle("DELETE", path, std::move(handlers));
  }
  void PATCH(std::string_view path, HandlersChain handlers) {
    Handle("PATCH", path, std::move(handlers));
  }
  // Whatever the request's method; a route of the method itself wins.
  void Any(std::string_view path, HandlersChain handlers) {
    Handle(kAnyMethod, path, std::move(handlers));
  }
  const std::string& BasePath() const { return base_path_; }

 protected:
  Engine* engine_;
  std::string base_path_;
  HandlersChain handlers_;
};

class Engine : public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Answers one request; thread-safe once the routes are registered.
  void ServeRequest(RequestContext& c) const;
  // Convenience for tests and the server: builds the context and serves it.
  ResponseWriter Serve(IncomingRequest request) const;
  // Runs the global steps and then `last` alone, whatever the route: for
  // requests the front refuses before they can be routed.
  void ServeThroughGlobalSteps(RequestContext& c, HandlerFunc last) const;

  // Route registration (through groups); not safe while serving.
  void AddRoute(std::string method, std::string path, HandlersChain handlers,
                RouteOptions options = {});
  // A global step that never blocks. Only while every global step is one
  // can a request be answered without the chance of blocking.
  void UseNonBlocking(HandlerFunc step);
  // The global steps, which also run for 404, 405 and redirects.
  const HandlersChain& GlobalSteps() const { return handlers_; }

  // Whether nothing that runs for the request can block: its route's
  // never-blocks test accepts it, or no route matches it (a 404, 405 or
  // redirect runs the global steps alone), and every global step never
  // blocks. Thread-safe once the routes are registered.
  bool NeverBlocks(std::string_view method, std::string_view raw_path,
                   const HeaderFields& headers) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> segments;
    HandlersChain handlers;
    NeverBlocksFunc never_blocks;
  };
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  void ServeError(RequestContext& c, int code, std::string_view body, HandlersChain& chain) const;

  std::map<std::string, std::vector<Route>, std::less<>> routes_;  // by method
  std::size_t non_blocking_steps_ = 0;  // global steps added by UseNonBlocking
};

// The first value of a header field, or nullptr; names compare without
// regard to letter case.
const std::string* FindHeaderField(const HeaderFields& headers, std::string_view name);

// Percent-decoding of a path segment; invalid escapes stay as they are.
std::string UnescapePath(std::string_view raw);
// Whether the text is an IPv4 or IPv6 address literal.
bool IsIpLiteral(std::string_view text);

}  // namespace vantora::baseapp::http

#endif  // VANTORA_BASE_APPLICATION_HTTP_ROUTER_H_
