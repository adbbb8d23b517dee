/*
 * Starts spans that carry ids, ties them to contexts and converts ids to and from header text.
 * StartSpanFromContext looks for a parent span in the context, has the process-wide inner tracer
 * make the new span, then puts the span and its two texts into a derived context for the Extract
 * functions to read. NewTracer swaps that inner tracer, so tracers made earlier also start their
 * later spans with the newest one. Span ids never change after construction; tags and the finished
 * mark do, under the span's mutex.
 */
#include "base-application/opentracing/tracer.h"

#include <charconv>
#include <random>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/snapshot.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::baseapp::opentracing {
namespace {

// Private to this file, so no other component can put something else there.
constexpr std::string_view kActiveSpanKey = "kq.opentracing.activeSpan";

std::uint64_t RandomId() {
  // One engine per thread, so drawing an id needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Zero is drawn again because HasTraceId and IsValid read it as "no id".
  std::uint64_t id = 0;
  while (id == 0) id = engine();
  return id;
}

void AppendHex16(std::string& out, std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  // Fills from the last digit backwards, taking the low four bits each time, so leading zeros are
  // kept: 0xabc becomes "0000000000000abc".
  for (int i = 15; i >= 0; --i, v >>= 4) digits[i] = kHex[v & 0xF];
  out.append(digits, sizeof digits);
}

Result<std::uint64_t> ParseUint(std::string_view text, int base, std::uint64_t max) {
  if (text.empty()) return std::unexpected(Errorf("invalid syntax: %q", text));
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // A number can be too large in two ways: it overflows 64 bits, or it parses but exceeds max, as
  // "256" does with max 255.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > max)) {
    return std::unexpected(Errorf("value out of range: %q", text));
  }
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // too; otherwise "1x" would pass as 1.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(Errorf("invalid syntax: %q", text));
  }
  return v;
}

// Process-wide by nature: the process tracer, as the spans of every tenant report to it.
Snapshot<const InnerTracer>& CurrentInner() {
  // Never deleted, so it stays usable while other statics are destroyed. It starts with a tracer
  // in place, so Load has one to return before NewTracer runs.
  static auto* current = new Snapshot<const InnerTracer>(std::make_shared<const InnerTracer>(""));
  return *current;
}

class TracerImpl : public Tracer {
 public:
  TracerImpl(InnerTracerPtr inner, std::shared_ptr<const vantora::log::WarningLogger> logger)
      : inner_(std::move(inner)), logger_(std::move(logger)) {}

  Status Close() override { return OkStatus(); }
  InnerTracerPtr GetInnerTracer() const override { return inner_; }

  std::pair<Context, SpanCloseFunction> StartSpanFromContext(
      const Context& ctx, std::string_view operation) const override {
    std::optional<SpanContext> parent;
    if (SpanPtr current = SpanFromContext(ctx)) parent = current->Context();
    // Takes the process's current tracer, not inner_, which just answers GetInnerTracer.
    SpanPtr span = CurrentInnerTracer()->StartSpan(std::string(operation), parent);
    Context derived = ContextWithSpan(ctx, span);
    // The function shares ownership of the span, so it can still be called after both contexts are
    // gone.
    SpanCloseFunction finish = [span] { span->Finish(); };
    auto ids = GetOpentracingSpanIdAndName(derived);
    if (!ids) {
      if (logger_) {
        logger_->Warningfc(ctx, "Invalid new OpenTracing span for %v because: %v", operation,
                           ids.error());
      }
      // The context returned here carries the span but neither of the two texts.
      return {derived, finish};
    }
    derived = WithValue(derived, kTraceIdKey, ids->first);
    derived = WithValue(derived, kUberTraceIdKey, ids->second);
    return {derived, finish};
  }

 private:
  const InnerTracerPtr inner_;
  const std::shared_ptr<const vantora::log::WarningLogger> logger_;
};

}  // namespace

std::string SpanContext::TraceIdText() const {
  std::string out;
  out.reserve(32);
  if (trace_id_high != 0) AppendHex16(out, trace_id_high);
  AppendHex16(out, trace_id_low);
  return out;
}

std::string SpanContext::String() const {
  std::string out;
  // Room for the longest form, 69 characters: 32 + 16 + 16 + 2 digits and three colons.
  out.reserve(72);
  if (trace_id_high != 0) AppendHex16(out, trace_id_high);
  AppendHex16(out, trace_id_low);
  out += ':';
  AppendHex16(out, span_id);
  out += ':';
  AppendHex16(out, parent_id);
  out += ':';
  static constexpr char kHex[] = "0123456789abcdef";
  // Flags are not padded: 1 prints as "1", not "01".
  if (flags >= 16) out += kHex[flags >> 4];
  out += kHex[flags & 0xF];
  return out;
}

Result<SpanContext> SpanContext::FromString(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("cannot convert empty string to tracer state"));
  std::string_view parts[4];
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    // Tested before the store below, so a fifth field, as in "a:b:c:d:e", returns instead of
    // writing past the array.
    if (n == 4) return std::unexpected(Error("string does not match tracer state format"));
    parts[n++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (n != 4) return std::unexpected(Error("string does not match tracer state format"));
  SpanContext ctx;
  const std::string_view trace = parts[0];
  if (trace.size() > 32) {
    return std::unexpected(Errorf("TraceID cannot be longer than 32 hex characters: %s", trace));
  }
  // Split 16 digits from the right, so each piece fits 64 bits: a 20-digit id gives 4 digits to
  // the high part and 16 to the low.
  if (trace.size() > 16) {
    auto high = ParseUint(trace.substr(0, trace.size() - 16), 16, UINT64_MAX);
    if (!high) return std::unexpected(high.error());
    auto low = ParseUint(trace.substr(trace.size() - 16), 16, UINT64_MAX);
    if (!low) return std::unexpected(low.error());
    ctx.trace_id_high = *high;
    ctx.trace_id_low = *low;
  } else {
    auto low = ParseUint(trace, 16, UINT64_MAX);
    if (!low) return std::unexpected(low.error());
    ctx.trace_id_low = *low;
  }
  for (int i : {1, 2}) {
    // The length counts, not the value: 17 digits are refused even when the leading one is zero.
    if (parts[i].size() > 16) {
      return std::unexpected(
          Errorf("SpanID cannot be longer than 16 hex characters: %s", parts[i]));
    }
    auto id = ParseUint(parts[i], 16, UINT64_MAX);
    if (!id) return std::unexpected(id.error());
    (i == 1 ? ctx.span_id : ctx.parent_id) = *id;
  }
  // The limit of 255 keeps the cast below from dropping bits.
  auto flags = ParseUint(parts[3], 10, 255);
  if (!flags) return std::unexpected(flags.error());
  ctx.flags = static_cast<std::uint8_t>(*flags);
  return ctx;
}

// Overwrites the value when the key is already there, so a key is held once.
void Span::SetTag(std::string_view key, std::string_view value) {
  MutexLock lock(mu_);
  for (auto& [k, v] : tags_) {
    if (k == key) {
      v.assign(value);
      return;
    }
  }
  // The monotonic buffer does not reuse freed blocks, so growing from 1 to 2 to 4 entries would
  // use up the span's own room; one block for four avoids that.
  if (tags_.empty()) tags_.reserve(4);
  tags_.emplace_back(key, value);
}

std::optional<std::string> Span::Tag(std::string_view key) const {
  MutexLock lock(mu_);
  for (const auto& [k, v] : tags_) {
    if (k == key) return std::string(v);
  }
  return std::nullopt;
}

void Span::Finish() {
  MutexLock lock(mu_);
  finished_ = true;
}

bool Span::Finished() const {
  MutexLock lock(mu_);
  return finished_;
}

namespace {

// The identity of a new span below `parent`.
SpanContext NewSpanContext(const std::optional<SpanContext>& parent) {
  SpanContext ctx;
  // IsValid needs both ids, so a parent with a trace id but span id 0 starts a new trace. Below a
  // valid parent with trace 5 and span 7, the child keeps trace 5, gets parent_id 7 and draws its
  // own span id.
  if (parent && parent->IsValid()) {
    ctx.trace_id_high = parent->trace_id_high;
    ctx.trace_id_low = parent->trace_id_low;
    ctx.span_id = RandomId();
    ctx.parent_id = parent->span_id;
    ctx.flags = parent->flags;
  } else {
    // A new trace: the root span shares its id with the trace, and the
    // constant sampler decides against sampling.
    ctx.trace_id_low = RandomId();
    // The high part and parent_id stay zero, so a root's trace id prints as 16 digits.
    ctx.span_id = ctx.trace_id_low;
  }
  return ctx;
}

}  // namespace

SpanPtr InnerTracer::StartSpan(std::string operation,
                               const std::optional<SpanContext>& parent) const {
  return std::make_shared<Span>(std::move(operation), NewSpanContext(parent));
}

std::pair<Context, SpanPtr> InnerTracer::StartSpanIn(
    const Context& ctx, std::string operation, const std::optional<SpanContext>& parent) const {
  // Uses the same key as ContextWithSpan, so SpanFromContext finds this span too.
  return Context::WithNew<Span>(ctx, kActiveSpanKey, std::move(operation), NewSpanContext(parent));
}

Result<SpanContext> InnerTracer::Extract(
    const std::function<std::optional<std::string>(std::string_view)>& header) const {
  const std::optional<std::string> raw = header(kUberTraceIdHeader);
  if (!raw) return std::unexpected(Error("opentracing: SpanContext not found in Extract carrier"));
  // Decoding comes first because FromString splits on ":", which may arrive escaped:
  // "abc%3A1%3A0%3A1" becomes "abc:1:0:1".
  auto decoded = strutil::QueryUnescape(*raw);
  if (!decoded) return std::unexpected(decoded.error());
  return SpanContext::FromString(*decoded);
}

std::map<std::string, std::string> InnerTracer::SamplerTags() const {
  return {{"sampler.type", "const"}, {"sampler.param", "false"}};
}

TracerPtr GetTracer(std::string service_name,
                    std::shared_ptr<const vantora::log::WarningLogger> logger) {
  // Process-wide by nature: the process tracer, which every application in
  // the process (all of one service type) and every tenant report to.
  static std::once_flag once;
  static TracerPtr* instance = nullptr;
  // Concurrent first callers wait here until instance is set. The arguments of later calls are not
  // used.
  std::call_once(once, [&] {
    instance = new TracerPtr(NewTracer(std::move(service_name), std::move(logger)));
  });
  return *instance;
}

TracerPtr NewTracer(std::string service_name,
                    std::shared_ptr<const vantora::log::WarningLogger> logger) {
  auto inner = std::make_shared<const InnerTracer>(std::move(service_name));
  // Must come before the return, which moves inner away and leaves it null.
  CurrentInner().Store(inner);
  return std::make_shared<TracerImpl>(std::move(inner), std::move(logger));
}

InnerTracerPtr CurrentInnerTracer() { return CurrentInner().Load(); }

// The context holds the span and lends it to its own key.
Context ContextWithSpan(const Context& ctx, SpanPtr span) {
  // Taken before the call, since arguments have no fixed order of evaluation and get() could run
  // after the move and yield null.
  const Span* lent = span.get();
  return WithLentValue(ctx, kActiveSpanKey, lent, std::move(span));
}

SpanPtr SpanFromContext(const Context& ctx) {
  const Span* span = ctx.ValueAs<Span>(kActiveSpanKey);
  // The context hands out a plain pointer; shared_from_this turns it into an owning one, so the
  // caller can keep the span beyond the context. It requires a span already owned by a shared_ptr.
  return span == nullptr ? nullptr : std::const_pointer_cast<Span>(span->shared_from_this());
}

Result<std::pair<std::string, std::string>> GetOpentracingSpanIdAndName(const Context& ctx) {
  SpanPtr span = SpanFromContext(ctx);
  if (!span) return std::pair<std::string, std::string>{};
  if (!span->Context().HasTraceId()) {
    return std::unexpected(Errorf("Unexpected OpenTracing span type: %s", Span::kTypeName));
  }
  return std::pair{span->TraceIdText(), span->ContextText()};
}

std::string ExtractTraceId(const Context& ctx) {
  // Reads the stored text, not the span, so attaching a span with ContextWithSpan alone does not
  // change the result.
  const std::string* id = ctx.ValueAs<std::string>(kTraceIdKey);
  return id == nullptr ? std::string() : *id;
}

std::pair<std::string, std::string> ExtractSpanAndTraceId(const Context& ctx) {
  SpanPtr span = SpanFromContext(ctx);
  if (!span || !span->Context().HasTraceId()) return {};
  std::string span_id;
  AppendHex16(span_id, span->Context().span_id);
  return {span_id, span->Context().TraceIdText()};
}

// Needs exactly four fields between dashes and takes the second, as in "00-<trace
// id>-b7ad6b7169203331-01". The other three are counted but not examined.
std::string ParseTraceparentTraceId(std::string_view header) {
  std::string_view parts[4];
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = header.find('-', start);
    if (n == 4) return "";
    parts[n++] = header.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (n != 4) return "";
  const std::string_view id = parts[1];
  if (id.size() != 32) return "";
  bool all_zero = true;
  for (char c : id) {
    // Upper-case digits are refused, not converted, so a returned id is in the same lower-case
    // form that AppendHex16 writes.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    if (c != '0') all_zero = false;
  }
  // W3C defines the all-zero trace id as invalid.
  if (all_zero) return "";
  return std::string(id);
}

}  // namespace vantora::baseapp::opentracing
