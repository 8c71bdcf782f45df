#include "ui/qt/poll.h"

#include <QPointer>
#include <QTimer>

namespace quillfeed::worker {

namespace {

void check(QPointer<QObject> widget, std::shared_ptr<Job> job,
           std::shared_ptr<std::function<void(Job&)>> on_done, int interval_ms) {
  if (!widget) return;
  if (job->poll()) {
    (*on_done)(*job);
    return;
  }
  QTimer::singleShot(interval_ms, widget.data(), [=] { check(widget, job, on_done, interval_ms); });
}

}  // namespace

void watch(QObject* widget, std::shared_ptr<Job> job, std::function<void(Job&)> on_done,
           int interval_ms) {
  auto callback = std::make_shared<std::function<void(Job&)>>(std::move(on_done));
  QPointer<QObject> guard(widget);
  QTimer::singleShot(interval_ms, widget, [=] { check(guard, job, callback, interval_ms); });
}

void keep_pumping(QObject* owner, std::function<void()> pump, int interval_ms) {
  auto* timer = new QTimer(owner);
  QObject::connect(timer, &QTimer::timeout, owner, std::move(pump));
  timer->start(interval_ms);
}

}  // namespace quillfeed::worker
