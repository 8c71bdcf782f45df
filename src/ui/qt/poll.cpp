/*
 * Parents the QTimer to `owner`, so the timer and its pump calls end when the owner is destroyed.
 */
#include "ui/qt/poll.h"

#include <QTimer>

namespace quillfeed::worker {

void keep_pumping(QObject* owner, std::function<void()> pump, int interval_ms) {
  auto* timer = new QTimer(owner);
  QObject::connect(timer, &QTimer::timeout, owner, std::move(pump));
  timer->start(interval_ms);
}

}  // namespace quillfeed::worker
