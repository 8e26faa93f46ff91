/*
 * Checks the list of data runs, which are pairs of start and count. Adding a run either lengthens
 * the last one or appends a new one, and a helper walks the list to compare the outcome. The list
 * holds its own reading position, which get_first resets and get_next moves on, so a walk changes
 * what is_last reports. A clone must keep its runs when the source grows.
 */
#include <gtest/gtest.h>

#include <vector>

#include "include/data_run.h"
#include "include/j8_ptr.h"

namespace {

// Copies the values out, so the result stays valid when the list changes later. The walk leaves
// the list's position at the end.
std::vector<std::pair<long long, long long>> runs_of(i_data_run_container* list) {
    std::vector<std::pair<long long, long long>> runs;
    for (DataRun* run = list->get_first(); run; run = list->get_next())
        runs.emplace_back(run->start, run->count);
    return runs;
}

TEST(data_run_list, coalesces_as_runs_are_added) {
    using runs = std::vector<std::pair<long long, long long>>;
    // Run {10, 5} ends before 15, so {15, 3} joins it as {10, 8}. A start of -1 is not joined
    // although -1 + 4 is 3. {2, 1} would continue {0, 2}, but that is no longer the last run. In
    // the overflow row start plus count exceeds the largest signed 64-bit value.
    struct {
        const char* name;
        runs added;
        runs expected;
    } cases[] = {
        {"continuing run lengthens the last", {{10, 5}, {15, 3}}, {{10, 8}}},
        {"gap starts a new run", {{10, 5}, {15, 3}, {20, 1}}, {{10, 8}, {20, 1}}},
        {"negative start is never extended", {{-1, 4}, {3, 2}}, {{-1, 4}, {3, 2}}},
        {"only the last run is extended", {{0, 2}, {10, 2}, {2, 1}}, {{0, 2}, {10, 2}, {2, 1}}},
        {"sum that would overflow stays apart",
         {{0x7FFFFFFFFFFFFFF0ll, 0x20}, {0, 1}},
         {{0x7FFFFFFFFFFFFFF0ll, 0x20}, {0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        j8_ptr<i_data_run_container> list(CreateDataRunList());
        for (auto [start, count] : c.added) {
            // The run ends with this loop pass, before the list is read, so the list has to keep
            // the values and not the address.
            DataRun run{start, count};
            list->add_data_run(&run);
        }
        // A null run is ignored and leaves the list as it was.
        list->add_data_run(nullptr);
        EXPECT_EQ(runs_of(list.get()), c.expected);
        EXPECT_EQ(list->is_resident(), 0);
        EXPECT_EQ(list->get_offset(), 0);
        EXPECT_EQ(list->get_data_run_list_type(), 5);
    }
}

TEST(data_run_list, walking_and_clone_independence) {
    j8_ptr<i_data_run_container> list(CreateDataRunList());
    EXPECT_EQ(list->get_first(), nullptr);
    // An empty list already counts as being at its end.
    EXPECT_TRUE(list->is_last());

    DataRun a{4, 2}, b{100, 1};
    list->add_data_run(&a);
    list->add_data_run(&b);
    j8_ptr<i_data_run_container> copy(list->clone());
    // c starts at 101, right behind b, so it lengthens a run that the clone holds as well; the
    // clone must still show {100, 1}.
    DataRun c{101, 9}, d{500, 1};
    list->add_data_run(&c);
    list->add_data_run(&d);

    EXPECT_EQ(runs_of(copy.get()),
              (std::vector<std::pair<long long, long long>>{{4, 2}, {100, 1}}));
    EXPECT_EQ(runs_of(list.get()),
              (std::vector<std::pair<long long, long long>>{{4, 2}, {100, 10}, {500, 1}}));
    // The walk in runs_of has used up the list, and get_first below rewinds it.
    EXPECT_TRUE(list->is_last());
    EXPECT_EQ(list->get_next(), nullptr);
    EXPECT_NE(list->get_first(), nullptr);
    EXPECT_FALSE(list->is_last());
}

}  // namespace
