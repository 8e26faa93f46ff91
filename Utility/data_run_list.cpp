#include <cstdint>
#include <memory>
#include <vector>

#include "data_run.h"

namespace {

// Runs in insertion order; adjacent runs are coalesced as they are added. Most files have
// one run, kept in the list itself; further runs go to a vector of their own.
class data_run_list_wapper final : public i_data_run_container {
public:
    DataRun* get_first() override {
        cursor_ = 0;
        return current();
    }
    DataRun* get_next() override {
        if (cursor_ != end)
            ++cursor_;
        return current();
    }
    signed char is_last() override { return cursor_ >= size(); }
    signed char is_resident() override { return 0; }
    i_data_run_container* clone() override {
        auto* copy = new data_run_list_wapper;
        for (size_t i = 0; i < size(); ++i) copy->add_data_run(&at(i));
        return copy;
    }
    void add_data_run(const DataRun* run) override {
        if (!run)
            return;
        if (size() > 0) {
            DataRun& last = at(size() - 1);
            long long end_unit = 0, count = 0;
            // Values come from disk: sums that overflow never coalesce.
            if (last.start >= 0 && !__builtin_add_overflow(last.start, last.count, &end_unit) &&
                end_unit == run->start && !__builtin_add_overflow(last.count, run->count, &count)) {
                last.count = count;
                return;
            }
        }
        if (!has_first_) {
            first_ = *run;
            has_first_ = true;
            return;
        }
        if (!rest_)
            rest_ = std::make_unique<std::vector<DataRun>>();
        rest_->push_back(*run);
    }
    long long get_offset() override { return 0; }
    int get_data_run_list_type() override { return 5; }
    void j8_release() override { delete this; }

private:
    static constexpr uint32_t end = UINT32_MAX;  // the cursor past the last run
    size_t size() const { return (has_first_ ? 1 : 0) + (rest_ ? rest_->size() : 0); }
    DataRun& at(size_t index) { return index == 0 ? first_ : (*rest_)[index - 1]; }
    // Past the end the cursor stays there, also when runs are added later.
    DataRun* current() {
        if (cursor_ >= size()) {
            cursor_ = end;
            return nullptr;
        }
        return &at(cursor_);
    }

    DataRun first_;
    std::unique_ptr<std::vector<DataRun>> rest_;
    uint32_t cursor_ = end;
    bool has_first_ = false;
};

}  // namespace

i_data_run_container* CreateDataRunList() {
    return new data_run_list_wapper;
}
