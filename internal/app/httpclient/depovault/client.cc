/*
 * Sends requests to Depovault through the local router and turns the answers into results or
 * errors. Each call opens a CallSpan first and passes the span's context to the transport, so the
 * request belongs to that span. Uploads open the file once, send it through that descriptor on
 * each attempt, and compare its state before and after, so that a 200 counts only for an unchanged
 * file. The other calls make a single attempt and read a JSON field or just the status. The client
 * keeps no state between calls beyond its options; token and tenant come with the call.
 */
#include "internal/app/httpclient/depovault/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "commons/pkg/core/format.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::app::httpclient::depovault {
namespace {

constexpr std::string_view kUploadFailed = "failed to upload file to Depovault";
// Shared by GetVersion, GetSaaSEnv and PingDepovault, so this text alone does not tell which of
// them failed; the log lines and spans do.
constexpr std::string_view kFetchFailed = "failed to fetch base URL from Depovault";

// What tells one state of a file from another: device and inode show which file it is, size and
// modification time whether its content was touched. Times compare down to the nanosecond, so two
// writes within one second can still differ.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  bool operator==(const FileState& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A failed call gives nullopt, which is unequal to any state that was taken. A path that has
// vanished since then thus counts as changed.
std::optional<FileState> State(int rc, const struct stat& st) {
  if (rc != 0) return std::nullopt;
  return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}
std::optional<FileState> Stat(int fd) {
  struct stat st;
  const int rc = ::fstat(fd, &st);
  return State(rc, st);
}
// What the path names now, itself if a link.
std::optional<FileState> LStat(const std::string& path) {
  struct stat st;
  const int rc = ::lstat(path.c_str(), &st);
  return State(rc, st);
}

// The file to send, never through a link and never a pipe or device put in
// its place.
int OpenToSend(const std::string& file) {
  // O_NOFOLLOW makes open fail with ELOOP if the last path component is a link. O_NONBLOCK keeps
  // the open of a pipe without a writer from hanging, so the check below gets to refuse it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  struct stat st;
  // The type is checked on the open descriptor, not on the path, so nothing can be swapped in
  // between check and use.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close(), which may change errno itself; the caller builds its message from this
    // value.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The span of one call, ended when the call returns.
class CallSpan {
 public:
  CallSpan(const baseapp::opentracing::TracerPtr& tracer, const Context& ctx, std::string_view name)
      : ctx_(ctx) {
    // Without a tracer, ctx_ stays the caller's context and finish_ stays empty, so the destructor
    // has nothing to end.
    if (tracer) std::tie(ctx_, finish_) = tracer->StartSpanFromContext(ctx, name);
  }
  ~CallSpan() {
    if (finish_) finish_();
  }
  // A copy would end the same span a second time.
  CallSpan(const CallSpan&) = delete;
  CallSpan& operator=(const CallSpan&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  baseapp::opentracing::SpanCloseFunction finish_;
};

class Client final : public DepovaultClient {
 public:
  explicit Client(ClientOptions o) : o_(std::move(o)) {
    // Lets the methods log without testing for null.
    if (!o_.logger) o_.logger = log::NilLogger();
  }

  ExternalQUARNDepovault GetExternalQUARNDepovault() const override { return o_.external; }

  Result<std::string> ShipLogFile(const Context& parent, const std::string& path,
                                  const std::string& file,
                                  const std::map<std::string, std::string>& fields, int retries,
                                  const std::optional<std::string>& token,
                                  bool multi_tenant) const override {
    const CallSpan span(o_.tracer, parent, "ShipLogFile");
    const Context& ctx = span.ctx();
    // Checked inside the span but before the file is opened, so a call without a token touches
    // neither disk nor network. An empty token is not refused here.
    if (!token) return std::unexpected(Error("Invalid Token"));
    o_.logger->Debugfc(ctx, "post url for shipping log files: %s", path);
    o_.logger->Debugfc(ctx, "params received : %+v", fields);
    const int fd = OpenToSend(file);
    if (fd < 0) {
      const Error err =
          Errorf("open %s: %s", file,
                 errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno));
      o_.logger->Errorfc(ctx, "Error opening file %s", err);
      return std::unexpected(err);
    }
    // Closes the descriptor on each return below. It has to stay open through the last attempt and
    // the final comparison, since the form part names the file by its descriptor number.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Taken before the first byte is sent, so a change during any of the attempts shows in the
    // comparison after the 200.
    const auto before = Stat(fd);
    httpclient::HttpRequest request;
    request.method = "POST";
    request.url = o_.router_url + "/" + path;
    // The part needs an explicit file name, as the /proc path ends in a number:
    // "/var/log/a.log.gz" is sent as "a.log.gz", and a name without a slash is sent whole.
    const std::size_t slash = file.rfind('/');
    // The file is streamed from disk by the transport, on every attempt anew,
    // through the descriptor opened here: the same file, whatever takes its
    // name meanwhile.
    request.form.push_back({.name = "logFile",
                            .file = std::filesystem::path("/proc/self/fd") / std::to_string(fd),
                            .file_name = slash == std::string::npos ? file : file.substr(slash + 1),
                            .content_type = "application/octet-stream"});
    for (const auto& [name, value] : fields) request.form.push_back({.name = name, .value = value});
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (multi_tenant) {
      request.headers.emplace_back(std::string(kTenantIdHeader),
                                   multitenant::TenantIdFromContext(ctx).String());
    }
    Result<httpclient::HttpResponse> response = o_.http->Do(ctx, request);
    // Only a transport failure is retried; an answer with any status ends the loop. With `retries`
    // 2 there are at most three requests, and with 0 or less just the first. A context that is
    // done stops further attempts, and the last error is returned.
    for (int attempt = 0; !response && attempt < retries && !ctx.IsDone(); ++attempt) {
      response = o_.http->Do(ctx, request);
      if (!response) o_.logger->Debugfc(ctx, "Error while making http call %s", response.error());
    }
    if (!response) return std::unexpected(response.error());
    o_.logger->Debugfc(ctx, "Got HTTP %d from Depovault", response->status_code);
    if (response->status_code == 200) {
      // A file that changed while it was sent arrived incomplete or mixed.
      // Also when the path names another file now: the caller removes or
      // keeps what lies there as what was sent.
      if (Stat(fd) != before || LStat(file) != before) {
        return std::unexpected(Errorf("file %s changed while it was uploaded", file));
      }
      return response->body;
    }
    // Any status but 200 ends up here, 204 and 302 included. For example, 400 is logged at debug
    // level, 404 as a warning, and 302 or 503 as an error.
    const int status = response->status_code;
    // A refused request (400) is the caller's to report, once per file it
    // names rather than at every run.
    const auto level = status == 400                    ? log::Level::kDebug
                       : status >= 400 && status <= 499 ? log::Level::kWarn
                                                        : log::Level::kError;
    // Asked first so that the message, which holds the whole response body, is not built for a
    // level that is off.
    if (o_.logger->ShouldLog(level, ctx)) {
      o_.logger->Log(
          level, ctx,
          FormatEscaped("Upload file to Depovault API returned: %d %s", status, response->body));
    }
    return std::unexpected(httpclient::NewHttpStatusError(status, std::string(kUploadFailed)));
  }

  Result<std::string> GetVersion(const Context& parent, const std::string& token,
                                 bool multi_tenant) const override {
    o_.logger->Debugfc(parent, "Fetching Depovault version");
    const CallSpan span(o_.tracer, parent, "GetVersion");
    const Context& ctx = span.ctx();
    httpclient::HttpRequest request;
    request.url = Format(kVersionPath, o_.router_url);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    if (multi_tenant) {
      request.headers.emplace_back(std::string(kTenantIdHeader),
                                   multitenant::TenantIdFromContext(ctx).String());
    }
    auto response = o_.http->Do(ctx, request);
    if (!response) {
      o_.logger->Infofc(ctx, "Error processing request: %s", response.error());
      return std::unexpected(response.error());
    }
    o_.logger->Debugfc(ctx, "Got HTTP %d from Depovault", response->status_code);
    if (response->status_code != 200) {
      o_.logger->Errorfc(ctx, "Fetch base URL from Depovault returned: %d %s",
                         response->status_code, response->body);
      return std::unexpected(
          httpclient::NewHttpStatusError(response->status_code, std::string(kFetchFailed)));
    }
    // With exceptions turned off, bad JSON comes back as a discarded value instead of being
    // thrown.
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      const Error err("invalid character in the version answer: not a JSON object");
      o_.logger->Infofc(ctx, "Error parsing response body: %s", err);
      return std::unexpected(err);
    }
    auto it = body.find("version");
    // A missing or null version is still a success and yields the text that Go's formatting prints
    // for a nil string argument. Callers must not take success as proof of a real version number.
    if (it == body.end() || it->is_null()) return std::string("%!s(<nil>)");
    if (it->is_string()) return it->get<std::string>();
    // Other JSON types are returned as their JSON text, so {"version":7} gives "7".
    return it->dump();
  }

  Result<bool> GetSaaSEnv(const Context& parent, const std::string& token) const override {
    o_.logger->Debugfc(parent, "Fetching SaaS details from Depovault");
    const CallSpan span(o_.tracer, parent, "GetSaaSEnv");
    const Context& ctx = span.ctx();
    httpclient::HttpRequest request;
    request.url = Format(kSaasPath, o_.router_url);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    auto response = o_.http->Do(ctx, request);
    if (!response) return std::unexpected(response.error());
    o_.logger->Debugfc(ctx, "Got HTTP %d from Depovault", response->status_code);
    if (response->status_code != 200) {
      o_.logger->Errorfc(ctx, "Fetch get SaaS env from Depovault returned: %d %s",
                         response->status_code, response->body);
      return std::unexpected(
          httpclient::NewHttpStatusError(response->status_code, std::string(kFetchFailed)));
    }
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return std::unexpected(Error("the SaaS answer is not a JSON object"));
    }
    auto it = body.find("saas");
    // A missing field means false, but a field of another type is an error. Null counts as another
    // type here, unlike in GetVersion.
    if (it == body.end()) return false;
    if (!it->is_boolean())
      return std::unexpected(Error("the SaaS answer's \"saas\" is not a boolean"));
    return it->get<bool>();
  }

  // Sends no token and ignores the body of a 200. The result is either true or an error, never
  // false, so callers learn of a failure from the error.
  Result<bool> PingDepovault(const Context& parent) const override {
    o_.logger->Infofc(parent, "Checking depovault ping");
    const CallSpan span(o_.tracer, parent, "PingDepovault");
    const Context& ctx = span.ctx();
    httpclient::HttpRequest request;
    request.url = Format(kPingPath, o_.router_url);
    auto response = o_.http->Do(ctx, request);
    if (!response) {
      o_.logger->Infofc(ctx, "Error processing request: %s", response.error());
      return std::unexpected(response.error());
    }
    o_.logger->Infofc(ctx, "Got HTTP %d from Depovault", response->status_code);
    if (response->status_code == 200) return true;
    o_.logger->Errorfc(ctx, "Fetch base URL from Depovault returned: %d %s", response->status_code,
                       response->body);
    return std::unexpected(
        httpclient::NewHttpStatusError(response->status_code, std::string(kFetchFailed)));
  }

 private:
  ClientOptions o_;
};

}  // namespace

// `options.http` must be set, since the calls use it unchecked. The logger and the tracer may be
// null.
DepovaultClientPtr NewDepovaultClient(ClientOptions options) {
  return std::make_shared<Client>(std::move(options));
}

}  // namespace vantora::app::httpclient::depovault
