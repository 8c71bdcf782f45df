#include "ui/worker.h"

#include <cxxabi.h>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <thread>
#include <typeinfo>

namespace quillfeed::worker {

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

// One line per error, outermost first, following std::nested_exception.
void trace_into(const std::exception& error, std::string& trace, int depth) {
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

void check(QPointer<QObject> widget, std::shared_ptr<Job> job,
           std::shared_ptr<std::function<void(Job&)>> on_done, int interval_ms) {
  if (!widget) return;
  if (job->poll()) {
    (*on_done)(*job);
    return;
  }
  QTimer::singleShot(interval_ms, widget.data(), [=] { check(widget, job, on_done, interval_ms); });
}

// The text and trace of the exception being handled (call inside a catch).
Failure current_failure() {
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

Job::Job(std::function<std::any()> fn, int) : queue_(std::make_shared<Queue>()) {
  std::thread([queue = queue_, fn = std::move(fn)]() mutable {
    Message message{Kind::done, {}, {}};
    try {
      message.value = fn();
    } catch (...) {
      message.kind = Kind::error;
      message.failure = current_failure();
    }
    fn = nullptr;  // release what the function holds before reporting
    std::lock_guard lock(queue->mutex);
    queue->messages.push_back(std::move(message));
    queue->ready.notify_all();
  }).detach();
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

void watch(QObject* widget, std::shared_ptr<Job> job, std::function<void(Job&)> on_done,
           int interval_ms) {
  auto callback = std::make_shared<std::function<void(Job&)>>(std::move(on_done));
  QPointer<QObject> guard(widget);
  QTimer::singleShot(interval_ms, widget, [=] { check(guard, job, callback, interval_ms); });
}

}  // namespace quillfeed::worker
