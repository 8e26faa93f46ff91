#include "DirectoryTreeBuilder/dir_tree_builder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <new>
#include <numeric>
#include <cstring>
#include <thread>
#include <utility>

#include "include/filetime.h"

namespace {

std::atomic<unsigned int> g_first_batch_pause_ms{0};

const char* const k_hfs_private_data = "HFS+ Private Data";

bool is_trash_name(const char* name) {
    return name && (std::strcmp(name, ".Trashes") == 0 || std::strcmp(name, ".Trash") == 0);
}

// The file store ("\0\0\0\0HFS+ Private Data", shown without its NULs) and the folder
// store of directory hard links.
bool is_hard_link_store_name(const char* name) {
    return std::strcmp(name, k_hfs_private_data) == 0 ||
           std::strcmp(name, ".HFS+ Private Directory Data\r") == 0;
}

j8_file_node_wapper* as_wapper(i_file_object* node) {
    return dynamic_cast<j8_file_node_wapper*>(node);
}

int partition_index_of(i_file_object* node) {
    j8_file_node_wapper* w = as_wapper(node);
    return w ? w->get_partition_index() : -1;
}

const _PARENT_INFO* find_info(const _nodes_by_id& by_id, long long id) {
    return by_id.find(id);
}

// The nodes of list, sorted by address, without repeats (for membership tests).
std::vector<i_file_object*> sorted_set(std::vector<i_file_object*> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

bool in_sorted(const std::vector<i_file_object*>& sorted, i_file_object* node) {
    return std::binary_search(sorted.begin(), sorted.end(), node);
}

// exFAT nodes are known by the sector of their first cluster: one id in each cluster's
// sectors at most, a cluster's sector count apart.
void keep_sparse_ids_hashed(_dir_tree_info& tree, _tagSearcherType type) {
    if (type == SEARCHER_EXFAT) {
        tree.files_by_id.learn_id_step();
        tree.folders_by_id.learn_id_step();
    }
}

const char* root_suffix(_tagSearcherType type) {
    switch (type) {
        case SEARCHER_HFSPLUS:
            return " (HFS+)";
        case SEARCHER_FAT:
            return " (FAT/FAT32)";
        case SEARCHER_EXFAT:
            return " (ExFat)";
        case SEARCHER_RAW:
            return " (RAW Files)";
        default:
            return "";
    }
}

}  // namespace

_PARENT_INFO& _PARENT_INFO::operator=(_PARENT_INFO&& other) noexcept {
    if (this != &other) {
        delete many();
        one_ = other.one_;
        other.one_ = nullptr;
    }
    return *this;
}

void _PARENT_INFO::push_back(i_file_object* node) {
    if (std::vector<i_file_object*>* list = many()) {
        list->push_back(node);
    } else if (!one_) {
        one_ = node;
    } else {
        auto* list = new std::vector<i_file_object*>{one_, node};
        one_ = reinterpret_cast<i_file_object*>(reinterpret_cast<uintptr_t>(list) | 1);
    }
}

void _PARENT_INFO::erase(i_file_object* node) {
    std::vector<i_file_object*>* list = many();
    if (!list) {
        if (one_ == node)
            one_ = nullptr;
        return;
    }
    std::erase(*list, node);
    if (list->size() <= 1) {
        i_file_object* rest = list->empty() ? nullptr : list->front();
        delete list;
        one_ = rest;
    }
}

_PARENT_INFO* _nodes_by_id::direct_slot(uint64_t id, bool adding) {
    if (id >= direct_ids || learning_)
        return nullptr;
    if (!direct_state_) {
        if (!adding || direct_failed_ || !direct_wanted_)
            return nullptr;
        // Address space only: pages are given when first written (and read as zeros).
        const size_t bytes = direct_ids * sizeof(_PARENT_INFO) + direct_block_count;
        void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) {
            direct_failed_ = true;
            return nullptr;
        }
        // Small pages, whatever the system's default: a huge page would make 2 MiB resident
        // for the first id written into it.
        madvise(map, bytes, MADV_NOHUGEPAGE);
        direct_ = static_cast<_PARENT_INFO*>(map);
        direct_state_ = reinterpret_cast<unsigned char*>(direct_ + direct_ids);
    }
    const size_t block = static_cast<size_t>(id / block_ids);
    unsigned char& state = direct_state_[block];
    if (state == block_direct)
        return &direct_[id];
    if (!adding)
        return nullptr;
    direct_block_end_ = std::max(direct_block_end_, block + 1);
    if (!may_take_block()) {
        state = block_hashed;
        return nullptr;
    }
    take_block(block);
    return &direct_[id];
}

bool _nodes_by_id::may_take_block() {
    constexpr size_t block_bytes = block_ids * sizeof(_PARENT_INFO);
    constexpr size_t free_blocks = 64;
    return direct_blocks_ < free_blocks ||
           (direct_blocks_ + 1) * block_bytes <= 32 * (direct_count_ + 1);
}

void _nodes_by_id::take_block(size_t block) {
    unsigned char& state = direct_state_[block];
    if (state == block_hashed) {
        // Ids of the block that went to the other table while it was refused move here.
        for (size_t id = block * block_ids; id < (block + 1) * block_ids && count_ != 0; ++id) {
            const size_t at = hash_at(static_cast<long long>(id * step_ + phase_));
            if (at == slots_.size())
                continue;
            direct_[id] = std::move(slots_[at].second);
            ++direct_count_;
            hash_remove_at(at);
        }
    } else {
        // The first touch of the block's page is a write: reading it first would map the
        // zero page and then fault again to copy it.
        std::memset(static_cast<void*>(&direct_[block * block_ids]), 0, sizeof(_PARENT_INFO));
    }
    state = block_direct;
    ++direct_blocks_;
}

void _nodes_by_id::find_step() {
    learning_ = false;
    uint64_t step = 0;
    long long first = -1;
    for (const entry& e : slots_) {
        if (e.second.empty() || e.first < 0)
            continue;
        if (first < 0)
            first = e.first;
        else
            step = std::gcd(step, static_cast<uint64_t>(e.first > first ? e.first - first
                                                                          : first - e.first));
    }
    if (step < 2 || step > 4096) {
        direct_wanted_ = false;
        return;
    }
    step_ = step;
    phase_ = static_cast<uint64_t>(first) % step;
    slot_array old;
    old.swap(slots_);
    count_ = 0;
    shift_ = 64;
    for (entry& e : old)
        if (!e.second.empty())
            (*this)[e.first] = std::move(e.second);
}

_PARENT_INFO& _nodes_by_id::operator[](long long id) {
    if (learning_ && count_ >= learn_count)
        find_step();
    if (_PARENT_INFO* info = direct_slot(direct_index(id), true)) {
        if (info->empty())
            ++direct_count_;  // counted as the open-addressing table counts a new slot
        return *info;
    }
    return hash_slot(id);
}

_PARENT_INFO& _nodes_by_id::hash_slot(long long id) {
    if ((count_ + 1) * 4 > slots_.size() * 3)
        grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(id);; at = (at + 1) & mask) {
        entry& e = slots_[at];
        if (e.second.empty()) {
            // A free slot: the id has no list yet. It counts once a node is in it.
            e.first = id;
            ++count_;
            return e.second;
        }
        if (e.first == id)
            return e.second;
    }
}

size_t _nodes_by_id::hash_at(long long id) const {
    if (slots_.empty())
        return 0;
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(id);; at = (at + 1) & mask) {
        const entry& e = slots_[at];
        if (e.second.empty())
            return slots_.size();
        if (e.first == id)
            return at;
    }
}

const _PARENT_INFO* _nodes_by_id::find(long long id) const {
    const uint64_t key = direct_index(id);
    if (key < direct_ids && direct_state_) {
        const unsigned char state = direct_state_[key / block_ids];
        if (state == block_direct)
            return direct_[key].empty() ? nullptr : &direct_[key];
        if (state == block_unused)
            return nullptr;
    }
    const size_t at = hash_at(id);
    return at == slots_.size() ? nullptr : &slots_[at].second;
}

_PARENT_INFO* _nodes_by_id::find(long long id) {
    return const_cast<_PARENT_INFO*>(std::as_const(*this).find(id));
}

size_t _nodes_by_id::erase(long long id, i_file_object* node) {
    if (_PARENT_INFO* info = direct_slot(direct_index(id), false)) {
        const size_t before = info->size();
        info->erase(node);
        if (before != 0 && info->empty())
            --direct_count_;
        return before - info->size();
    }
    const size_t hole = hash_at(id);
    if (hole == slots_.size())
        return 0;
    const size_t before = slots_[hole].second.size();
    slots_[hole].second.erase(node);
    const size_t taken = before - slots_[hole].second.size();
    if (slots_[hole].second.empty())
        hash_remove_at(hole);
    return taken;
}

void _nodes_by_id::hash_remove_at(size_t hole) {
    slots_[hole].second = _PARENT_INFO();
    --count_;
    // Moves later entries of the probe run back over the hole (backward-shift deletion),
    // so that no lookup stops early at it.
    const size_t mask = slots_.size() - 1;
    for (size_t at = (hole + 1) & mask; !slots_[at].second.empty(); at = (at + 1) & mask) {
        const size_t want = home(slots_[at].first);
        // The entry may move to the hole when the hole lies on its way from its home slot.
        const bool movable = hole <= at ? (want <= hole || want > at) : (want <= hole && want > at);
        if (!movable)
            continue;
        slots_[hole].first = slots_[at].first;
        slots_[hole].second = std::move(slots_[at].second);
        hole = at;
    }
}

void _nodes_by_id::clear() {
    slot_array().swap(slots_);
    count_ = 0;
    shift_ = 64;
    if (direct_state_) {
        for (size_t block = 0; block < direct_block_end_; ++block)
            if (direct_state_[block] == block_direct)
                for (size_t id = block * block_ids; id < (block + 1) * block_ids; ++id)
                    if (!direct_[id].empty())
                        direct_[id].~_PARENT_INFO();
        munmap(direct_, direct_ids * sizeof(_PARENT_INFO) + direct_block_count);
    }
    direct_ = nullptr;
    direct_state_ = nullptr;
    direct_count_ = 0;
    direct_blocks_ = 0;
    direct_block_end_ = 0;
    direct_failed_ = false;
}


_nodes_by_id::slot_array::slot_array(size_t count) {
    static_assert(sizeof(_PARENT_INFO) == sizeof(void*), "a free slot is all zero bytes");
    data_ = static_cast<entry*>(std::calloc(count, sizeof(entry)));
    if (!data_)
        throw std::bad_alloc();
    size_ = count;
}

_nodes_by_id::slot_array::~slot_array() {
    for (entry& e : *this)
        if (!e.second.empty())
            e.second.~_PARENT_INFO();
    std::free(data_);
}

void _nodes_by_id::slot_array::release_front(size_t end, size_t& released_bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(data_);
    const uintptr_t first = (base + page - 1) / page * page;  // the first whole page
    const uintptr_t done = (base + end * sizeof(entry)) / page * page;
    const uintptr_t from = first + released_bytes;
    // In steps of 64 pages, not a call per page.
    if (done < from + 64 * page && end != size_)
        return;
    if (done > from) {
        // Only moved-from entries are there, all zero again once the pages are dropped.
        madvise(reinterpret_cast<void*>(from), done - from, MADV_DONTNEED);
        released_bytes = done - first;
    }
}

void _nodes_by_id::grow() {
    slot_array old;
    old.swap(slots_);
    const size_t size = old.empty() ? 64 : old.size() * 2;
    slot_array(size).swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    count_ = 0;
    size_t released = 0;
    for (size_t i = 0; i < old.size(); ++i) {
        entry& e = old[i];
        if (!e.second.empty())
            hash_slot(e.first) = std::move(e.second);
        old.release_front(i + 1, released);
    }
}

void set_dir_tree_first_batch_pause(unsigned int milliseconds) {
    g_first_batch_pause_ms = milliseconds;
}

unsigned int get_dir_tree_first_batch_pause() {
    return g_first_batch_pause_ms;
}

i_dir_tree_builder* create_dir_tree_builder() {
    return new dir_tree_builder();
}

dir_tree_builder::~dir_tree_builder() {
    for (_dir_tree_info* tree : trees_) {
        // Shown nodes and accepted nodes not yet flushed are ours; a node is shown once,
        // but guard against a pointer listed twice.
        std::vector<i_file_object*> owned = std::move(tree->shown);
        for (auto* by_id : {&tree->files_by_id, &tree->folders_by_id})
            by_id->for_each([&](long long, const _PARENT_INFO& info) {
                for (i_file_object* node : info.nodes())
                    owned.push_back(node);
            });
        for (i_file_object* node : sorted_set(std::move(owned)))
            if (node)
                node->j8_release();
        if (tree->root)
            tree->root->j8_release();
        delete tree;
    }
    trees_.clear();
}

signed char dir_tree_builder::intialize(const char* name, i_dir_tree_object* sink,
                                        i_file_filter_object* filter) {
    if (!name || !sink || !filter)
        return 0;
    sink_ = sink;
    filter_ = filter;
    name_ = *name ? name : "Disk";
    return 1;
}

_dir_tree_info* dir_tree_builder::find_tree(_tagSearcherType type) {
    for (auto it = trees_.rbegin(); it != trees_.rend(); ++it)
        if ((*it)->root && (*it)->root->get_searcher_type() == type)
            return *it;
    return nullptr;
}

signed char dir_tree_builder::add_volume_tree(_tagSearcherType type, long long root_id,
                                              const char* name_suffix,
                                              const found_volume_desc& desc) {
    const std::string volume = name_ + (name_suffix ? name_suffix : "");
    auto* tree = new _dir_tree_info();
    auto* root = new basic_fs_node(volume, volume, type, root_id);
    root->set_found_volume(desc);
    tree->root = root;
    tree->root_id = root_id;
    tree->last_pass_time = time(nullptr);
    keep_sparse_ids_hashed(*tree, type);
    trees_.push_back(tree);
    return 1;
}

signed char dir_tree_builder::add_searcher_info(_tagSearcherType type, long long root_id) {
    if (_dir_tree_info* tree = find_tree(type)) {
        tree->root_id = root_id;
        return 1;
    }
    auto* tree = new _dir_tree_info();
    tree->root = new basic_fs_node(name_ + root_suffix(type), name_, type, root_id);
    tree->root_id = root_id;
    tree->last_pass_time = time(nullptr);
    keep_sparse_ids_hashed(*tree, type);
    trees_.push_back(tree);
    return 1;
}

bool dir_tree_builder::record_node(_nodes_by_id& by_id, i_file_object* node) {
    _PARENT_INFO& info = by_id[node->get_current_node_id()];
    if (info.empty()) {
        // Nearly every id: the first node of its id.
        info.push_back(node);
        return true;
    }
    j8_file_node_wapper* fresh = as_wapper(node);
    for (i_file_object* existing : info.nodes()) {
        j8_file_node_wapper* known = as_wapper(existing);
        if (!known || !fresh || !known->operator==(*fresh))
            continue;
        // The same record found twice: keep the first copy, and let it take over the
        // data runs and size of an older copy.
        if (j8::filetime_value(known->get_modified_time()) >
            j8::filetime_value(fresh->get_modified_time())) {
            if (fresh->is_compressed())
                fresh->update_node_info();
            known->merge_file_node(fresh);
        }
        return false;
    }
    info.push_back(node);
    return true;
}

signed char dir_tree_builder::add_file_node(i_file_object* node, _tagSearcherType type) {
    if (!node || !filter_ || !filter_->is_file_node_valid(node))
        return 0;
    if (node->get_current_node_id() == node->get_parent_node_id())
        return 0;
    _dir_tree_info* tree = find_tree(type);
    if (!tree)
        return 0;

    ++tree->accepted_since_last_pass;
    const char* name = node->get_file_name();
    const bool dir = node->is_dir() != 0;

    // The HFS+ hard-link stores (TN1150, "Hard Links"): their contents are reached
    // through the links, which carry the content, so the stores, their folders and their
    // iNode files are never listed.
    if (type == SEARCHER_HFSPLUS && dir && name && is_hard_link_store_name(name) &&
        node->get_parent_node_id() == tree->root_id) {
        const long long private_id = node->get_current_node_id();
        tree->private_data_ids.push_back(private_id);
        std::vector<i_file_object*> stored;
        std::erase_if(tree->pending, [&](i_file_object* pending) {
            if (pending->get_parent_node_id() != private_id)
                return false;
            stored.push_back(pending);
            return true;
        });
        for (i_file_object* pending : stored) {
            auto& by_id = pending->is_dir() ? tree->folders_by_id : tree->files_by_id;
            const size_t taken = by_id.erase(pending->get_current_node_id(), pending);
            if (pending->is_dir())
                tree->folder_nodes -= taken;
            std::erase(tree->other_trash_folders, pending);
            pending->j8_release();
        }
        return 0;
    }
    if (type == SEARCHER_HFSPLUS &&
        std::find(tree->private_data_ids.begin(), tree->private_data_ids.end(),
                  node->get_parent_node_id()) != tree->private_data_ids.end())
        return 0;

    bool other_trash = false;
    if (dir && !tree->trash_found && is_trash_name(name)) {
        if (node->get_parent_node_id() == tree->root_id || is_trash_folder_for_user(*tree, node)) {
            tree->trash_id = node->get_current_node_id();
            node->mark_as_deleted();
        } else {
            other_trash = true;
        }
    }

    if (dir) {
        // Names beginning with a dot (.git, .config) are kept as they are: hidden is a
        // matter for the listing, not for what can be recovered.
        if (!record_node(tree->folders_by_id, node))
            return 0;
        ++tree->folder_nodes;
        if (other_trash)
            tree->other_trash_folders.push_back(node);
    } else {
        if (!record_node(tree->files_by_id, node))
            return 0;
    }

    tree->pending.push_back(node);
    std::vector<i_file_object*> out;
    if (build_dir_tree(*tree, out, false) && !out.empty() && sink_)
        show_nodes_2_ui(*tree, out, 0);
    return 1;
}

bool dir_tree_builder::is_trash_folder_for_user(_dir_tree_info& tree, i_file_object* folder) {
    const char* home_env = getenv("HOME");
    if (!home_env)
        return false;
    // Longer home paths than the 512-byte buffer of the format are treated as no match.
    std::string home = home_env;
    if (home.size() >= 511)
        return false;
    if (home.empty() || home.back() != '/')
        home += '/';

    std::string path;
    i_file_object* current = folder;
    // Each step moves to another accepted folder; more steps than folders is a loop.
    size_t budget = tree.folder_nodes;
    while (current->get_parent_node_id() != tree.root_id) {
        if (budget-- == 0)
            return false;
        const _PARENT_INFO* info = find_info(tree.folders_by_id, current->get_parent_node_id());
        if (!info || info->empty())
            return false;
        i_file_object* parent = info->size() == 1
                                    ? info->front()
                                    : get_node_correct_parent(tree.trash_id, info->nodes(), current);
        if (!parent)
            return false;
        const char* name = parent->get_file_name();
        path = std::string(name ? name : "") + "/" + path;
        current = parent;
    }
    path = "/" + path;
    return path == home;
}

i_file_object* dir_tree_builder::get_node_correct_parent(
    long long trash_id, std::span<i_file_object* const> candidates, i_file_object* node) {
    if (!node || candidates.empty())
        return nullptr;
    if (candidates.size() == 1)
        return candidates.front();
    i_file_object* best = nullptr;
    uint64_t best_distance = 0;
    const int node_partition = partition_index_of(node);
    for (i_file_object* candidate : candidates) {
        if (!candidate || !candidate->is_dir())
            continue;
        if (candidate->get_first_children())
            return candidate;
        if (partition_index_of(candidate) != node_partition)
            continue;
        bool below_trash = false;
        // Linked parents form no loop (add_children refuses one); the bound is a guard.
        int steps = 0;
        for (i_file_object* up = candidate; up && steps < 1 << 20; up = up->get_parent_node()) {
            ++steps;
            if (up->get_current_node_id() == trash_id) {
                below_trash = true;
                break;
            }
        }
        if (below_trash) {
            if (!candidate->is_deleted())
                return candidate;
            continue;
        }
        const uint64_t a = j8::filetime_value(node->get_last_access_time());
        const uint64_t b = j8::filetime_value(candidate->get_created_time());
        const uint64_t distance = a > b ? a - b : b - a;
        if (!best || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best ? best : candidates.front();
}

i_file_object* dir_tree_builder::find_parent(_dir_tree_info& tree, i_file_object* node) {
    if (node->get_parent_node_id() == tree.root_id)
        return tree.root;
    const _PARENT_INFO* info = find_info(tree.folders_by_id, node->get_parent_node_id());
    if (!info || info->empty())
        return nullptr;
    if (info->size() == 1)
        return info->front();
    return get_node_correct_parent(tree.trash_id, info->nodes(), node);
}

bool dir_tree_builder::is_empty_folder(_dir_tree_info& tree, i_file_object* folder) {
    if (!folder->is_dir())
        return false;
    if (tree.folders_with_files.count(folder))
        return false;
    // Depth-first over the linked subtree (acyclic: add_children refuses loops), without
    // recursion so that a deep hostile tree cannot exhaust the stack.
    std::vector<i_file_object*> stack{folder};
    while (!stack.empty()) {
        i_file_object* current = stack.back();
        stack.pop_back();
        for (i_file_object* child = current->get_first_children(); child;
             child = child->get_brother_node()) {
            if (!child->is_dir() || tree.folders_with_files.count(child)) {
                tree.folders_with_files.insert(folder);
                return false;
            }
            stack.push_back(child);
        }
    }
    return true;
}

signed char dir_tree_builder::build_dir_tree(_dir_tree_info& tree, std::vector<i_file_object*>& out,
                                             bool final_pass) {
    const time_t now = time(nullptr);
    if (!final_pass) {
        const size_t due = std::max<size_t>(pass_node_count, tree.waiting_after_last_pass);
        if (tree.accepted_since_last_pass < due && now - tree.last_pass_time < pass_seconds)
            return 0;
        if (tree.root && tree.root->get_searcher_type() == SEARCHER_HFSPLUS &&
            tree.private_data_ids.empty())
            return 0;
    }
    tree.accepted_since_last_pass = 0;
    tree.last_pass_time = now;

    // An upward walk visits each accepted folder at most once unless the ids loop.
    const size_t folder_count = 1 + tree.folder_nodes;

    // Nodes still waiting move to the front of the list, in their order. A final pass into
    // an empty batch (it links nearly every node) gathers the linked ones at the front of the
    // list instead, which then becomes the batch, and moves the waiting ones to a list of
    // their own: no copy of the list is made.
    const bool in_place = final_pass && out.empty();
    std::vector<i_file_object*> waiting;
    size_t emitted = 0;  // in place: linked nodes at the front of pending
    const auto emit = [&](i_file_object* node) {
        if (in_place)
            tree.pending[emitted++] = node;  // emitted <= at: the node there was read
        else
            out.push_back(node);
    };
    size_t kept = 0;
    // The folder last marked as holding a file: files mostly come folder by folder, and a
    // folder once marked stays so.
    i_file_object* last_marked = nullptr;
    for (size_t at = 0; at < tree.pending.size(); ++at) {
        i_file_object* node = tree.pending[at];
        if (node->get_parent_node()) {
            emit(node);
            continue;
        }
        bool linked = false;
        bool dropped = false;
        i_file_object* current = node;
        for (size_t budget = folder_count; budget > 0; --budget) {
            i_file_object* parent = find_parent(tree, current);
            if (!parent)
                break;
            if (parent->is_deleted() && !current->is_deleted())
                current->mark_as_deleted();
            if (is_empty_folder(tree, current))
                break;
            if (!current->is_dir() && !current->is_deleted() && filter_ &&
                !filter_->is_show_normal_files()) {
                if (tree.trash_id != 0)
                    dropped = true;
                break;
            }
            if (!parent->add_children(current))
                break;
            linked = true;
            if (parent != last_marked && parent->is_dir()) {
                tree.folders_with_files.insert(parent);
                last_marked = parent;
            }
            if (parent->get_parent_node() || parent == tree.root)
                break;
            current = parent;
        }
        if (linked)
            emit(node);
        else if (dropped)
            ++tree.dropped;
        else if (in_place)
            waiting.push_back(node);
        else
            tree.pending[kept++] = node;
    }
    if (in_place) {
        tree.pending.resize(emitted);
        out.swap(tree.pending);
        tree.pending = std::move(waiting);
        kept = tree.pending.size();
    } else {
        tree.pending.resize(kept);
    }
    tree.waiting_after_last_pass = kept;
    return 1;
}

void dir_tree_builder::show_nodes_2_ui(_dir_tree_info& tree, std::vector<i_file_object*>& nodes,
                                       signed char last) {
    if (!tree.root_shown) {
        sink_->show_fs_root_object(tree.root);
        tree.root_shown = 1;
        if (unsigned int pause = get_dir_tree_first_batch_pause())
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    // The first batch becomes the list of shown nodes (nodes is left empty); later ones are
    // added to it.
    const size_t first = tree.shown.size();
    if (first == 0) {
        tree.shown.swap(nodes);
        nodes.clear();
    } else {
        if (const size_t needed = first + nodes.size(); needed > tree.shown.capacity())
            tree.shown.reserve(std::max(needed, 2 * tree.shown.capacity()));
        tree.shown.insert(tree.shown.end(), nodes.begin(), nodes.end());
    }
    for (size_t i = first; i < tree.shown.size(); ++i)
        if (tree.shown[i]->is_compressed())
            tree.shown[i]->update_node_info();
    // The sink adds nothing to this builder: the list stays where it is meanwhile.
    sink_->show_nodes_2_ui(tree.shown.data() + first,
                           static_cast<unsigned int>(tree.shown.size() - first), last);
}

void dir_tree_builder::run_final_passes(_dir_tree_info& tree) {
    for (;;) {
        std::vector<i_file_object*> out;
        build_dir_tree(tree, out, true);
        if (out.empty())
            break;
        if (sink_)
            show_nodes_2_ui(tree, out, 0);
    }
}

void dir_tree_builder::flush_dir_tree_build(_tagSearcherType type) {
    _dir_tree_info* tree = find_tree(type);
    if (!tree)
        return;
    // Without a sink nothing is shown, so shown nodes stay in the maps (and ours).
    run_final_passes(*tree);

    if (tree->root) {
        if (!tree->trash_found) {
            for (i_file_object* folder : tree->other_trash_folders) {
                if (is_trash_folder_for_user(*tree, folder)) {
                    folder->mark_as_deleted();
                    tree->trash_id = folder->get_current_node_id();
                    tree->trash_found = 1;
                    break;
                }
            }
        }

        // Files that never found their folder, in the order of their ids (only dropped
        // nodes can be unlinked and not pending).
        std::vector<std::pair<long long, i_file_object*>> unlinked;
        if (tree->dropped) {
            const std::vector<i_file_object*> pending_set = sorted_set(tree->pending);
            tree->files_by_id.for_each([&](long long id, const _PARENT_INFO& info) {
                i_file_object* first = info.front();
                if (!first->get_parent_node() && !in_sorted(pending_set, first))
                    unlinked.emplace_back(id, first);
            });
            tree->dropped = 0;
        }
        std::sort(unlinked.begin(), unlinked.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [id, first] : unlinked) tree->pending.push_back(first);

        // Each round marks at least one more node, so there are at most as many rounds
        // as pending nodes.
        for (size_t round = 0; round <= tree->pending.size(); ++round) {
            bool changed = false;
            for (i_file_object* node : tree->pending) {
                if (node->is_deleted())
                    continue;
                if (node->get_parent_node_id() == tree->root_id)
                    continue;
                const _PARENT_INFO* info =
                    find_info(tree->folders_by_id, node->get_parent_node_id());
                if (!info || info->empty())
                    continue;
                i_file_object* parent =
                    info->size() == 1
                        ? info->front()
                        : get_node_correct_parent(tree->trash_id, info->nodes(), node);
                if (parent && parent->is_deleted()) {
                    node->mark_as_deleted();
                    if (node->is_deleted())
                        changed = true;
                }
            }
            if (!changed)
                break;
        }
    }

    run_final_passes(*tree);

    if (sink_) {
        auto* lost =
            new basic_fs_node("Lost files", "LostFiles", tree->root->get_searcher_type(), -1);
        std::vector<i_file_object*> out;
        for (i_file_object* node : tree->pending) {
            if (node->get_parent_node()) {
                out.push_back(node);
                continue;
            }
            if (is_empty_folder(*tree, node))
                continue;
            if (!node->is_dir() && !node->is_deleted() && filter_ &&
                !filter_->is_show_normal_files())
                continue;
            if (lost->add_children(node))
                out.push_back(node);
        }
        if (!out.empty()) {
            out.push_back(lost);
            tree->root->add_children(lost);
            show_nodes_2_ui(*tree, out, 1);
        } else {
            lost->j8_release();
        }
    }
    tree->pending.clear();
    tree->pending.shrink_to_fit();
    tree->waiting_after_last_pass = 0;

    if (!sink_)
        return;
    // Every linked node has been shown by now (the passes and the lost-files step show
    // each one). The others (few: empty folders, files of hidden kinds) are looked for in
    // the list of shown nodes in one pass over it, which costs less than sorting it.
    std::vector<i_file_object*> unlinked;
    for (auto* by_id : {&tree->files_by_id, &tree->folders_by_id})
        by_id->for_each([&](long long, const _PARENT_INFO& info) {
            for (i_file_object* node : info.nodes())
                if (!node->get_parent_node())
                    unlinked.push_back(node);
        });
    std::vector<i_file_object*> freed = sorted_set(std::move(unlinked));
    if (!freed.empty()) {
        std::vector<char> shown(freed.size(), 0);
        for (i_file_object* node : tree->shown)
            if (auto at = std::lower_bound(freed.begin(), freed.end(), node);
                at != freed.end() && *at == node)
                shown[static_cast<size_t>(at - freed.begin())] = 1;
        size_t kept = 0;
        for (size_t i = 0; i < freed.size(); ++i)
            if (!shown[i])
                freed[kept++] = freed[i];
        freed.resize(kept);  // still sorted
    }
    for (i_file_object* node : freed)
        node->j8_release();
    for (auto* by_id : {&tree->files_by_id, &tree->folders_by_id})
        by_id->clear();
    tree->folder_nodes = 0;
    std::erase_if(tree->other_trash_folders,
                  [&](i_file_object* node) { return in_sorted(freed, node); });
    std::erase_if(tree->folders_with_files,
                  [&](i_file_object* node) { return in_sorted(freed, node); });
}
