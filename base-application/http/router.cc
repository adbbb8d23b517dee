/*
 * Matches a request to a registered route and runs that route's chain of steps over a shared
 * RequestContext, whose ResponseWriter collects the answer in memory. Groups copy their steps into
 * each route at registration, so Engine::Serve needs a single lookup before RequestContext::Next
 * drives the chain. When no route matches, ServeRequest tries the path with its trailing slash
 * toggled, then other methods, and answers with a redirect, 405 or 404 behind the global steps.
 * File answering sits on the same writer and settles conditional and range headers before choosing
 * a body. Routes must be registered before serving starts, because matches are pointers into the
 * route table.
 */
#include "base-application/http/router.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/httpfront/url.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::baseapp::http {
namespace {

using strutil::EqualFold;

// Yields at least one segment, and keeps empty ones: "/" gives one empty segment, and "/a//b/"
// gives "a", "", "b", "". This is why "/a" and "/a/" are different routes. It must split exactly
// as SegmentCursor does, since MatchSegments compares the two piece by piece.
std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.emplace_back(path.substr(start));
      break;
    }
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// The segments of a request path one after another, as SplitSegments makes
// them, without copying them.
class SegmentCursor {
 public:
  // Drops one leading slash as SplitSegments does. Done() starts out false even for an empty path,
  // so that the single empty segment of "/" is still handed out.
  explicit SegmentCursor(std::string_view path)
      : rest_(path.starts_with('/') ? path.substr(1) : path) {}

  bool Done() const { return done_; }
  // The text from the next segment on.
  std::string_view Rest() const { return rest_; }
  std::string_view Next() {
    const std::size_t slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      // The last segment has no slash after it. The separate flag is needed because an empty rest_
      // is ambiguous: after "a" of "/a/" the rest is empty, yet one empty segment is still to
      // come.
      done_ = true;
      return std::exchange(rest_, {});
    }
    const std::string_view segment = rest_.substr(0, slash);
    rest_.remove_prefix(slash + 1);
    return segment;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Whether `path` matches the route's segments; counts the static segments
// that matched, and fills the parameters when asked for.
bool MatchSegments(const std::vector<std::string>& patterns, std::string_view path, int& statics,
                   std::vector<std::pair<std::string, std::string>>* params) {
  SegmentCursor cursor(path);
  statics = 0;
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && pattern.front() == '*') {
      if (params != nullptr) {
        std::string rest;
        if (!cursor.Done()) {
          rest += '/';
          rest += cursor.Rest();
        }
        params->emplace_back(pattern.substr(1), UnescapePath(rest));
      }
      return true;
    }
    // The path ran out before the pattern did.
    if (cursor.Done()) return false;
    const std::string_view segment = cursor.Next();
    if (!pattern.empty() && pattern.front() == ':') {
      // A ':' parameter needs some text, so "/users/:id" does not match "/users/".
      if (segment.empty()) return false;
      if (params != nullptr) params->emplace_back(pattern.substr(1), UnescapePath(segment));
    } else if (pattern == segment) {
      // Static segments are compared with the raw, still percent-encoded text; decoding is applied
      // to parameter values alone. The count is what Match ranks candidates by.
      ++statics;
    } else {
      return false;
    }
  }
  // Segments left over in the path mean that the route is too short for it.
  return cursor.Done();
}

// Joins with exactly one slash at the seam: "/" and "v1" give "/v1", "/api/" and "/x" give
// "/api/x". A trailing slash of `relative` is kept, as it is part of the route, while an empty
// `relative` returns the base unchanged.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  if (out.empty()) out = "/";
  return out;
}

// Every peer is trusted as a proxy, so a header is valid when all of its
// addresses parse, and then its leftmost address is the client.
std::optional<std::string> ValidateIpHeader(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = header.find(',', start);
    // For the last item the count is npos, which takes everything up to the end.
    items.push_back(header.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (std::size_t i = items.size(); i-- > 0;) {
    const std::string_view ip = strutil::TrimOws(items[i]);
    if (!IsIpLiteral(ip)) return std::nullopt;
    if (i == 0) return std::string(ip);
  }
  return std::nullopt;
}

// Gives one spelling per address, or the empty text when `text` is not an address, which ClientIP
// takes to mean that the peer is unknown.
std::string CanonicalIp(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  // inet_pton takes only the dotted quad without leading zeros, which is
  // already the canonical form.
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return s;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      return inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    }
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return "";
}

constexpr std::string_view k404Body = "404 page not found";
constexpr std::string_view k405Body = "405 method not allowed";

}  // namespace

std::string UnescapePath(std::string_view raw) { return httpfront::Unescape(raw); }

// The pointer leads into `headers` and holds only as long as that vector is neither changed nor
// destroyed.
const std::string* FindHeaderField(const HeaderFields& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

bool IsIpLiteral(std::string_view text) {
  // The length check keeps an overlong header item from being copied; the copy is needed because
  // inet_pton wants a terminated string.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string s(text);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

// Ignores codes of zero or less. Once something has been written the status is frozen, so a late
// call has no effect and reports no error.
void ResponseWriter::WriteHeader(int code) {
  if (code > 0 && !Written()) status_ = code;
}

// Moves size_ from -1 to 0, which is what Written() tests. Calling it again changes nothing, so
// ServeRequest can call it after any chain.
void ResponseWriter::WriteHeaderNow() {
  if (!Written()) size_ = 0;
}

// Even empty data marks the answer as written, so the status has to be set before this call.
void ResponseWriter::Write(std::string_view data) {
  WriteHeaderNow();
  body_.append(data);
  size_ += static_cast<std::int64_t>(data.size());
}

// Removes every field of that name first, in whatever letter case, and then appends, so exactly
// one remains. AddHeader skips the removal and lets a name repeat.
void ResponseWriter::SetHeader(std::string_view name, std::string value) {
  DelHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void ResponseWriter::AddHeader(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::optional<std::string> ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

RequestContext::RequestContext(IncomingRequest request, const Engine* engine)
    : request_(std::move(request)), engine_(engine) {}

std::optional<std::string> RequestContext::FindHeader(std::string_view name) const {
  if (const std::string* value = FindHeaderField(request_.headers, name)) return *value;
  return std::nullopt;
}

std::string RequestContext::GetHeader(std::string_view name) const {
  return FindHeader(name).value_or(std::string());
}

// For "/a?b=1" the result is "/a". The decoded path stands in when the target has nothing before
// its query. The view points into request_, so it must not outlive the context.
std::string_view RequestContext::RawPath() const {
  std::string_view target = request_.target;
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  if (target.empty()) return request_.path;
  return target;
}

const std::string& RequestContext::FullPath() const {
  // The result is a reference, so the empty text needs storage that outlives the call.
  static const std::string kNoRoute;
  return full_path_ == nullptr ? kNoRoute : *full_path_;
}

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

// Without a parsable peer address the headers are not consulted at all. A header with one bad
// address is passed over whole: a malformed X-Forwarded-For leads on to X-Real-IP, and then to the
// peer's own address in canonical form.
std::string RequestContext::ClientIP() const {
  std::string remote = CanonicalIp(request_.remote_addr);
  if (remote.empty()) return "";
  for (std::string_view header : {"X-Forwarded-For", "X-Real-IP"}) {
    if (const std::string* value = FindHeaderField(request_.headers, header)) {
      if (auto ip = ValidateIpHeader(*value)) return *ip;
    }
  }
  return remote;
}

// A transfer coding other than "identity" takes precedence over Content-Length. A length that is
// negative, too large for 64 bits or followed by other text, such as "12a", also gives -1.
std::int64_t RequestContext::RequestContentLength() const {
  const std::string te = GetHeader("Transfer-Encoding");
  if (!te.empty() && !EqualFold(te, "identity")) return -1;
  const auto cl = FindHeader("Content-Length");
  if (!cl) return 0;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
  if (ec != std::errc() || ptr != cl->data() + cl->size() || v < 0) return -1;
  return v;
}

// A step may call this itself to run the later steps and then do work after them. With three steps
// where the first calls Next(), the inner loop runs steps 1 and 2 and leaves index_ at 3; back in
// the outer loop it becomes 4 and the loop ends, so no step runs twice. A step that does not call
// it is simply followed by the next one.
void RequestContext::Next() {
  ++index_;
  while (handlers_ != nullptr && index_ >= 0 && index_ < static_cast<int>(handlers_->size())) {
    (*handlers_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

// The index lies far beyond any real chain length, so every active Next() loop stops after its
// current step. Those loops still increment it, which is why IsAborted tests with >= and not ==.
void RequestContext::Abort() { index_ = kAbortIndex; }

bool RequestContext::IsAborted() const { return index_ >= kAbortIndex; }

void RequestContext::AbortWithStatus(int code) {
  Status(code);
  // Marks the answer as written, so steps that finish afterwards can no longer change the status.
  writer_.WriteHeaderNow();
  Abort();
}

void RequestContext::AbortWithError(int code, const httperror::Error& error) {
  Abort();
  JsonText(code, error.Json());
}

// Derives a new context from the current one and keeps that in its place, so earlier values stay
// behind it.
void RequestContext::Set(std::string_view key, std::any value) {
  values_ctx_ = WithValue(values_ctx_, key, std::move(value));
}

void RequestContext::Header(std::string_view name, std::string value) {
  if (value.empty()) {
    writer_.DelHeader(name);
  } else {
    writer_.SetHeader(name, std::move(value));
  }
}

void RequestContext::Data(int code, std::string_view content_type, std::string_view body) {
  // The status must come before Write, which freezes it.
  Status(code);
  writer_.SetHeader("Content-Type", std::string(content_type));
  writer_.Write(body);
}

void ResponseWriter::SetFileBody(FileBody file) {
  WriteHeaderNow();
  // The file's length replaces the count of written text, so Size() reports what will be sent. For
  // a partial answer that is the range's length, not the file's.
  size_ = file.length;
  file_ = std::move(file);
}

namespace {

// The outcome of one conditional header: absent, holds, or fails.
enum class Cond { kNone, kTrue, kFalse };

// A date in any of the three forms HTTP allows.
std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    // The whole text has to be used up; otherwise the next form is tried. timegm reads the fields
    // as UTC, whatever the local time zone.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// The entity tag at the start of `text` (with its W/ and quotes) and what
// follows it; an empty tag when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view text) {
  text = strutil::TrimOws(text);
  // The quote is looked for after an optional W/ prefix, but the returned tag keeps the prefix so
  // that the strong comparison can tell weak tags apart.
  std::size_t start = text.starts_with("W/") ? 2 : 0;
  if (text.size() - start < 2 || text[start] != '"') return {};
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    // Bytes from 0x80 up are allowed in a tag; the unsigned type keeps them from comparing as
    // negative numbers.
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    if (!(ch == 0x21 || (ch >= 0x23 && ch <= 0x7E) || ch >= 0x80)) return {};
  }
  return {};
}

// A weak tag begins with W, not a quote, so it never matches here, not even against itself.
bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}
// Compares without the W/ prefix, so W/"a" and "a" count as equal.
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: `star` when "*" is met, else whether one
// matches `etag` by `match`; kNone for no header.
Cond MatchETags(const std::optional<std::string>& header, std::string_view etag, bool weak,
                Cond on_match, Cond otherwise) {
  // A header that is present but empty is treated like a missing one.
  if (!header || header->empty()) return Cond::kNone;
  std::string_view rest = *header;
  for (;;) {
    rest = strutil::TrimOws(rest);
    if (rest.empty()) break;
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    // "*" matches even when the answer carries no entity tag.
    if (rest.front() == '*') return on_match;
    auto [tag, after] = ScanETag(rest);
    // A malformed tag ends the walk. Tags before it have already been compared; those after it are
    // ignored.
    if (tag.empty()) break;
    if (weak ? ETagWeakMatch(tag, etag) : ETagStrongMatch(tag, etag)) return on_match;
    rest = after;
  }
  return otherwise;
}

// A first byte and a count, unlike the header's form, where both ends are inclusive.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// The whole text must be a number that fits and is not negative; empty text is refused too.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// The byte ranges of a Range header over a file of `size` bytes.
RangeError ParseRanges(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kBytes = "bytes=";
  if (!header.starts_with(kBytes)) return RangeError::kInvalid;
  header.remove_prefix(kBytes.size());
  bool no_overlap = false;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view spec = strutil::TrimOws(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Empty items are skipped, so "bytes=" alone gives no ranges and no error, and File then sends
    // the whole file.
    if (spec.empty()) continue;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    const std::string_view first = strutil::TrimOws(spec.substr(0, dash));
    const std::string_view last = strutil::TrimOws(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // The last N bytes.
      auto n = ParseCount(last);
      if (last.empty() || !n) return RangeError::kInvalid;
      // With a size of 1000, "-200" gives start 800 and length 200. A count above the size is cut
      // down to it, so "-5000" covers the file from byte 0.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      auto from = ParseCount(first);
      if (!from) return RangeError::kInvalid;
      // A range that starts past the end is dropped, not refused at once. It becomes an error
      // below only when no other range remains.
      if (*from >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *from;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto to = ParseCount(last);
        if (!to || r.start > *to) return RangeError::kInvalid;
        // The last byte is inclusive and is held to the end of the file: "900-5000" of 1000 bytes
        // gives 999 - 900 + 1 = 100.
        r.length = std::min(*to, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

}  // namespace

// The caller sets ETag and Content-Type on the writer beforehand: the tag checks read ETag from
// there, and this method sets a Content-Type only for its 416 texts. The file is not opened here;
// its path, offset and length go to the writer as a FileBody.
bool RequestContext::File(const std::string& path, std::shared_ptr<void> hold) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int64_t size = st.st_size;
  const std::time_t modified = st.st_mtime;  // whole seconds, as the header carries it
  writer_.SetHeader("Last-Modified",
                    timeutil::FormatTime(std::chrono::system_clock::from_time_t(modified),
                                         timeutil::kHttpDate, timeutil::Zone::kUtc));
  const bool get_or_head = request_.method == "GET" || request_.method == "HEAD";
  const std::string etag = writer_.GetHeader("ETag").value_or("");
  const auto date_header = [&](std::string_view name) -> std::optional<std::time_t> {
    auto text = FindHeader(name);
    // A date that does not parse counts as a missing header, so the condition is ignored.
    return text && !text->empty() ? ParseHttpDate(*text) : std::nullopt;
  };

  // The preconditions, in the order HTTP gives them.
  Cond cond = MatchETags(FindHeader("If-Match"), etag, false, Cond::kTrue, Cond::kFalse);
  // The date condition is consulted only without If-Match, because the entity tag is the more
  // exact test.
  if (cond == Cond::kNone) {
    if (auto since = date_header("If-Unmodified-Since")) {
      cond = modified <= *since ? Cond::kTrue : Cond::kFalse;
    }
  }
  if (cond == Cond::kFalse) {
    Status(412);
    writer_.WriteHeaderNow();
    return true;
  }
  const auto not_modified = [&] {
    // A 304 carries no body, so the fields describing one are removed. Last-Modified stays only
    // when there is no entity tag to identify the version.
    writer_.DelHeader("Content-Type");
    writer_.DelHeader("Content-Encoding");
    if (!etag.empty()) writer_.DelHeader("Last-Modified");
    Status(304);
    writer_.WriteHeaderNow();
    return true;
  };
  // The outcomes are swapped compared with If-Match: here a matching tag makes the condition fail.
  // The comparison is the weak one, so W/ tags count.
  switch (MatchETags(FindHeader("If-None-Match"), etag, true, Cond::kFalse, Cond::kTrue)) {
    case Cond::kFalse:
      if (get_or_head) return not_modified();
      Status(412);
      writer_.WriteHeaderNow();
      return true;
    // If-Modified-Since matters only when If-None-Match is absent, so a tag that did not match is
    // not overruled by a date.
    case Cond::kNone:
      if (get_or_head) {
        if (auto since = date_header("If-Modified-Since"); since && modified <= *since) {
          return not_modified();
        }
      }
      break;
    case Cond::kTrue:
      break;
  }

  // A Range header counts unless an If-Range of a GET or HEAD names another
  // version of the file.
  std::optional<std::string> range = FindHeader("Range");
  if (range && !range->empty() && get_or_head) {
    if (auto if_range = FindHeader("If-Range"); if_range && !if_range->empty()) {
      auto [tag, after] = ScanETag(*if_range);
      // The version must be proven the same, by a strong tag match or by exactly the same second.
      // Text that is neither a tag nor a date leaves this false, and the whole file is sent, so a
      // client does not join pieces of two versions.
      bool same = false;
      if (!tag.empty()) {
        same = ETagStrongMatch(tag, etag);
      } else if (auto at = ParseHttpDate(*if_range)) {
        same = *at == modified;
      }
      if (!same) range.reset();
    }
  }
  writer_.SetHeader("Accept-Ranges", "bytes");
  FileBody body{path, size, std::move(hold)};
  if (range && !range->empty()) {
    std::vector<ByteRange> ranges;
    switch (ParseRanges(*range, size, ranges)) {
      case RangeError::kNoOverlap:
        writer_.SetHeader("Content-Range", Format("bytes */%d", size));
        String(416, "invalid range: failed to overlap\n");
        return true;
      case RangeError::kInvalid:
        String(416, "invalid range\n");
        return true;
      case RangeError::kNone:
        break;
    }
    // One range is sent alone; several (or more than the file) get the
    // whole file.
    if (ranges.size() == 1) {
      const ByteRange& r = ranges.front();
      // The header names the last byte inclusively: start 900 and length 100 of 1000 bytes give
      // "bytes 900-999/1000".
      writer_.SetHeader("Content-Range",
                        Format("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
      body.offset = r.start;
      body.length = r.length;
      Status(206);
      writer_.SetFileBody(std::move(body));
      return true;
    }
  }
  Status(200);
  writer_.SetFileBody(std::move(body));
  return true;
}

void RequestContext::String(int code, std::string_view text) {
  Data(code, "text/plain; charset=utf-8", text);
}

void RequestContext::JsonText(int code, std::string_view json) {
  Data(code, httperror::kJsonContentType, json);
}

// The new group gets a copy of the steps present now, followed by its own. A later Use on this
// group does not reach it.
RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain handlers) const {
  HandlersChain combined = handlers_;
  combined.insert(combined.end(), handlers.begin(), handlers.end());
  return RouterGroup(engine_, JoinPaths(base_path_, relative_path), std::move(combined));
}

void RouterGroup::Use(HandlerFunc step) { handlers_.push_back(std::move(step)); }

// The route's chain is fixed here, outer steps first, so Use has to come before the routes it is
// meant to cover.
void RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                         HandlersChain handlers, RouteOptions options) {
  HandlersChain combined = handlers_;
  combined.insert(combined.end(), handlers.begin(), handlers.end());
  engine_->AddRoute(std::string(method), JoinPaths(base_path_, relative_path), std::move(combined),
                    std::move(options));
}

// The engine is its own root group, so steps added to it are the global ones. The base only stores
// the pointer, which stays right because an Engine cannot be copied.
Engine::Engine() : RouterGroup(this, "/", {}) {}

void Engine::AddRoute(std::string method, std::string path, HandlersChain handlers,
                      RouteOptions options) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  Route route{path, SplitSegments(path), std::move(handlers), std::move(options.never_blocks)};
  // Growing this vector may move its routes, while Match and running requests hold pointers into
  // it. That is why nothing may be registered while serving.
  routes_[method].push_back(std::move(route));
}

void Engine::UseNonBlocking(HandlerFunc step) {
  Use(std::move(step));
  ++non_blocking_steps_;
}

// The route with the most static segments wins: for "/users/me", the route "/users/me" scores 2
// and "/users/:id" scores 1, whatever their order of registration. On a tie the earlier one stays,
// as the comparison is strict. Starting from -1 lets a route without static segments win too.
const Engine::Route* Engine::Match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  const Route* best = nullptr;
  int best_statics = -1;
  // The method's own routes first; those for any method when none matches.
  for (std::string_view key : {method, kAnyMethod}) {
    auto it = routes_.find(key);
    if (it == routes_.end()) continue;
    for (const Route& route : it->second) {
      int statics = 0;
      if (MatchSegments(route.segments, path, statics, nullptr) && statics > best_statics) {
        best = &route;
        best_statics = statics;
      }
    }
    // An any-method route is not considered once the method's own routes match, even if it has
    // more static segments.
    if (best != nullptr) break;
  }
  if (best != nullptr && params != nullptr) {
    // Parameters are filled in a second pass over the winner alone, so candidates that failed
    // halfway leave nothing behind.
    params->clear();
    MatchSegments(best->segments, path, best_statics, params);
  }
  return best;
}

bool Engine::NeverBlocks(std::string_view method, std::string_view raw_path,
                         const HeaderFields& headers) const {
  // Steps added through plain Use enlarge handlers_ but not the counter, so a single one makes the
  // two differ and every request count as possibly blocking.
  if (non_blocking_steps_ != handlers_.size()) return false;
  const Route* route = Match(method, raw_path, nullptr);
  if (route == nullptr) return true;
  // An empty test means that the route may block.
  return route->never_blocks && route->never_blocks(headers);
}

// Sets the status first, so the global steps already see it, and then runs them. The default text
// is added only if no step wrote an answer or chose another status; with another status the answer
// has no body. `chain` belongs to the caller, which must clear handlers_ afterwards.
void Engine::ServeError(RequestContext& c, int code, std::string_view body,
                        HandlersChain& chain) const {
  c.handlers_ = &chain;
  c.writer_.WriteHeader(code);
  c.Next();
  if (c.writer_.Written()) return;
  if (c.writer_.Status() == code) {
    c.writer_.SetHeader("Content-Type", "text/plain");
    c.writer_.Write(body);
    return;
  }
  c.writer_.WriteHeaderNow();
}

void Engine::ServeRequest(RequestContext& c) const {
  const std::string_view method = c.Method();
  const std::string_view path = c.RawPath();
  if (const Route* route = Match(method, path, &c.params_)) {
    // These pointers lead into the route table, not to a local chain, so they need no clearing
    // afterwards.
    c.handlers_ = &route->handlers;
    c.full_path_ = &route->path;
    c.Next();
    // Covers chains that wrote nothing: the status, 200 unless a step set another, then counts as
    // written with size 0.
    c.writer_.WriteHeaderNow();
    return;
  }
  if (method != "CONNECT" && path != "/") {
    std::string other(path);
    // Toggles the trailing slash: "/a/" becomes "/a", and "/a" becomes "/a/". The root is left out
    // by the condition above.
    if (other.size() > 1 && other.back() == '/') {
      other.pop_back();
    } else {
      other += '/';
    }
    if (Match(method, other, nullptr) != nullptr) {
      const std::string_view target = c.request_.target;
      const std::size_t q = target.find('?');
      std::string location = other;
      // The query is carried over, so "/a/?x=1" leads to "/a?x=1".
      if (q != std::string_view::npos) location += target.substr(q);
      // 307 has the client repeat the same method and body, which a 301 does not ensure for a
      // POST. HEAD also gets 307.
      const int code = method == "GET" ? 301 : 307;
      HandlersChain chain = GlobalSteps();
      // The redirect is the last step of the chain, so a global step that aborts prevents it.
      chain.push_back([location, code](RequestContext& rc) {
        rc.Header("Location", location);
        if (rc.Method() == "GET" || rc.Method() == "HEAD") {
          rc.Data(code, "text/html; charset=utf-8",
                  "<a href=\"" + location + "\">" +
                      (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
        } else {
          rc.Status(code);
          rc.Writer().WriteHeaderNow();
        }
      });
      c.handlers_ = &chain;
      c.Next();
      c.writer_.WriteHeaderNow();
      // `chain` is local, while the context lives on in the caller; the pointer would dangle.
      c.handlers_ = nullptr;
      return;
    }
  }
  std::string allowed;
  for (const auto& [other_method, routes] : routes_) {
    // A route for any method would already have matched above, so it has no place in Allow. The
    // map is ordered by name, which gives a stable list such as "GET, POST".
    if (other_method == method || other_method == kAnyMethod) continue;
    if (Match(other_method, path, nullptr) != nullptr) {
      if (!allowed.empty()) allowed += ", ";
      allowed += other_method;
    }
  }
  HandlersChain chain = GlobalSteps();
  if (!allowed.empty()) {
    // Set before the chain runs, so the global steps can see or change it.
    c.writer_.SetHeader("Allow", allowed);
    ServeError(c, 405, k405Body, chain);
  } else {
    ServeError(c, 404, k404Body, chain);
  }
  c.handlers_ = nullptr;
}

void Engine::ServeThroughGlobalSteps(RequestContext& c, HandlerFunc last) const {
  HandlersChain chain = GlobalSteps();
  // Since `last` is an ordinary step at the end, it does not run if a global step aborts.
  chain.push_back(std::move(last));
  c.handlers_ = &chain;
  c.Next();
  c.writer_.WriteHeaderNow();
  c.handlers_ = nullptr;
}

ResponseWriter Engine::Serve(IncomingRequest request) const {
  RequestContext c(std::move(request), this);
  ServeRequest(c);
  // The context ends here, so the writer is moved out. It owns its headers, text and file hold,
  // and does not depend on the request.
  return std::move(c.writer_);
}

}  // namespace vantora::baseapp::http
