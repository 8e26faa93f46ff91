#pragma once
// Progress from the engine to the front end, and the pause and stop channel back.

#include <cstdint>

// Producers zero the record, fill it and pass it by pointer; consumers copy it whole.
struct _PROGRESS_INFO {
    int state = 0;                   // 0 first report of a run, 2 running, 3 finished
    unsigned long long total = 0;    // work units of the run, as the producer defines them
    unsigned long long current = 0;  // units done so far
    unsigned long long code = 0;     // a result code of the run (the recovery writer's)
    char rest[4096] = {};
};

enum _PROGRESS_STATE : int {
    PROGRESS_FIRST = 0,
    PROGRESS_RUNNING = 2,
    PROGRESS_FINISHED = 3,
};

class i_progress_wapper {
public:
    virtual ~i_progress_wapper() = default;
    virtual unsigned long long update_progress(_PROGRESS_INFO* info) = 0;
    // 1 go on, 0 stop. Blocks while the operation is paused.
    virtual signed char continue_work() = 0;
    virtual signed char isOperationFinished() = 0;
    virtual void finishOperation(signed char finished) = 0;
};

// A record with the given state, total and current, everything else zero.
inline _PROGRESS_INFO make_progress_info(int state, unsigned long long total,
                                         unsigned long long current) {
    _PROGRESS_INFO info;
    info.state = state;
    info.total = total;
    info.current = current;
    return info;
}
