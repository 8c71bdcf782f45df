// How the Qt face learns that a job has ended: a timer on the UI event loop
// pumps the model, which checks its jobs, so a job's thread never reaches into Qt.
#pragma once

#include <QObject>
#include <functional>

#include "ui/core/worker.h"

namespace quillfeed::worker {

// Calls pump() every interval_ms while `owner` lives: how a window applies
// the outcomes of its model's jobs.
void keep_pumping(QObject* owner, std::function<void()> pump, int interval_ms = POLL_MS);

}  // namespace quillfeed::worker
