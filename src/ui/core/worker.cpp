/*
 * Runs functions on threads of their own and hands each outcome back to the thread that owns the
 * jobs. A job's thread puts one done or error message into a queue shared with its `Job`, then
 * calls its `finished` callback; the owner later takes that message with `poll`. `Runner` keeps
 * jobs paired with their handlers: `pump` hands over the ended ones, and `settle` blocks until
 * none is left. Every waker made by a `Runner` calls, under a mutex, whatever callback `set_woken`
 * last stored.
 */
#include "ui/core/worker.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define QF_DEMANGLE 1
#endif

#include <cstdlib>
#include <thread>
#include <typeinfo>

namespace quillfeed::worker {

namespace {

std::string type_name(const std::type_info& type) {
#ifdef QF_DEMANGLE
  int status = 0;
  // The demangler returns a malloc'd buffer, or null with a nonzero status; in that case the
  // mangled name is used.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
#else
  return type.name();  // already readable where there is no demangler
#endif
}

// One line per error, outermost first, following std::nested_exception.
void trace_into(const std::exception& error, std::string& trace, int depth) {
  // Each nesting level indents two more spaces, so the first cause starts with two spaces and its
  // own cause with four.
  trace += std::string(depth * 2, ' ') + type_name(typeid(error)) + ": " + error.what() + "\n";
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    trace += std::string(depth * 2, ' ') + "caused by:\n";
    trace_into(cause, trace, depth + 1);
  } catch (...) {
    trace += std::string(depth * 2, ' ') + "caused by an error of unknown type\n";
  }
}

// The text and trace of the exception being handled (call inside a catch).
Failure current_failure() {
  // The exception is kept alongside its text; rethrowing it inside this try lets the catch clauses
  // sort it by type.
  Failure failure{std::current_exception(), {}, {}};
  try {
    throw;
  } catch (const std::exception& error) {
    failure.text = error.what();
    trace_into(error, failure.trace, 0);
  } catch (...) {
    failure.text = "unknown error";
    failure.trace = "an error of unknown type\n";
  }
  return failure;
}

}  // namespace

Job::Job(std::function<std::any()> fn, Finished finished, int) : queue_(std::make_shared<Queue>()) {
  thread_ =
      std::thread([queue = queue_, fn = std::move(fn), finished = std::move(finished)]() mutable {
        // The message starts as done, and only the catch turns it into an error.
        Message message{Kind::done, {}, {}};
        try {
          message.value = fn();
        } catch (...) {
          message.kind = Kind::error;
          message.failure = current_failure();
        }
        fn = nullptr;  // release what the function holds before reporting
        {
          std::lock_guard lock(queue->mutex);
          queue->messages.push_back(std::move(message));
          queue->ready.notify_all();
        }
        // Called outside the lock and after the message is queued, so a `poll` prompted by this
        // wake finds the message.
        if (finished) finished();
      });
}

Job::~Job() {
  if (thread_.joinable()) thread_.join();
}

std::optional<Job::Kind> Job::poll() {
  Message message;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->messages.empty()) return std::nullopt;
    message = std::move(queue_->messages.front());
    queue_->messages.pop_front();
  }
  done_ = true;
  if (message.kind == Kind::error) {
    error_ = std::move(message.failure);
  } else {
    result_ = std::move(message.value);
  }
  return message.kind;
}

void Job::wait() const {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->messages.empty() || done_; });
}

Runner::Runner() : wake_(std::make_shared<Wake>()) {}

Runner::~Runner() {
  {
    std::lock_guard lock(wake_->mutex);
    // Cleared under the same mutex the wakers lock, so a job that ends after this point calls
    // nothing.
    wake_->fn = nullptr;
  }
  // The jobs' threads end before what their functions and outcomes use goes.
  entries_.clear();
}

void Runner::set_woken(Job::Finished woken) {
  std::lock_guard lock(wake_->mutex);
  wake_->fn = std::move(woken);
}

Job::Finished Runner::waker() const {
  return [wake = wake_] {
    std::lock_guard lock(wake->mutex);
    if (wake->fn) wake->fn();
  };
}

void Runner::add(std::unique_ptr<Job> job, std::function<void(Job&)> on_done) {
  entries_.push_back({std::move(job), std::move(on_done)});
}

bool Runner::pump() {
  bool any = false;
  // An outcome may start new jobs: take the ended entries out first.
  for (std::size_t i = 0; i < entries_.size();) {
    if (!entries_[i].job->poll()) {
      ++i;
      continue;
    }
    // The entry is moved out and erased before its handler runs, and `i` stays put because erasing
    // shifts the rest down.
    Entry entry = std::move(entries_[i]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    any = true;
    entry.on_done(*entry.job);
  }
  return any;
}

void Runner::settle() {
  // Loops until empty, so jobs that handlers add during `pump` are waited for as well.
  while (!entries_.empty()) {
    entries_.front().job->wait();
    pump();
  }
}

}  // namespace quillfeed::worker
