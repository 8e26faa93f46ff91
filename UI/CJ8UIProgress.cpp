/*
 * Keeps an operation's status word, refresh flag and progress record behind one recursive lock, so
 * that a worker and a front end can share them. The worker polls continue_work between steps; the
 * front end steers it through pauseAndResume and stopProgress, which merely change the status that
 * the next poll reads.
 */
#include "UI/CJ8UIProgress.h"

#include <unistd.h>

signed char CJ8UIProgress::continue_work() {
    int status = GetStatus();
    // The lock is taken inside GetStatus and not held across the sleep, so another thread can
    // resume or stop a paused worker.
    while (status == STATUS_PAUSED) {
        usleep(80 * 1000);
        status = GetStatus();
    }
    return (status == STATUS_RUNNING || status > STATUS_EXITED) ? 1 : 0;
}

int CJ8UIProgress::GetStatus() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return status_;
}

void CJ8UIProgress::SetStatus(int status) {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    status_ = status;
}

signed char CJ8UIProgress::isUpdateNeeded() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return update_needed_;
}

void CJ8UIProgress::notifyUpdateUI(signed char needed) {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    update_needed_ = needed;
}

_PROGRESS_INFO CJ8UIProgress::GetProgressInfo() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return progress_;
}

void CJ8UIProgress::SetProgressInfo(const _PROGRESS_INFO& info) {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    progress_ = info;
}

bool CJ8UIProgress::isExited() {
    int status = GetStatus();
    return status == STATUS_IDLE || status == STATUS_EXITED;
}

void CJ8UIProgress::pauseAndResume() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    if (status_ == STATUS_RUNNING)
        status_ = STATUS_PAUSED;
    else if (status_ == STATUS_PAUSED)
        status_ = STATUS_RUNNING;
}

void CJ8UIProgress::stopProgress() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    // An idle operation stays idle: a stop request left on it would make isExited answer false.
    if (status_ != STATUS_IDLE)
        status_ = STATUS_STOP_REQUESTED;
    update_needed_ = 1;
}

long CJ8UIProgress::getOperationElapsedTime() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return static_cast<long>(last_update_time_ - start_time_);
}
