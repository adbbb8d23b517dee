/*
 * Sends HTTP/1.1 requests through libcurl and gathers each answer into a Response, bounded in size
 * and ended by the caller's context. Do first checks the context, URL, headers, proxy and form
 * files, then borrows an easy/multi pair from the pool, sets its options afresh and lets Perform
 * drive it while the callbacks fill a Transfer on Do's stack. Afterwards the order of the checks
 * decides whether the caller gets a response or which cause the error names. The pool, behind its
 * own mutex, is the state that requests on one client share and change.
 */
#include "commons/pkg/utils/netutil/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::netutil {
namespace {

// Process-wide by nature: the transfer library's global set-up is once per process.
void GlobalInit() {
  // Both NewHttpClient and UrlHost come through here, since a URL may be parsed before a client
  // exists. call_once makes concurrent first callers wait until the set-up has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The method as transport errors name it ("Get", "Post").
std::string MethodTitle(std::string_view method) {
  // Lower-casing first makes "POST" and "post" both give "Post". toupper is undefined for negative
  // values, hence the cast to unsigned char.
  std::string out = strutil::ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// An empty result means the code is not in the table; StatusLine relies on that to choose its
// fallback text.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Accepts printable ASCII other than space and the listed separators: "X-Id" passes, "X Id" and
// "X:Id" do not. The unsigned value puts bytes from 0x80 up under the second test.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// What Do shares with the libcurl callbacks, which get it as their user pointer. The callbacks run
// inside curl_multi_perform on Do's own thread, so no lock is needed, but the object and the
// borrowed context must outlive Perform.
struct Transfer {
  const Context* ctx = nullptr;
  std::int64_t limit = 0;
  // Set from a declared length or from bytes received. libcurl reports a callback's refusal as a
  // plain write error, so Do needs this flag to name the real cause.
  bool too_large = false;
  bool head_done = false;  // the final answer's head has arrived
  Response response;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Counts what is already held: with a limit of 10 and 8 bytes stored, a chunk of 2 is kept and a
  // chunk of 3 is refused whole. The body never passes the limit, and the part read earlier stays
  // available.
  if (static_cast<std::int64_t>(t->response.body.size() + len) > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, len);
  return len;
}

// libcurl calls this once per complete head line, status line and closing blank line included.
// Returning anything but the full length ends the transfer, so lines that are merely skipped still
// return len.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 100 Continue or a proxy's answer).
    t->response.headers.clear();
    t->head_done = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_done = true;
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(strutil::TrimSpace(line.substr(0, colon)));
  std::string value(strutil::TrimSpace(line.substr(colon + 1)));
  if (strcasecmp(name.c_str(), "Content-Length") == 0) {
    // Refuse at once what could never fit rather than read it first.
    char* end = nullptr;
    const long long declared = std::strtoll(value.c_str(), &end, 10);
    // When no digit was read, `end` still equals the start and the value is stored without being
    // judged. A number too big for long long comes back as the largest one, which is above any
    // smaller limit.
    if (end != value.c_str() && declared > t->limit) {
      t->too_large = true;
      return 0;
    }
  }
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

// A non-zero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK, the code Perform also uses
// for an ended context, so Do treats both alike.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->IsDone() ? 1 : 0;
}

// Raised to at least 1 because libcurl reads 0 as "not set": a deadline with 0 or -5 ms left
// becomes a 1 ms time-out instead of no time-out.
long Millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<long long>(1, d.count()));
}

// A transfer and the multi handle that drives it. The multi handle holds
// the connection cache, so the pair stays together between requests.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Null members are skipped so that Take can pass a pair of which only one half could be made.
void Cleanup(Handle h) {
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
}

// Handles kept between requests: each keeps its connections open, so a later
// request to the same peer reuses one. A handle serves one request at a time.
class HandlePool {
 public:
  explicit HandlePool(std::size_t max_idle) : max_idle_(max_idle) {}
  ~HandlePool() {
    // Frees only the pairs that were given back; a borrowed one is not in the list. The pool must
    // therefore outlive the requests that use it.
    for (Handle h : idle_) Cleanup(h);
  }
  std::optional<Handle> Take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        // The pair returned last goes out first, as its connections are the likeliest to be still
        // open. New pairs are made after the lock is released, so that work holds up no other
        // request.
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      Cleanup(h);
      return std::nullopt;
    }
    return h;
  }
  void Give(Handle h) {
    // Options go, live connections stay.
    curl_easy_reset(h.easy);
    {
      MutexLock lock(mu_);
      // The bound is on idle pairs, not on running requests: with a maximum of 16, 20 requests may
      // run at once, and if all end with none starting, 16 pairs stay and 4 are freed.
      if (idle_.size() < max_idle_) {
        idle_.push_back(h);
        return;
      }
    }
    // Reached with the lock released, since closing connections may take time.
    Cleanup(h);
  }

 private:
  const std::size_t max_idle_;
  Mutex mu_;
  std::vector<Handle> idle_ GUARDED_BY(mu_);
};

// Runs the transfer on its own multi handle rather than through
// curl_easy_perform, whose only way to hear of a cancelled context is the
// progress callback, called about once a second while a peer is silent: a
// stop would lose up to that second. Here the context's end wakes the wait.
CURLcode Perform(const Handle& h, const Context& ctx) {
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  const DoneChannel& done = ctx.Done();
  CURLM* multi = h.multi;
  // curl_multi_wakeup may be called from another thread while this one polls. A wake-up sent
  // before the poll makes the next poll return at once, so a context that ends between the
  // IsClosed check and the poll is not missed.
  const DoneChannel::CallbackId wake = done.OnClose([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  for (bool finished = false; !finished;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    // Looked at only after the finished messages, so a transfer that completed in this pass keeps
    // its own result even if the context has ended meanwhile.
    if (done.IsClosed()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // libcurl shortens the wait to its own next time-out.
    if (curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // The callback holds the bare multi handle, which may next be freed or lent to another request,
  // so it must be taken off before returning.
  if (wake != 0) done.RemoveCallback(wake);
  // Every path after the successful add comes here. It drops an unfinished transfer and detaches
  // the easy handle so that the next request can add it again.
  curl_multi_remove_handle(h.multi, h.easy);
  return result;
}

// The options stay fixed after construction. The pool is mutable so that the const Do can borrow
// from it, and its own lock lets several threads share one client.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options)
      : options_(options), pool_(options.max_idle_transfers) {
    // Zero or less means the default, not "unlimited"; a limit of 0 would make OnBody refuse the
    // first byte.
    if (options_.max_response_bytes <= 0) options_.max_response_bytes = kDefaultMaxResponseBytes;
  }

  Result<Response> Do(const Context& ctx, const Request& request) const override;

 private:
  HttpClientOptions options_;
  mutable HandlePool pool_;
};

Result<Response> CurlHttpClient::Do(const Context& ctx, const Request& request) const {
  const std::string title = MethodTitle(request.method);
  auto fail = [&](std::string detail, const ErrorKind& kind = kGenericError) {
    return std::unexpected(Error(Format("%s %q: %s", title, request.url, detail), kind));
  };
  // Comes first so that an ended context costs no handle, and keeps the context's own error kind.
  if (auto err = ctx.Err()) {
    return std::unexpected(Errorf(err->Kind(), "%s %q: %w", title, request.url, *err));
  }
  if (auto host = UrlHost(request.url); !host) return std::unexpected(host.error());
  if (auto st = CheckHeaders(request.headers); !st) return std::unexpected(st.error());
  std::string proxy_url;
  if (UsesProxy(request.url, request.proxy)) {
    proxy_url = Format("http://%s:%d", request.proxy->host, request.proxy->port);
    if (auto parsed = UrlHost(proxy_url); !parsed) {
      return fail(Format("proxyconnect: %s", parsed.error()), kInvalidUrl);
    }
  }
  for (const FormPart& part : request.form) {
    if (part.file && !std::filesystem::is_regular_file(*part.file)) {
      return fail(Format("open %s: not a readable file", part.file->string()));
    }
  }

  std::optional<Handle> handle = pool_.Take();
  if (!handle) return fail("cannot make a transfer");
  CURL* const curl = handle->easy;
  // Gives the pair back on every return path from here on. The deleter does not free `curl`; Give
  // decides whether the pair is kept.
  std::unique_ptr<CURL, std::function<void(CURL*)>> curl_guard(
      curl, [this, h = *handle](CURL*) { pool_.Give(h); });

  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.limit = options_.max_response_bytes;
  // Starts empty so that a first byte of NUL later means libcurl wrote no detail, in which case
  // the general text for the result code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which does not work in a process with many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options_.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options_.insecure_skip_verify ? 0L : 2L);
  if (options_.tls) {
    // Copied by libcurl; the blob options take no const pointer.
    const auto blob = [](const std::string& pem) {
      return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    };
    curl_blob ca = blob(options_.tls->ca_pem);
    curl_blob cert = blob(options_.tls->cert_pem);
    curl_blob key = blob(options_.tls->key_pem);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    // The built-in folder of the system's authorities would be trusted
    // beside the given ones.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
  }
  if (options_.stall_timeout.count() > 0) {
    // Ends a transfer that stays below 1 byte per second for the given time. libcurl counts whole
    // seconds, so 2500 ms acts as 2 s, and 300 ms is raised to 1 s because 0 would switch the
    // check off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        curl, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::seconds>(options_.stall_timeout).count())));
  }
  // The shorter of the client's time-out and the context's remaining time wins: with 30 s and 5 s
  // left, the limit is 5 s and deadline_is_limit is set, so that a time-out is later reported as
  // the context's.
  std::optional<std::chrono::milliseconds> limit;
  if (options_.timeout.count() > 0) limit = options_.timeout;
  bool deadline_is_limit = false;
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (!limit || left < *limit) {
      limit = left;
      deadline_is_limit = true;
    }
  }
  if (limit) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, Millis(*limit));
  // An empty text also keeps the environment's proxies away: a bearer token
  // for the local router must never reach a proxy by accident.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
  // A non-empty proxy_url implies that request.proxy is set, because UsesProxy returned true.
  if (!proxy_url.empty() && !request.proxy->user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, request.proxy->user.c_str());
    if (!request.proxy->password.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
    }
  }

  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // POST, PUT and PATCH count as sending a body even when it is empty, so the request states a
  // length of 0. A GET with a body is kept out of the plain GET branch and sent as a custom
  // method.
  const bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // libcurl reads the form while sending, so it must stay alive until Perform has returned.
  std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(nullptr, curl_mime_free);
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(curl));
    for (const FormPart& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        // Read from disk while sending, never whole into memory.
        curl_mime_filedata(p, part.file->c_str());
        if (!part.file_name.empty()) curl_mime_filename(p, part.file_name.c_str());
      } else {
        // The explicit size keeps values that contain NUL bytes whole.
        curl_mime_data(p, part.value.data(), part.value.size());
      }
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
    // Setting a form already makes the request a POST; only another method needs naming.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && !sends_body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl that no body will follow. Merely renaming the method to HEAD would leave it
    // waiting for the bytes that Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (sends_body) {
      // The explicit size keeps NUL bytes in the body. libcurl does not copy the data, so
      // request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
    // To libcurl "Name:" means "leave this header out", while "Name;" means "send it with an empty
    // value".
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl would add a form content type of its own to a plain body.
  if (!has_content_type && request.form.empty()) list = curl_slist_append(list, "Content-Type:");
  // Removes the "Expect: 100-continue" that libcurl may add to larger bodies, which would make it
  // wait for the peer's go-ahead before sending.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // Without this libcurl never calls the progress function.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode rc = Perform(*handle, ctx);
  // Comes before the error paths, so that an answer whose head arrived can be returned with a
  // partial body. An ended context is excluded and stays an error.
  if (request.body_errors_in_response && transfer.head_done && !ctx.Err() &&
      (transfer.too_large || rc != CURLE_OK)) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The blank line after an interim head such as 100 Continue also sets head_done; this keeps
    // such a head from passing as the answer.
    if (status >= 200) {
      transfer.response.status_code = static_cast<int>(status);
      transfer.response.body_error =
          transfer.too_large
              ? Error(Format("response body exceeds the limit of %d bytes",
                             options_.max_response_bytes),
                      kBodyTooLarge)
              : Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
      return std::move(transfer.response);
    }
  }
  // Must precede the check of rc, whose write error would otherwise hide the size limit.
  if (transfer.too_large) {
    return fail(Format("response body exceeds the limit of %d bytes", options_.max_response_bytes),
                kBodyTooLarge);
  }
  if (rc != CURLE_OK) {
    std::optional<Error> ctx_err = ctx.Err();
    if (!ctx_err && deadline_is_limit && rc == CURLE_OPERATION_TIMEDOUT) {
      // The transfer's time-out was the context's deadline, which may be a
      // hair away from passing on the context's own clock.
      ctx_err = DeadlineExceededError();
    }
    // Only these two results can stem from the context. A refused connection keeps its own error
    // even when the context ends at the same moment.
    if (ctx_err && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
      return std::unexpected(Errorf(ctx_err->Kind(), "%s %q: %w", title, request.url, *ctx_err));
    }
    // Time-outs from the client's own whole-request, connect or stall setting end up here and
    // still carry kDeadlineExceeded.
    return fail(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc),
                rc == CURLE_OPERATION_TIMEDOUT ? kDeadlineExceeded : kGenericError);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  transfer.response.status_code = static_cast<int>(status);
  transfer.response.content_length = static_cast<std::int64_t>(length);
  return std::move(transfer.response);
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string wanted(name);
  // Walks from the back so that the last of several equal names wins. A missing header and an
  // empty one both give "".
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (strcasecmp(it->first.c_str(), wanted.c_str()) == 0) return it->second;
  }
  return "";
}

std::string StatusLine(int status_code) {
  const std::string_view reason = ReasonPhrase(status_code);
  // A code outside the table, such as 299, gives "299 status code 299".
  if (reason.empty()) {
    return std::to_string(status_code) + " status code " + std::to_string(status_code);
  }
  return std::to_string(status_code) + " " + std::string(reason);
}

std::string Response::Status() const { return StatusLine(status_code); }

HttpClientPtr NewHttpClient(HttpClientOptions options) {
  GlobalInit();
  return std::make_shared<CurlHttpClient>(options);
}

Result<std::string> UrlHost(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
  const std::string text(url);
  // With no flags libcurl demands a scheme, so "example.com/x" fails as kInvalidUrl instead of
  // being guessed at.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h.get(), CURLUPART_HOST, &host, 0);
  if (rc != CURLUE_OK) {
    return std::unexpected(Errorf(kInvalidUrl, "parse %q: %s", text, curl_url_strerror(rc)));
  }
  // libcurl allocated the text, so it is copied and then released with curl_free. After a failure
  // there is nothing to release.
  std::string out(host);
  curl_free(host);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = strutil::ToLower(host);
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  // libcurl resolves these names itself, to loopback, without asking DNS.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // UrlHost gives IPv6 hosts in brackets, which inet_pton does not take: "[::1]" becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool UsesProxy(std::string_view url, const std::optional<ProxySettings>& proxy) {
  if (!proxy || proxy->host.empty()) return false;
  auto host = UrlHost(url);
  // A URL that does not parse also gives false, so false alone does not prove a loopback host; Do
  // has checked the URL before it asks.
  return host && !IsLoopbackHost(*host);
}

Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // The empty name needs its own test because all_of is true for an empty range.
    const bool bad_name = name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar);
    if (bad_name) {
      return std::unexpected(
          Errorf(kInvalidHeader, "net/http: invalid header field name %q", name));
    }
    // The length 3 is needed for the NUL to be part of the search set; without it the view would
    // end before the NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // A line break would let a value smuggle further headers or a second
      // request onto the wire.
      return std::unexpected(
          Errorf(kInvalidHeader, "net/http: invalid header field value for %q", name));
    }
  }
  return OkStatus();
}

}  // namespace vantora::netutil
