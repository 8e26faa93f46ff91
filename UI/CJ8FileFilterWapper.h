#pragma once
// The front ends' holder of the process-wide scan filter.

#include "file_filter.h"
#include "j8_ptr.h"

class CJ8FileFilterWapper {
public:
    static CJ8FileFilterWapper& instance();
    // The held filter; null only when its creation failed.
    i_file_filter_object* GetFilter() { return filter_.get(); }
    // Creates the filter when none is held, then sets the class mask (127: every class).
    void ResetFilter(unsigned int mask);

    CJ8FileFilterWapper(const CJ8FileFilterWapper&) = delete;
    CJ8FileFilterWapper& operator=(const CJ8FileFilterWapper&) = delete;

private:
    CJ8FileFilterWapper();
    ~CJ8FileFilterWapper();
    j8_ptr<i_file_filter_object> filter_;
};
