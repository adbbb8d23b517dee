// Log events and the writers that turn one event into one line: the "kqtext"
// text line, the message-only line, and the JSON application, request and
// outgoing-request lines.
//
// Loggers hand events to writers as records rather than as encoded JSON:
// every field a writer reads is known, so the encode and decode per line buys
// nothing. An absent field and an empty one still differ where the line
// formats say so.
#ifndef VANTORA_COMMONS_PKG_LOG_LINE_WRITERS_H_
#define VANTORA_COMMONS_PKG_LOG_LINE_WRITERS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/output.h"

namespace vantora::log {

// A field of an event beyond the known ones, as text.
struct EventField {
  std::string_view name;
  std::string_view value;
};

// One log message with its fields. Views point into the caller's storage for
// the duration of one Write.
struct Event {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;  // empty: the event has no message
  std::optional<std::string_view> application;
  std::optional<std::string_view> thread_id;
  std::optional<std::string_view> logger;
  std::optional<std::string_view> trace_id;
  std::optional<std::string_view> span_id;
  std::optional<std::string_view> span_trace_id;
  std::optional<std::string_view> tenant_id;
  std::optional<std::string_view> caller;  // "path/file.cc:120"
  std::span<const EventField> fields;      // further fields, any order
};

class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // Writes the event's line to the writer's output in one write.
  virtual Status Write(const Event& event) = 0;
  // Whether every output of the writer takes a line now without waiting.
  virtual bool WritesWithoutWaiting() const { return false; }
  // Whether the writer prints an event's message alone, so that a logger
  // need not fill in its time and the ids it takes from the context.
  virtual bool MessageOnly() const { return false; }
};

using EventWriterPtr = std::shared_ptr<EventWriter>;

// The "kqtext" line: time, service name, level, trace id, caller, thread and,
// with `multi_tenant`, the tenant column, then "- " and the message and the
// remaining fields. With `color` the service name takes `product_name_color`
// and the levels info, warn, error and panic their colours. Output failures
// are not reported: the line is simply lost.
EventWriterPtr NewTextLogWriter(OutputPtr out, bool color, std::string product_name_color,
                                bool multi_tenant);
// The message alone, then a line feed.
EventWriterPtr NewMessageOnlyLogWriter(OutputPtr out);
// {"log_name":..,"app":{"datetime":..,"service":..,...}} per line.
EventWriterPtr NewJsonLogWriter(OutputPtr out, std::string log_name);
// The request line "datetime|traceid|client|user|method|path|status|resLength|
// reqLength|duration|useragent[|span.id|trace.id]" as a JSON request line.
EventWriterPtr NewStandardJsonReqLogWriter(OutputPtr out, std::string log_name);
// The outgoing-request line "datetime|traceid|path|method|status|resLength|
// reqLength|duration[|tenant]" as a JSON request line.
EventWriterPtr NewJsonReqOutLogWriter(OutputPtr out, std::string log_name);
// Passes each event to every writer in order, stopping at the first failure.
// Fan-out writers among `writers` are flattened into their members.
EventWriterPtr NewFanOutWriter(std::vector<EventWriterPtr> writers);

// ANSI colouring of a column: the level "info", "warn", "error" and "panic"
// replace `color` by their own; an empty colour or `no_color` leaves the text
// as it is.
std::string Colorize(std::string_view text, std::string_view color, std::string_view level,
                     bool no_color);

// "2026-01-05T10:20:30.123Z": UTC, milliseconds truncated.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace vantora::log

#endif  // VANTORA_COMMONS_PKG_LOG_LINE_WRITERS_H_
