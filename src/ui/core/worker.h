// Background jobs for the windows: each call runs on a thread of its own and
// hands its outcome back through a queue that the UI thread takes it from.
// A job's function only computes; it never touches a window. How the UI
// thread learns that a job ended is the face's business: it polls, or it
// asks to be told (`Finished`, run on the job's thread) and posts an event.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillfeed::worker {

inline constexpr int POLL_MS = 120;

// What a failed function left behind: the error itself, its text (what the
// windows show) and a trace text naming the error's type and any nested causes.
struct Failure {
  std::exception_ptr error;
  std::string text;
  std::string trace;
};

// One function call on a thread of its own. The thread puts exactly one
// message on the job's queue; poll() takes it on the UI thread. The job
// waits for its thread when it goes, so no function outlives the objects it
// works for and reports to.
class Job {
 public:
  enum class Kind { done, error };

  // Runs on the job's own thread once its message is on the queue; it must
  // only hand the news on (post a window message, wake a loop).
  using Finished = std::function<void()>;

  // Starts the thread at once. A function returning void yields an empty result.
  template <class Fn>
  explicit Job(Fn fn, Finished finished = {})
      : Job(std::function<std::any()>(wrap(std::move(fn))), std::move(finished), 0) {}

  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Takes the message without waiting: nullopt when there is none (or it was
  // already taken), otherwise the kind, with done/result/error set.
  std::optional<Kind> poll();

  bool done() const { return done_; }
  const std::any& result() const { return result_; }
  const std::optional<Failure>& error() const { return error_; }

  // Blocks until the thread has put its message. For programs and tests
  // without an event loop.
  void wait() const;

 private:
  struct Message {
    Kind kind;
    std::any value;
    Failure failure;
  };
  struct Queue {
    mutable std::mutex mutex;
    mutable std::condition_variable ready;
    std::deque<Message> messages;
  };

  Job(std::function<std::any()> fn, Finished finished, int);

  template <class Fn>
  static auto wrap(Fn fn) {
    return [fn = std::move(fn)]() mutable -> std::any {
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
        fn();
        return {};
      } else {
        return std::any(fn());
      }
    };
  }

  std::shared_ptr<Queue> queue_;  // shared with the thread
  std::thread thread_;
  bool done_ = false;
  std::any result_;
  std::optional<Failure> error_;
};

// The jobs one window has started, each with what to do with its outcome on
// the UI thread. `woken` runs on a job's thread when that job ends; it may be
// set or replaced at any time and is never called once the runner is gone.
// A runner that goes waits for the jobs still running.
class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void set_woken(Job::Finished woken);

  template <class Fn>
  void start(Fn fn, std::function<void(Job&)> on_done) {
    add(std::make_unique<Job>(std::move(fn), waker()), std::move(on_done));
  }

  // Hands every ended job to its on_done, in the order they were started;
  // true when there was one.
  bool pump();
  bool running() const { return !entries_.empty(); }
  // Calls `woken` as a job's end would: for work that reports as it goes.
  Job::Finished waker() const;
  // Waits for the jobs, and those their outcomes start, until none runs.
  void settle();

 private:
  struct Entry {
    std::unique_ptr<Job> job;
    std::function<void(Job&)> on_done;
  };
  struct Wake {
    std::mutex mutex;
    Job::Finished fn;
  };
  void add(std::unique_ptr<Job> job, std::function<void(Job&)> on_done);

  std::shared_ptr<Wake> wake_;
  std::vector<Entry> entries_;
};

}  // namespace quillfeed::worker
