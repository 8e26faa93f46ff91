#pragma once
// The journal of failed device reads: every device object notes a read it could not serve
// (where, and why), so that a front end can say after a scan which volumes could not be
// read in full. Process-wide and thread-safe; it keeps the first entries only.

#include <string>
#include <vector>

class i_storage_device_object;

struct read_failure {
    const i_storage_device_object* device = nullptr;  // only compared, never used
    long long first_sector = 0;
    long long count = 0;
    std::string message;
};

namespace j8 {

constexpr size_t read_failure_capacity = 4096;

void note_read_failure(const i_storage_device_object* device, long long first_sector,
                       long long count, const std::string& message);
// The message of the last failure this thread noted ("" when none).
std::string last_read_failure_message();
// Empties the journal (at the start of a scan).
void clear_read_failures();
// The failures noted since, oldest first; dropped counts those past the capacity.
std::vector<read_failure> read_failures(unsigned long long* dropped = nullptr);

}  // namespace j8
