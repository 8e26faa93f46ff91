/*
 * Keeps a bounded process-wide list of failed reads under one mutex and, apart from it, the latest
 * message of each thread.
 */
#include "include/read_failures.h"

#include <mutex>

namespace {

struct journal {
    std::mutex lock;
    std::vector<read_failure> entries;
    unsigned long long dropped = 0;
};

journal& the_journal() {
    // Never deleted, so threads still running during static destruction find a live mutex.
    static journal* one = new journal;
    return *one;
}

thread_local std::string last_message;

}  // namespace

namespace j8 {

void note_read_failure(const i_storage_device_object* device, long long first_sector,
                       long long count, const std::string& message) {
    // Set before the capacity check, so it is current even when the entry is dropped.
    last_message = message;
    journal& j = the_journal();
    std::lock_guard<std::mutex> hold(j.lock);
    // A full list keeps the earliest failures and only counts later ones.
    if (j.entries.size() >= read_failure_capacity) {
        ++j.dropped;
        return;
    }
    j.entries.push_back({device, first_sector, count, message});
}

std::string last_read_failure_message() {
    return last_message;
}

// The threads' last messages stay as they are.
void clear_read_failures() {
    journal& j = the_journal();
    std::lock_guard<std::mutex> hold(j.lock);
    j.entries.clear();
    j.dropped = 0;
}

std::vector<read_failure> read_failures(unsigned long long* dropped) {
    journal& j = the_journal();
    std::lock_guard<std::mutex> hold(j.lock);
    if (dropped)
        *dropped = j.dropped;
    return j.entries;
}

}  // namespace j8
