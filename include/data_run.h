#pragma once
// A found file's content as ordered runs of allocation units on its partition.

#include <cstdint>

struct DataRun {
    long long start = 0;  // first unit, counted from the partition's first data sector
    long long count = 0;  // number of units
};

class i_data_run_container {
public:
    virtual ~i_data_run_container() = default;
    // First run (null when empty); moves the cursor there.
    virtual DataRun* get_first() = 0;
    // Moves the cursor one run on; the run there, or null past the end.
    virtual DataRun* get_next() = 0;
    virtual signed char is_last() = 0;
    virtual signed char is_resident() = 0;
    virtual i_data_run_container* clone() = 0;
    // Appends a copy, lengthening the last run when the new one continues it.
    virtual void add_data_run(const DataRun* run) = 0;
    virtual long long get_offset() = 0;
    virtual int get_data_run_list_type() = 0;
    virtual void j8_release() = 0;
};

i_data_run_container* CreateDataRunList();

// Releases a list given as null or not.
inline void j8_release(i_data_run_container* list) {
    if (list)
        list->j8_release();
}
