#include <list>

#include "include/data_run.h"

namespace {

// Runs in insertion order; adjacent runs are coalesced as they are added.
class data_run_list_wapper final : public i_data_run_container {
public:
    DataRun* get_first() override {
        cursor_ = runs_.begin();
        return current();
    }
    DataRun* get_next() override {
        if (cursor_ != runs_.end())
            ++cursor_;
        return current();
    }
    signed char is_last() override { return cursor_ == runs_.end(); }
    signed char is_resident() override { return 0; }
    i_data_run_container* clone() override {
        auto* copy = new data_run_list_wapper;
        for (const DataRun& run : runs_) copy->add_data_run(&run);
        return copy;
    }
    void add_data_run(const DataRun* run) override {
        if (!run)
            return;
        if (!runs_.empty()) {
            DataRun& last = runs_.back();
            long long end = 0, count = 0;
            // Values come from disk: sums that overflow never coalesce.
            if (last.start >= 0 && !__builtin_add_overflow(last.start, last.count, &end) &&
                end == run->start && !__builtin_add_overflow(last.count, run->count, &count)) {
                last.count = count;
                return;
            }
        }
        runs_.push_back(*run);
    }
    long long get_offset() override { return 0; }
    int get_data_run_list_type() override { return 5; }
    void j8_release() override { delete this; }

private:
    DataRun* current() { return cursor_ == runs_.end() ? nullptr : &*cursor_; }

    std::list<DataRun> runs_;
    std::list<DataRun>::iterator cursor_ = runs_.end();
};

}  // namespace

i_data_run_container* CreateDataRunList() {
    return new data_run_list_wapper;
}
