// How the Qt face learns that a job has ended: a timer on the UI event loop
// checks, so a job's thread never reaches into Qt.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "ui/core/worker.h"

namespace quillfeed::worker {

// Checks the job every interval_ms on the event loop of `widget`'s thread and
// calls on_done(job) once, at the first check that finds the outcome. Stops
// quietly if the widget is destroyed first.
void watch(QObject* widget, std::shared_ptr<Job> job, std::function<void(Job&)> on_done,
           int interval_ms = POLL_MS);

// Calls pump() every interval_ms while `owner` lives: how a window applies
// the outcomes of its model's jobs.
void keep_pumping(QObject* owner, std::function<void()> pump, int interval_ms = POLL_MS);

}  // namespace quillfeed::worker
