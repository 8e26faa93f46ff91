#pragma once
// The progress base of the scan coordinator and the recovery run: a status word, a
// progress record and one recursive progress lock that guards both, behind
// i_progress_wapper.

#include <ctime>

#include "include/j8_thread.h"
#include "include/progress.h"

enum j8_progress_status : int {
    STATUS_IDLE = 0,
    STATUS_STOP_REQUESTED = 1,
    STATUS_RUNNING = 2,
    STATUS_PAUSED = 3,
    STATUS_EXITED = 4,
};

class CJ8UIProgress : public i_progress_wapper {
public:
    CJ8UIProgress() = default;
    ~CJ8UIProgress() override = default;
    CJ8UIProgress(const CJ8UIProgress&) = delete;
    CJ8UIProgress& operator=(const CJ8UIProgress&) = delete;

    // Sleeps in steps of 80 ms while paused; 1 while running (or paused, or any status
    // above 4), 0 for idle, stop requested or exited.
    signed char continue_work() override;
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}

    int GetStatus();
    void SetStatus(int status);
    signed char isUpdateNeeded();
    void notifyUpdateUI(signed char needed);
    _PROGRESS_INFO GetProgressInfo();
    void SetProgressInfo(const _PROGRESS_INFO& info);
    // Status 0 or 4.
    bool isExited();
    // Running ↔ paused; any other status is left alone.
    void pauseAndResume();
    // Status 1 unless idle; then asks for a refresh.
    void stopProgress();
    // Last update time minus start time, in seconds.
    long getOperationElapsedTime();

    // The progress lock, for callers that must read several fields together.
    recursive_mutex_locker& progress_lock() { return progress_lock_; }

protected:
    recursive_mutex_locker progress_lock_;
    time_t start_time_ = 0;
    time_t last_update_time_ = 0;
    int status_ = STATUS_IDLE;
    signed char update_needed_ = 0;
    _PROGRESS_INFO progress_{};
};
