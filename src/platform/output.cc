#include "platform/output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/cancel.h"
#include "platform/unique_fd.h"

struct FdOutput::Writer {
  std::mutex m;
  std::condition_variable wake;  // text to write, or the end
  // Printed and not yet taken by the thread. Not bounded: a report is a few
  // KB (a line per container with -verbose), and that is all a reader who
  // never reads can hold here.
  std::string pending;
  bool writing = false;  // the thread has taken text it has not finished with
  bool started = false;
  pthread_t thread{};
  int fd = -1;   // `own`, or the caller's descriptor if it could not be duplicated
  UniqueFd own;  // lives as long as the thread needs it, detached or not
  UniqueFd idle;  // an eventfd, bumped each time the thread has caught up
  // Write nothing more: set by the destructor, after a drain or in place of
  // one that gave up.
  std::atomic<bool> closing{false};
  std::atomic<int> lostErrno{0};  // the first failed write's errno
};

namespace {

// What the writing loop needs: little, and a small stack costs little where
// memory is locked (mlockall).
constexpr std::size_t kWriterStack = 256 * 1024;

// Writes all of `text` unless a write fails or `closing` is set. A closed or
// broken reader (EPIPE, EIO, ENOSPC) costs this text and nothing else; the
// first such failure is kept in `lost`.
void writeAll(int fd, std::string_view text, const std::atomic<bool>* closing, std::atomic<int>& lost) {
  while (!text.empty() && !(closing && closing->load())) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Someone else made the shared descriptor non-blocking: wait as a
      // blocking write would.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    int expected = 0;
    lost.compare_exchange_strong(expected, errno);
    return;
  }
}

}  // namespace

void* FdOutput::writeLoop(void* arg) {
  std::shared_ptr<Writer> w = std::move(*static_cast<std::shared_ptr<Writer>*>(arg));
  delete static_cast<std::shared_ptr<Writer>*>(arg);
  // Signals are for the run's threads: a stop request is seen through the
  // cancel flags, and a SIGPIPE raised by a write here stays pending on this
  // thread instead of ending the process.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::string text;
  std::unique_lock lock(w->m);
  for (;;) {
    w->wake.wait(lock, [&] { return !w->pending.empty() || w->closing.load(); });
    if (w->closing.load()) return nullptr;
    text.clear();
    text.swap(w->pending);
    w->writing = true;
    lock.unlock();
    writeAll(w->fd, text, &w->closing, w->lostErrno);
    lock.lock();
    w->writing = false;
    if (w->pending.empty() && w->idle.get() >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(w->idle.get(), &one, sizeof one);
    }
  }
}

FdOutput::FdOutput(int fd, OutputLimits limits) : fd(fd), limits(limits), writer(std::make_shared<Writer>()) {}

bool FdOutput::startWriter() {
  Writer& w = *writer;
  w.own.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  w.fd = w.own.get() >= 0 ? w.own.get() : fd;
  w.idle.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setstacksize(&attr, kWriterStack);
  auto* arg = new std::shared_ptr<Writer>(writer);
  int rc = ::pthread_create(&w.thread, &attr, writeLoop, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return false;
  }
  w.started = true;
  return true;
}

void FdOutput::Print(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(writer->m);
  // Without a thread (none could be made: a host out of memory or of
  // threads), the report is still written, here and in order.
  if (!writer->started && !startWriter()) {
    writeAll(fd, text, nullptr, writer->lostErrno);
    return;
  }
  writer->pending.append(text);
  writer->wake.notify_one();
}

bool FdOutput::Drain() {
  using Clock = std::chrono::steady_clock;
  Writer& w = *writer;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    {
      std::lock_guard lock(w.m);
      if (!w.started || (w.pending.empty() && !w.writing)) return true;
    }
    // Counted from the request if it comes while the drain waits, else from
    // the drain's start: the clean-up's own last lines get their chance too.
    if (!deadline && cancelRequested()) deadline = Clock::now() + limits.drainAfterCancel;
    int timeoutMs = -1;
    if (deadline) {
      Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // The request stays readable once made: watched only until it comes.
    pollfd fds[2] = {{w.idle.get(), POLLIN, 0}, {deadline ? -1 : cancelFd(), POLLIN, 0}};
    // Without either descriptor (none could be made), look again now and then.
    if (fds[0].fd < 0 || (!deadline && fds[1].fd < 0)) timeoutMs = timeoutMs < 0 ? 100 : std::min(timeoutMs, 100);
    (void)::poll(fds, 2, timeoutMs);
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(w.idle.get(), &count, sizeof count);
    }
  }
}

int FdOutput::LostWriteError() const { return writer->lostErrno.load(); }

FdOutput::~FdOutput() {
  bool drained = Drain();
  std::unique_lock lock(writer->m);
  if (!writer->started) return;
  writer->closing.store(true);
  writer->wake.notify_one();
  pthread_t thread = writer->thread;
  lock.unlock();
  // A thread blocked in write(2) cannot be joined; it ends on its own when
  // the write returns, or with the process.
  if (drained) ::pthread_join(thread, nullptr);
  else ::pthread_detach(thread);
}
