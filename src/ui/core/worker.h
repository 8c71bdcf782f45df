// Background jobs for the windows: each call runs on a thread of its own and
// hands its outcome back through a queue that a timer on the UI thread polls.
// A job's function only computes; it never touches a widget.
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
#include <type_traits>
#include <utility>

class QObject;

namespace quillfeed::worker {

inline constexpr int POLL_MS = 120;

// What a failed function left behind: the error itself, its text (what the
// windows show) and a trace text naming the error's type and any nested causes.
struct Failure {
  std::exception_ptr error;
  std::string text;
  std::string trace;
};

// One function call on its own detached thread. The thread puts exactly one
// message on the job's queue; poll() takes it on the UI thread.
class Job {
 public:
  enum class Kind { done, error };

  // Starts the thread at once. A function returning void yields an empty result.
  template <class Fn>
  explicit Job(Fn fn) : Job(std::function<std::any()>(wrap(std::move(fn))), 0) {}

  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Takes the message without waiting: nullopt when there is none (or it was
  // already taken), otherwise the kind, with done/result/error set.
  std::optional<Kind> poll();

  bool done() const { return done_; }
  const std::any& result() const { return result_; }
  const std::optional<Failure>& error() const { return error_; }

  // Blocks until the thread has put its message. For programs and tests
  // without an event loop; windows use watch().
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

  Job(std::function<std::any()> fn, int);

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

  std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive the job
  bool done_ = false;
  std::any result_;
  std::optional<Failure> error_;
};

// Checks the job every interval_ms on the event loop of `widget`'s thread and
// calls on_done(job) once, at the first check that finds the outcome. Stops
// quietly if the widget is destroyed first.
void watch(QObject* widget, std::shared_ptr<Job> job, std::function<void(Job&)> on_done,
           int interval_ms = POLL_MS);

}  // namespace quillfeed::worker
