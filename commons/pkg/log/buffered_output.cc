#include "commons/pkg/log/buffered_output.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <utility>

#include "commons/pkg/core/mutex.h"

namespace vantora::log {
namespace {

thread_local bool no_wait = false;

}  // namespace

// Shared with the task, which therefore never touches the output itself.
struct BufferedOutput::State {
  State(OutputPtr f, BufferedOutputOptions o)
      : file(std::move(f)), rotatable(dynamic_cast<RotatableOutput*>(file.get())), options(o) {}

  // Writes `batch` to the file in writes of whole lines of at most
  // max_write bytes. Needs io_mu.
  Status WriteOut(std::string_view batch) {
    Status result = OkStatus();
    while (!batch.empty()) {
      std::size_t n = batch.size();
      if (n > options.max_write) {
        n = batch.rfind('\n', options.max_write - 1);
        if (n == std::string_view::npos) n = batch.find('\n', options.max_write);
        n = n == std::string_view::npos ? batch.size() : n + 1;
      }
      if (Status s = file->Write(batch.substr(0, n)); !s && result) result = s;
      batch.remove_prefix(n);
    }
    return result;
  }

  // Takes what waits and writes it, on the calling thread.
  Status Drain() REQUIRES(io_mu) EXCLUDES(mu) {
    std::string batch;
    {
      MutexLock lock(mu);
      batch.swap(pending);
      pending_bytes.store(0, std::memory_order_relaxed);
    }
    room.SignalAll();
    return WriteOut(batch);
  }

  void Run() EXCLUDES(io_mu, mu) {
    std::string batch;
    MutexLock lock(mu);
    for (;;) {
      if (pending.empty()) {
        if (stopping) return;
        // Asleep until a line comes: the writer that finds the task asleep
        // wakes it, the others add their lines without a system call.
        asleep = true;
        while (asleep && !stopping) wake.Wait(mu);
        asleep = false;
        continue;
      }
      if (pending.size() < options.max_write && !stopping && options.linger.count() > 0) {
        gathering = true;
        const auto until = std::chrono::steady_clock::now() + options.linger;
        while (pending.size() < options.max_write && !stopping && wake.WaitUntil(mu, until)) {
        }
        gathering = false;
      }
      // io_mu before mu, as everywhere: what Flush writes never overtakes
      // an older batch.
      lock.Unlock();
      MutexLock io(io_mu);
      lock.Lock();
      batch.swap(pending);
      pending_bytes.store(0, std::memory_order_relaxed);
      lock.Unlock();
      room.SignalAll();
      // A refused line is lost, as with a direct write; there is no caller
      // left to tell.
      (void)WriteOut(batch);
      batch.clear();
      if (batch.capacity() > 4 * options.max_write) std::string().swap(batch);
      lock.Lock();
    }
  }

  const OutputPtr file;
  RotatableOutput* const rotatable;  // `file`, when it can be rotated
  const BufferedOutputOptions options;
  Mutex io_mu ACQUIRED_BEFORE(mu);  // held for every write to the file
  Mutex mu;
  CondVar wake;
  CondVar room;
  std::string pending GUARDED_BY(mu);
  // pending.size(), and whether the task still runs, for the room check
  // that takes no lock.
  std::atomic<std::size_t> pending_bytes{0};
  std::atomic<bool> buffering{true};
  bool asleep GUARDED_BY(mu) = false;
  bool gathering GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  // The task has ended: lines are written at once.
  bool stopped GUARDED_BY(mu) = false;
};

BufferedOutput::BufferedOutput(OutputPtr out, BufferedOutputOptions options)
    : state_(std::make_shared<State>(std::move(out), options)) {
  // The task ends and is joined in Stop, which the destructor calls.
  task_.Go("log buffer " + Filename().string(), [state = state_] {
    ::pthread_setname_np(::pthread_self(), "log-buffer");
    state->Run();
  });
}

BufferedOutput::~BufferedOutput() { Stop(); }

Status BufferedOutput::Write(std::string_view data) {
  State& s = *state_;
  MutexLock lock(s.mu);
  const std::size_t limit = no_wait ? 2 * s.options.capacity : s.options.capacity;
  while (s.pending.size() >= limit && !s.stopped) s.room.Wait(s.mu);
  if (s.stopped) {
    lock.Unlock();
    MutexLock io(s.io_mu);
    // Lines taken before the stop go first.
    (void)s.Drain();
    return s.file->Write(data);
  }
  s.pending.append(data);
  s.pending_bytes.store(s.pending.size(), std::memory_order_relaxed);
  bool wake = false;
  if (s.asleep) {
    s.asleep = false;
    wake = true;
  } else if (s.gathering && s.pending.size() >= s.options.max_write) {
    s.gathering = false;
    wake = true;
  }
  lock.Unlock();
  if (wake) s.wake.Signal();
  return OkStatus();
}

bool BufferedOutput::WritesWithoutWaiting() const {
  return state_->buffering.load(std::memory_order_relaxed) &&
         state_->pending_bytes.load(std::memory_order_relaxed) < state_->options.capacity;
}

Status BufferedOutput::Flush() {
  MutexLock io(state_->io_mu);
  return state_->Drain();
}

Status BufferedOutput::Close() {
  MutexLock io(state_->io_mu);
  Status drained = state_->Drain();
  Status closed = state_->file->Close();
  return drained ? closed : drained;
}

Status BufferedOutput::Rotate() {
  MutexLock io(state_->io_mu);
  // A line that could not be written is lost either way; the rotation goes on.
  (void)state_->Drain();
  return state_->rotatable != nullptr ? state_->rotatable->Rotate() : OkStatus();
}

const std::filesystem::path& BufferedOutput::Filename() const {
  static const auto* none = new std::filesystem::path();
  return state_->rotatable != nullptr ? state_->rotatable->Filename() : *none;
}

void BufferedOutput::Stop() {
  state_->buffering.store(false, std::memory_order_relaxed);
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.SignalAll();
  task_.Wait();
  {
    MutexLock io(state_->io_mu);
    {
      MutexLock lock(state_->mu);
      state_->stopped = true;
    }
    (void)state_->Drain();
  }
  state_->room.SignalAll();
}

NoWaitScope::NoWaitScope() : outer_(no_wait) { no_wait = true; }
NoWaitScope::~NoWaitScope() { no_wait = outer_; }

}  // namespace vantora::log
