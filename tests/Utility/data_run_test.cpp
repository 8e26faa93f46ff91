#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Utility/file_node.h"
#include "include/data_run.h"
#include "include/j8_ptr.h"

namespace {

// Both kinds of list behave alike: a list of its own (CreateDataRunList) and the one a
// node holds in place.
struct any_list {
    explicit any_list(bool in_node) {
        if (in_node) {
            held = std::make_unique<node_run_list>();
            list = held.get();
        } else {
            own.reset(CreateDataRunList());
            list = own.get();
        }
    }
    i_data_run_container* operator->() const { return list; }
    std::unique_ptr<node_run_list> held;
    j8_ptr<i_data_run_container> own;
    i_data_run_container* list = nullptr;
};

std::vector<std::pair<long long, long long>> runs_of(i_data_run_container* list) {
    std::vector<std::pair<long long, long long>> runs;
    for (DataRun* run = list->get_first(); run; run = list->get_next())
        runs.emplace_back(run->start, run->count);
    return runs;
}

TEST(data_run_list, coalesces_as_runs_are_added) {
    using runs = std::vector<std::pair<long long, long long>>;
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
    for (bool in_node : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (in_node ? " (in a node)" : ""));
            any_list list(in_node);
            for (auto [start, count] : c.added) {
                DataRun run{start, count};
                list->add_data_run(&run);
            }
            list->add_data_run(nullptr);
            EXPECT_EQ(runs_of(list.list), c.expected);
            EXPECT_EQ(list->is_resident(), 0);
            EXPECT_EQ(list->get_offset(), 0);
            EXPECT_EQ(list->get_data_run_list_type(), 5);
        }
}

TEST(data_run_list, walking_and_clone_independence) {
    using runs = std::vector<std::pair<long long, long long>>;
    for (bool in_node : {false, true}) {
        SCOPED_TRACE(in_node ? "in a node" : "of its own");
        any_list list(in_node);
        EXPECT_EQ(list->get_first(), nullptr);
        EXPECT_TRUE(list->is_last());

        // A cursor on the only run moves on to a run added after it; one past the end
        // stays there.
        DataRun a{4, 2}, b{100, 1};
        list->add_data_run(&a);
        ASSERT_NE(list->get_first(), nullptr);
        EXPECT_FALSE(list->is_last());
        list->add_data_run(&b);
        DataRun* second = list->get_next();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->start, 100);
        EXPECT_EQ(list->get_next(), nullptr);
        DataRun late{300, 1};
        list->add_data_run(&late);
        EXPECT_EQ(list->get_next(), nullptr) << "past the end stays past the end";

        j8_ptr<i_data_run_container> copy(list->clone());
        DataRun c{301, 9}, d{500, 1};
        list->add_data_run(&c);
        list->add_data_run(&d);

        EXPECT_EQ(runs_of(copy.get()), (runs{{4, 2}, {100, 1}, {300, 1}}));
        EXPECT_EQ(runs_of(list.list), (runs{{4, 2}, {100, 1}, {300, 10}, {500, 1}}));
        EXPECT_TRUE(list->is_last());
        EXPECT_EQ(list->get_next(), nullptr);
        EXPECT_NE(list->get_first(), nullptr);
        EXPECT_FALSE(list->is_last());
    }
}

// A node's runs are its own: set from a list (which it releases), taken over by another
// node, detached as a list of the caller's, or none at all.
TEST(data_run_list, a_node_holds_copies_and_hands_over_its_runs) {
    using runs = std::vector<std::pair<long long, long long>>;
    node_run_list held, other;
    EXPECT_FALSE(held.present());
    j8_ptr<i_data_run_container> given(CreateDataRunList());
    DataRun a{10, 1}, b{20, 2};
    given->add_data_run(&a);
    given->add_data_run(&b);
    held.assign(given.get());
    EXPECT_TRUE(held.present());
    EXPECT_EQ(runs_of(&held), (runs{{10, 1}, {20, 2}}));
    other.take(held);
    EXPECT_FALSE(held.present());
    EXPECT_EQ(held.get_first(), nullptr);
    EXPECT_EQ(runs_of(&other), (runs{{10, 1}, {20, 2}}));
    held.assign(nullptr);
    EXPECT_TRUE(held.present()) << "an empty list is still a list";
    EXPECT_EQ(held.get_first(), nullptr);
    other.reset();
    EXPECT_FALSE(other.present());
}

}  // namespace
