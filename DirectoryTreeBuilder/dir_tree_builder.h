#pragma once
// The directory tree builder: one tree per searcher type below a synthetic root, built
// from nodes that arrive in any order. See dir_tree.h for the contract.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "Utility/file_node.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"

// Nodes that carry one id (duplicates from several partitions or copies). Nearly every id
// has one node, kept in place; a second one moves them all to a list of their own, whose
// address is kept with its lowest bit set.
class _PARENT_INFO {
public:
    _PARENT_INFO() = default;
    _PARENT_INFO(_PARENT_INFO&& other) noexcept : one_(other.one_) { other.one_ = nullptr; }
    _PARENT_INFO& operator=(_PARENT_INFO&& other) noexcept;
    ~_PARENT_INFO() { delete many(); }

    std::span<i_file_object* const> nodes() const {
        if (std::vector<i_file_object*>* list = many())
            return *list;
        return {&one_, one_ ? 1u : 0u};
    }
    bool empty() const { return one_ == nullptr; }
    size_t size() const { return nodes().size(); }
    i_file_object* front() const { return nodes().front(); }
    void push_back(i_file_object* node);
    void erase(i_file_object* node);

private:
    std::vector<i_file_object*>* many() const {
        const auto bits = reinterpret_cast<uintptr_t>(one_);
        return (bits & 1) ? reinterpret_cast<std::vector<i_file_object*>*>(bits & ~uintptr_t{1})
                          : nullptr;
    }
    i_file_object* one_ = nullptr;
};

// Node lists by id. Small ids that come close together (HFS+ catalog node ids are given
// out one after another; FAT first clusters of small files nearly so) are kept in a table
// indexed by the id itself: 8 bytes an id, no probing and no growing, in a reserved range
// of address space whose 4 KiB blocks become resident only as ids are written to them. A
// block is taken while the taken blocks hold no more than 32 bytes for each id in the
// table (after a first megabyte), so that scattered ids cannot make it large; ids of the
// other blocks, larger and negative ids go to an open-addressing table (linear probing,
// 16 bytes a slot, no allocation per id). A block refused once is taken later when the
// ids have become dense enough, its ids moving out of the open-addressing table. An empty
// list marks a free slot; entries always hold a node.
//
// In the open-addressing table the home slot is taken from the top bits of the id's hash,
// so that doubling the table keeps the entries in order: a growing table is refilled front
// to back into zeroed pages that become resident as they are filled, while the old table's
// pages are given back as it is emptied. The two are never both held in full.
class _nodes_by_id {
public:
    struct entry {
        long long first = 0;  // the id
        _PARENT_INFO second;
    };
    _nodes_by_id() = default;
    _nodes_by_id(const _nodes_by_id&) = delete;
    _nodes_by_id& operator=(const _nodes_by_id&) = delete;
    ~_nodes_by_id() { clear(); }
    // The list of id, made (empty) when there is none.
    _PARENT_INFO& operator[](long long id);
    // Null when id has no list.
    const _PARENT_INFO* find(long long id) const;
    _PARENT_INFO* find(long long id);
    // Takes node out of the list of id (every copy of it); the id goes with its last node.
    // The number of nodes taken out.
    size_t erase(long long id, i_file_object* node);
    void clear();
    // For ids that lie a fixed step apart (exFAT's sector numbers of first clusters): they
    // go to the open-addressing table until enough are known to find the step (their
    // greatest common difference); ids on that grid are then kept by id / step, and no id
    // is when there is no step.
    void learn_id_step() { learning_ = true; }
    size_t size() const { return count_ + direct_count_; }
    // Ids in the direct table, and the 4 KiB blocks of it in use.
    size_t direct_size() const { return direct_count_; }
    size_t direct_blocks() const { return direct_blocks_; }
    // Visits every id with its list, in no particular order.
    template <typename F>
    void for_each(F&& visit) {
        for (size_t block = 0; block < direct_block_end_; ++block)
            if (direct_state_[block] == block_direct)
                for (size_t id = block * block_ids; id < (block + 1) * block_ids; ++id)
                    if (!direct_[id].empty())
                        visit(static_cast<long long>(id * step_ + phase_), direct_[id]);
        for (entry& e : slots_)
            if (!e.second.empty())
                visit(e.first, e.second);
    }

    // Ids below this (ids / step) may be kept in the direct table.
    static constexpr size_t direct_ids = size_t{1} << 24;
    // Ids a table that learns its step holds before it looks for one.
    static constexpr size_t learn_count = 4096;
    uint64_t step() const { return step_; }

private:
    static constexpr size_t block_ids = 4096 / sizeof(_PARENT_INFO);
    static constexpr size_t direct_block_count = direct_ids / block_ids;
    // A block's state: no id of it is known yet; its ids are in the direct table; its ids
    // are in the open-addressing table.
    enum : unsigned char { block_unused = 0, block_direct = 1, block_hashed = 2 };
    // The direct list of id when its block is (or now becomes) a direct one, else null.
    _PARENT_INFO* direct_slot(uint64_t index, bool adding);
    // The direct table's index of id, or direct_ids when it has none.
    uint64_t direct_index(long long id) const {
        const auto key = static_cast<uint64_t>(id);
        if (step_ == 1)
            return key < direct_ids ? key : direct_ids;
        if (key % step_ != phase_ || key / step_ >= direct_ids)
            return direct_ids;
        return key / step_;
    }
    // Finds the step of the ids known so far and moves them to where they now belong.
    void find_step();
    bool may_take_block();
    void take_block(size_t block);
    _PARENT_INFO& hash_slot(long long id);
    // The slot of id in slots_, or slots_.size() when it has none.
    size_t hash_at(long long id) const;
    // Empties slot at and moves later entries of its probe run back over it.
    void hash_remove_at(size_t at);

    size_t home(long long id) const {
        return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >>
                                   shift_);
    }
    void grow();

    // Zeroed slots from calloc (an all-zero entry is a free slot, and the lists hold no
    // more than one pointer each); destroys the lists left in it.
    class slot_array {
    public:
        slot_array() = default;
        explicit slot_array(size_t count);
        slot_array(const slot_array&) = delete;
        slot_array& operator=(const slot_array&) = delete;
        ~slot_array();
        void swap(slot_array& other) noexcept {
            std::swap(data_, other.data_);
            std::swap(size_, other.size_);
        }
        entry& operator[](size_t index) { return data_[index]; }
        const entry& operator[](size_t index) const { return data_[index]; }
        size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        entry* begin() { return data_; }
        entry* end() { return data_ + size_; }
        // Gives back the whole pages of slots [0, end) whose entries have been moved out.
        void release_front(size_t end, size_t& released_bytes);

    private:
        entry* data_ = nullptr;
        size_t size_ = 0;
    };

    slot_array slots_;
    size_t count_ = 0;  // ids in slots_
    unsigned shift_ = 64;
    // The direct table (direct_ids lists, mapped when first needed) and its blocks' states.
    _PARENT_INFO* direct_ = nullptr;
    unsigned char* direct_state_ = nullptr;  // after the lists, in the same mapping
    size_t direct_count_ = 0;   // ids in direct_
    size_t direct_blocks_ = 0;  // blocks in state block_direct
    size_t direct_block_end_ = 0;  // blocks past this one are all unused
    bool direct_failed_ = false;  // no address space for it: the other table alone
    bool direct_wanted_ = true;
    bool learning_ = false;
    uint64_t step_ = 1, phase_ = 0;  // direct index = (id - phase) / step
};

struct _dir_tree_info {
    // Accepted nodes not yet linked or shown, in the order they arrived.
    std::vector<i_file_object*> pending;
    std::vector<i_file_object*> other_trash_folders;
    _nodes_by_id folders_by_id;
    _nodes_by_id files_by_id;
    size_t folder_nodes = 0;  // nodes in folders_by_id
    // Every node handed to the sink (owned until the builder is released).
    std::vector<i_file_object*> shown;
    std::vector<long long> private_data_ids;
    IFilesystemNode* root = nullptr;  // owned
    long long root_id = 0;
    long long trash_id = 0;
    uint32_t accepted_since_last_pass = 0;
    // Nodes the last pass left waiting for their parent; the next pass waits for at least
    // as many new ones, so that revisiting them costs no more than the new nodes.
    size_t waiting_after_last_pass = 0;
    // Nodes a pass took out of pending without linking them (normal files while they are
    // not shown): the only accepted nodes that are neither linked nor pending.
    size_t dropped = 0;
    time_t last_pass_time = 0;
    signed char trash_found = 0;
    signed char root_shown = 0;
    // Folders known to hold a file somewhere below them (a folder never loses one).
    std::unordered_set<i_file_object*> folders_with_files;
};

class dir_tree_builder final : public i_dir_tree_builder {
public:
    dir_tree_builder() = default;
    ~dir_tree_builder() override;
    dir_tree_builder(const dir_tree_builder&) = delete;
    dir_tree_builder& operator=(const dir_tree_builder&) = delete;

    signed char intialize(const char* name, i_dir_tree_object* sink,
                          i_file_filter_object* filter) override;
    signed char add_file_node(i_file_object* node, _tagSearcherType type) override;
    signed char add_searcher_info(_tagSearcherType type, long long root_id) override;
    void flush_dir_tree_build(_tagSearcherType type) override;
    void j8_release() override { delete this; }
    signed char add_volume_tree(_tagSearcherType type, long long root_id, const char* name_suffix,
                                const found_volume_desc& desc) override;

    // A link pass is due after this many accepted nodes or this many seconds.
    static constexpr uint32_t pass_node_count = 1024;
    static constexpr time_t pass_seconds = 3;

private:
    // The newest tree of the type (volume trees of one type are filled one after another).
    _dir_tree_info* find_tree(_tagSearcherType type);
    // 1 when a link pass ran (0 when it was skipped); emitted nodes go to out.
    signed char build_dir_tree(_dir_tree_info& tree, std::vector<i_file_object*>& out,
                               bool final_pass);
    void show_nodes_2_ui(_dir_tree_info& tree, std::vector<i_file_object*>& nodes,
                         signed char last);
    bool record_node(_nodes_by_id& by_id, i_file_object* node);
    bool is_trash_folder_for_user(_dir_tree_info& tree, i_file_object* folder);
    i_file_object* get_node_correct_parent(long long trash_id,
                                           std::span<i_file_object* const> candidates,
                                           i_file_object* node);
    // The folder that holds node by its parent id (the root included); null when none.
    i_file_object* find_parent(_dir_tree_info& tree, i_file_object* node);
    // A folder with no file anywhere below it.
    bool is_empty_folder(_dir_tree_info& tree, i_file_object* folder);
    // Repeats final passes, showing each batch, until one emits nothing.
    void run_final_passes(_dir_tree_info& tree);

    std::vector<_dir_tree_info*> trees_;
    i_dir_tree_object* sink_ = nullptr;
    i_file_filter_object* filter_ = nullptr;
    std::string name_;
};
