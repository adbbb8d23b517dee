/*
 * Builds the service's loggers from its configuration, together with the files, buffers and
 * rotation tasks behind them. The constructor does the wiring once: each log file is created,
 * opened through the configured opener, given a rotation task and wrapped in writers that form a
 * sink. The getters afterwards pair a finished sink with a level provider. Loggers from one
 * factory share one table of tenant overrides. Close ends the rotation tasks before it stops the
 * buffers they may still be using.
 */
#include "commons/pkg/log/logger_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/line_writers.h"

namespace vantora::log {
namespace {

constexpr int kDefaultRotationSecs = 24 * 60 * 60;

// Appends to one file that is opened by the first Write, not by the constructor. An fd_ of -1
// means closed, and a closed output is usable again: the next Write reopens the path. The mutex
// keeps a rotation from closing the descriptor in the middle of a write.
class AppendingFileOutput : public RotatableOutput {
 public:
  explicit AppendingFileOutput(std::filesystem::path path) : path_(std::move(path)) {}
  // Takes no lock, as no other thread may be using the object by now.
  ~AppendingFileOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(std::string_view data) override {
    MutexLock lock(mu_);
    if (fd_ < 0) {
      // O_APPEND puts each write at the current end of the file, even when another process has
      // added to it. O_CLOEXEC keeps the descriptor out of programs started with exec.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      // fd_ stays negative after a failure, so the next Write tries to open the file again.
      if (fd_ < 0) return std::unexpected(Errorf("open %s: %s", path_, std::strerror(errno)));
    }
    if (const int err = WriteAll(fd_, data); err != 0) {
      return std::unexpected(Errorf("write %s: %s", path_, std::strerror(err)));
    }
    return OkStatus();
  }

  Status Close() override {
    MutexLock lock(mu_);
    if (fd_ < 0) return OkStatus();
    int rc = ::close(fd_);
    // Reset before the result is checked: after a failed close the descriptor may already be
    // released, and closing its number again could hit another file.
    fd_ = -1;
    if (rc != 0) return std::unexpected(Errorf("close %s: %s", path_, std::strerror(errno)));
    return OkStatus();
  }

  // Renames nothing. Dropping the handle is enough when the file is moved from outside: the next
  // Write creates a new one at the same path.
  Status Rotate() override { return Close(); }
  const std::filesystem::path& Filename() const override { return path_; }

 private:
  const std::filesystem::path path_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
};

// Cuts or pads `s` to exactly `n` characters, taking each UTF-8 character's length from its first
// byte. With n = 5, "gateway" becomes "gatew" and "api" gets two spaces. A stray continuation byte
// counts as one character.
std::string FixedSize(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size() && count < n) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // Keeps `i` within the text when its last character is cut short.
    len = std::min(len, s.size() - i);
    out.append(s.substr(i, len));
    i += len;
    ++count;
  }
  // The loop stops at `n`, so the subtraction cannot wrap below zero.
  out.append(n - count, ' ');
  return out;
}

void Report(const OutputPtr& out, const std::string& text) {
  // Reports go to the standard error stream; there is nowhere to report its failure.
  (void)out->Write(text);
}

// Creates the live file when it is missing, so that every log exists from the
// start whether or not anything is written.
void CreateLogFile(const std::filesystem::path& path, const OutputPtr& err) {
  // There is no O_TRUNC, so a file left by an earlier run keeps its contents. A failure is
  // reported and the factory carries on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    Report(err, Format("Failed to open a logfile %s: %v\n", path, std::strerror(errno)));
    return;
  }
  if (::close(fd) != 0) {
    Report(err, Format("Failed to close opened logfile %s: %v\n", path, std::strerror(errno)));
  }
}

// A non-empty live file is rotated; an empty one is only closed, so that it
// stays in place without a handle until the next line.
void RotateOrClose(RotatableOutput& out, const OutputPtr& err) {
  const std::filesystem::path& path = out.Filename();
  struct stat st {};
  // Looks at the path, not at an open handle, so it sees the file that is there now. This is also
  // why OpenLogFile creates the file in advance.
  if (::stat(path.c_str(), &st) != 0) {
    Report(err, Format("Failed to get file info for log %s: %v\n", path,
                       Format("stat %s: %s", path, std::strerror(errno))));
    return;
  }
  if (st.st_size != 0) {
    if (Status s = out.Rotate(); !s) {
      Report(err, Format("Failed to rotate log %s: %v\n", path, s.error()));
    }
  } else if (Status s = out.Close(); !s) {
    Report(err, Format("Failed to close log %s: %v\n", path, s.error()));
  }
}

// Owns the sinks, the buffers and the rotation tasks. Nothing replaces a sink after the
// constructor, so the getters can read them without a lock.
class LoggerFactory : public RequiredLoggersFactory {
 public:
  LoggerFactory(const Context& ctx, LoggerFactoryConfig config)
      : c_(std::move(config)), tenant_configs_(std::make_shared<TenantLoggingConfigs>()) {
    auto [tasks_ctx, cancel] = WithCancel(ctx);
    ctx_ = std::move(tasks_ctx);
    cancel_ = std::move(cancel);
    // Must come last: the rotation tasks started in Build copy ctx_, which has to be the
    // cancellable context by then.
    Build();
  }
  ~LoggerFactory() override { Close(); }

  // The order matters. Cancelling ends the tasks' waits, Wait lets a rotation in progress finish,
  // and only then are the buffers stopped, so no task rotates through a stopped one. The
  // destructor calls this again after an explicit Close, so each step must bear being repeated.
  void Close() override {
    cancel_();
    rotation_tasks_.Wait();
    for (const auto& out : buffered_) out->Stop();
  }

  void DeleteTenantLoggingConfig(const multitenant::ID& tenant) override {
    tenant_configs_->Delete(tenant);
  }

  // An empty text removes the tenant's overrides. A text that yields no override at all changes
  // nothing, so an earlier table stays in force.
  void SetTenantLoggingConfig(const multitenant::ID& tenant, std::string_view text) override {
    if (tenant.empty()) return;
    if (text.empty()) {
      tenant_configs_->Delete(tenant);
      return;
    }
    OverrideTable table = ParseLoggingConfig(text);
    if (!table.empty()) tenant_configs_->Set(tenant, std::move(table));
  }

  LoggerPtr GetLogger(std::string_view name) const override {
    // Works on a copy, so that setting the name leaves the shared service sink alone; the copy
    // still points to the same writer.
    auto sink = std::make_shared<EventSink>(*service_sink_);
    sink->logger = std::string(name);
    auto config = c_.logger_config;
    return NewLogger(
        std::move(sink),
        [config, name = std::string(name)] {
          if (!name.empty()) {
            LoggerLevel level = config->PackageLevel(name);
            if (!level.empty()) return level;
          }
          return config->ApplicationLevel();
        },
        std::string(name));
  }

  // Goes to the application file only, never to the console.
  LoggerPtr GetRootLogger() const override { return NewLogger(root_sink_, ApplicationLevel(), ""); }
  LoggerPtr GetPlainLogger() const override {
    return NewLogger(plain_sink_, ApplicationLevel(), "");
  }
  // The request, outgoing request and metrics loggers are fixed at "info", so lowering or raising
  // the application level does not touch them.
  LoggerPtr GetRequestLogger() const override { return NewLogger(request_sink_, InfoLevel(), ""); }
  LoggerPtr GetRequestOutLogger() const override {
    return NewLogger(request_out_sink_, InfoLevel(), "");
  }
  LoggerPtr GetMetricsLogger() const override { return NewLogger(metrics_sink_, InfoLevel(), ""); }

 private:
  LevelProvider ApplicationLevel() const {
    // Returns a question rather than an answer: the configuration is read at each call, not once
    // when the logger is made.
    return [config = c_.logger_config] { return config->ApplicationLevel(); };
  }
  static LevelProvider InfoLevel() {
    return [] { return LoggerLevel("info"); };
  }

  LoggerPtr NewLogger(std::shared_ptr<const EventSink> sink, LevelProvider level,
                      std::string name) const {
    StandardLoggerOptions o;
    o.level_provider = std::move(level);
    o.sink = std::move(sink);
    o.trace_id_extractor = c_.trace_id_extractor;
    o.tenant_id_extractor = c_.tenant_id_extractor;
    o.span_trace_extractor = c_.span_trace_extractor;
    o.logger_name = std::move(name);
    // The same table object for each logger, so that Set and Delete act on the table that loggers
    // already handed out are holding.
    o.tenant_logging_configs = tenant_configs_;
    return NewStandardLogger(std::move(o));
  }

  void Build() {
    const LoggerConfig& cfg = *c_.logger_config;
    // Has to be read before the next line, which fills in a default extractor; after that the test
    // would always be true.
    bool multi_tenant = static_cast<bool>(c_.tenant_id_extractor);
    if (!multi_tenant) c_.tenant_id_extractor = [](const Context&) { return multitenant::ID(); };
    // Must be in place before the first OpenLogFile. The default opener uses only the file name
    // and ignores the size, age and backup settings.
    if (!c_.file_opener) {
      c_.file_opener = [](const LogFileSettings& s) { return NewAppendingFileOutput(s.filename); };
    }
    bool json_console = cfg.FormatConfig() == "json";
    std::string service_name = FixedSize(cfg.ServiceName(), 5);
    // Adds the fields shared by the service and root sinks. The message-only sinks do not go
    // through it.
    auto fixed = [&](std::shared_ptr<EventSink> sink) {
      sink->application = service_name;
      sink->thread_id = "main";
      sink->caller_hook = true;
      return sink;
    };

    FileConfigPtr app = cfg.ApplicationLog();
    // Opened once and shared by the service, root and plain sinks, so that a single rotation task
    // serves all three.
    auto app_file = OpenLogFile(*app, cfg.LogFolder(), cfg.ArchivedLogFolder());
    {
      std::vector<EventWriterPtr> writers{NewTextLogWriter(app_file, false, "", multi_tenant)};
      // The JSON format takes precedence: its console copy is written even when the file's
      // Console() is off, and the coloured text is then left out. Text lines reach the console
      // only if Console() is on.
      if (json_console) {
        writers.push_back(NewJsonLogWriter(c_.console, app->FileName()));
      } else if (app->Console()) {
        writers.push_back(NewTextLogWriter(c_.console, true, cfg.ServiceNameColor(), multi_tenant));
      }
      service_sink_ = fixed(NewSink(NewFanOutWriter(std::move(writers)), app_file));
    }
    root_sink_ = fixed(NewSink(NewTextLogWriter(app_file, false, "", multi_tenant), app_file));

    // The one log that is buffered. The two calls after it pass false, so their lines go straight
    // to the output.
    request_sink_ = MessageSink(*cfg.RequestLog(), cfg.LogFolder(), cfg.ArchivedLogFolder(),
                                json_console ? NewStandardJsonReqLogWriter : nullptr,
                                /*buffered=*/true);
    request_out_sink_ = MessageSink(*cfg.RequestOutLog(), cfg.LogFolder(), cfg.ArchivedLogFolder(),
                                    json_console ? NewJsonReqOutLogWriter : nullptr, false);
    metrics_sink_ =
        MessageSink(*cfg.MetricsLog(), cfg.LogFolder(), cfg.ArchivedLogFolder(), nullptr, false);
    {
      std::vector<EventWriterPtr> writers{NewMessageOnlyLogWriter(app_file)};
      if (app->Console()) writers.push_back(NewMessageOnlyLogWriter(c_.console));
      plain_sink_ = NewSink(NewFanOutWriter(std::move(writers)), app_file);
    }
    // Kept in the data folders, apart from the other logs. Building the sink also creates the file
    // and starts its rotation.
    usage_metrics_sink_ = MessageSink(*cfg.UsageMetricsLog(), cfg.DataLogFolder(),
                                      cfg.ArchivedDataLogFolder(), nullptr, false);
  }

  std::shared_ptr<EventSink> NewSink(EventWriterPtr writer, OutputPtr file) const {
    auto sink = std::make_shared<EventSink>();
    sink->writer = std::move(writer);
    sink->closables = {std::move(file)};
    sink->clock = c_.clock;
    return sink;
  }

  using JsonCopyMaker = EventWriterPtr (*)(OutputPtr, std::string);

  // Builds a sink for a log whose lines are the bare message. The file always gets them; the
  // console may get the message, a JSON copy, or both when Console() and `json_copy` are set
  // together.
  std::shared_ptr<const EventSink> MessageSink(const FileConfig& file,
                                               const std::filesystem::path& folder,
                                               const std::filesystem::path& archive,
                                               JsonCopyMaker json_copy, bool buffered) {
    auto out = OpenLogFile(file, folder, archive, buffered);
    OutputPtr console = c_.console;
    // The console is buffered only if a writer will use it, otherwise Close would have an idle
    // buffer to stop. The message and JSON copies share this one buffer.
    if (buffered && (file.Console() || json_copy != nullptr)) console = Buffer(console);
    std::vector<EventWriterPtr> writers{NewMessageOnlyLogWriter(out)};
    if (file.Console()) writers.push_back(NewMessageOnlyLogWriter(console));
    if (json_copy != nullptr) writers.push_back(json_copy(console, file.FileName()));
    return NewSink(NewFanOutWriter(std::move(writers)), out);
  }

  std::shared_ptr<BufferedOutput> Buffer(OutputPtr out) {
    auto buffered = std::make_shared<BufferedOutput>(std::move(out), c_.request_log_buffer);
    // Recorded so that Close can stop it. This runs only while the constructor builds the sinks,
    // hence no lock.
    buffered_.push_back(buffered);
    return buffered;
  }

  // Rotation goes through the buffer of a buffered file, so that the lines
  // waiting in memory land in the file they were written for.
  std::shared_ptr<RotatableOutput> OpenLogFile(const FileConfig& file,
                                               const std::filesystem::path& folder,
                                               const std::filesystem::path& archive,
                                               bool buffered = false) {
    LogFileSettings s;
    s.filename = folder / file.FileName();
    s.max_size_mb = file.MaxSizeMb();
    s.max_age_days = file.MaxAgeDays();
    s.max_backups = file.MaxFiles();
    s.compress = file.Compress();
    s.keep_last_decompressed = file.KeepLastDecompressed();
    s.backup_dir = archive;
    // Done before the opener because the default output opens its file only on the first line;
    // until then RotateOrClose would find nothing to stat and report an error each period.
    CreateLogFile(s.filename, c_.error_output);
    std::shared_ptr<RotatableOutput> out = c_.file_opener(s);
    if (buffered) out = Buffer(std::move(out));
    StartLogsRotation(out, file.RotationIntervalSecs());
    return out;
  }

  void StartLogsRotation(std::shared_ptr<RotatableOutput> out, int interval_secs) {
    // A bad interval is announced and replaced, not treated as fatal: -5 prints the notice and the
    // task runs every 86400 seconds.
    if (interval_secs <= 0) {
      c_.line_logger->Print(Format(
          "Interval log rotation should not be zero or a negative integer. Provided : %d. Log "
          "rotation interval has been set to 24 hours\n",
          interval_secs));
      interval_secs = kDefaultRotationSecs;
    }
    // Callers may supply their own wait, for example to drive rotation without real time passing.
    // It must return false once the context is cancelled, or Wait in Close would never come back.
    RotationWait wait = c_.rotation_wait;
    if (!wait) wait = [](const Context& ctx, std::chrono::seconds d) { return ctx.SleepFor(d); };
    std::chrono::seconds period(interval_secs);
    // The first rotation comes after one full period, not at start. The task holds its own copies
    // of the context and the shared outputs and does not touch the factory.
    rotation_tasks_.Go("log rotation " + out->Filename().string(),
                       [ctx = ctx_, out, period, wait = std::move(wait), err = c_.error_output] {
                         while (wait(ctx, period)) RotateOrClose(*out, err);
                       });
  }

  // The rotation tasks' context; Close ends it.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  TaskGroup rotation_tasks_;
  LoggerFactoryConfig c_;
  std::shared_ptr<TenantLoggingConfigs> tenant_configs_;
  std::shared_ptr<const EventSink> service_sink_;
  std::shared_ptr<const EventSink> root_sink_;
  std::shared_ptr<const EventSink> request_sink_;
  std::shared_ptr<const EventSink> request_out_sink_;
  std::shared_ptr<const EventSink> metrics_sink_;
  std::shared_ptr<const EventSink> plain_sink_;
  std::shared_ptr<const EventSink> usage_metrics_sink_;
  // Built before any logger is handed out, then only read.
  std::vector<std::shared_ptr<BufferedOutput>> buffered_;
};

}  // namespace

// Changes a copy and leaves the original as it was, so calls can be chained and one base
// configuration can serve several factories.
LoggerFactoryConfig LoggerFactoryConfig::WithTraceIdExtractor(TraceIdExtractor extractor) const {
  LoggerFactoryConfig copy = *this;
  copy.trace_id_extractor = std::move(extractor);
  return copy;
}

// Setting an extractor is also what switches Build to multi-tenant text lines.
LoggerFactoryConfig LoggerFactoryConfig::WithTenantIdExtractor(TenantIdExtractor extractor) const {
  LoggerFactoryConfig copy = *this;
  copy.tenant_id_extractor = std::move(extractor);
  return copy;
}

LoggerFactoryConfig LoggerFactoryConfig::WithSpanTraceExtractor(
    SpanTraceExtractor extractor) const {
  LoggerFactoryConfig copy = *this;
  copy.span_trace_extractor = std::move(extractor);
  return copy;
}

// By the time this returns, the log files have been created where possible and the rotation tasks
// started.
RequiredLoggersFactoryPtr NewRequiredLoggersFactoryWithContext(const Context& ctx,
                                                               LoggerFactoryConfig config) {
  return std::make_shared<LoggerFactory>(ctx, std::move(config));
}

// Does not touch the file system; a bad path shows up as an error from the first Write.
std::shared_ptr<RotatableOutput> NewAppendingFileOutput(std::filesystem::path path) {
  return std::make_shared<AppendingFileOutput>(std::move(path));
}

void LogTaskPanicsTo(LoggerPtr logger) {
  // The handler owns a reference to the logger, which therefore lives as long as the handler does.
  // The context is an empty background one, because the handler is given only texts.
  SetPanicHandler([logger = std::move(logger)](std::string_view task, std::string_view what,
                                               std::string_view stack) {
    logger->Errorfc(Context::Background(), "panic recovered in task %s: %s\n%s", task, what, stack);
  });
}

}  // namespace vantora::log
