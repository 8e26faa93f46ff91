#pragma once
// The engine's small thread utilities. None of them can be copied.

#include <chrono>
#include <condition_variable>
#include <mutex>

class none_copyable {
public:
    none_copyable() = default;
    none_copyable(const none_copyable&) = delete;
    none_copyable& operator=(const none_copyable&) = delete;

protected:
    ~none_copyable() = default;
};

// One plain (non-recursive) mutex.
class mutex_locker : private none_copyable {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// One recursive mutex, for the progress locks of the coordinator and the recovery run.
class recursive_mutex_locker : private none_copyable {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a lock for the life of a scope.
template <class Lockable>
class autolocker : private none_copyable {
public:
    explicit autolocker(Lockable& lockable) : lockable_(lockable) { lockable_.lock(); }
    ~autolocker() { lockable_.unlock(); }

private:
    Lockable& lockable_;
};

// A condition variable with its own mutex. Waiters hold the lock (lock/unlock or a
// cond_locker::scoped) and re-test their condition in a loop around wait().
class cond_locker : private none_copyable {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // Must be called with the lock held; returns with it held.
    void wait() {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        cond_.wait(held);
        held.release();
    }
    // As wait(), but gives up after the timeout; returns false on time-out.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        bool signalled = cond_.wait_for(held, timeout) == std::cv_status::no_timeout;
        held.release();
        return signalled;
    }
    void signal() { cond_.notify_one(); }
    void broadcast() { cond_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
};
