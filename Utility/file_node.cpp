/*
 * Keeps the tree of found files, whose nodes are linked by parent, first child and brother and
 * hold their runs in place. When its check status or shown flag changes, a node tells its parent
 * the difference between the new and old value; the parent adjusts its totals and passes on what
 * changed for itself. That difference is taken from the old field, so the parent is told before
 * the field is written. A new check status is also written down through the children. The searcher
 * type is found by climbing to the root.
 */
#include <cstring>

#include "Utility/file_node.h"
#include "include/j8_assert.h"

// ---- node_run_list ----

size_t node_run_list::size() const {
    return ((bits_ & has_first_bit) ? 1 : 0) + (more() ? more()->runs.size() : 0);
}

// A lone first run needs only a flag bit for the cursor; once further runs exist the position
// lives in their block and the bit is no longer read.
uint32_t node_run_list::cursor() const {
    if (more_runs* rest = more())
        return rest->cursor;
    return (bits_ & cursor_at_first_bit) ? 0 : end;
}

void node_run_list::set_cursor(uint32_t cursor) {
    if (more_runs* rest = more()) {
        rest->cursor = cursor;
        return;
    }
    // Without further runs the cursor is at the first run or past the end.
    bits_ = cursor == 0 ? bits_ | cursor_at_first_bit : bits_ & ~cursor_at_first_bit;
}

// Past the end the cursor stays there, also when runs are added later.
DataRun* node_run_list::current() {
    const uint32_t at_index = cursor();
    if (at_index >= size()) {
        set_cursor(end);
        return nullptr;
    }
    return &at(at_index);
}

DataRun* node_run_list::get_first() {
    set_cursor(0);
    return current();
}

DataRun* node_run_list::get_next() {
    const uint32_t at_index = cursor();
    // The end value is UINT32_MAX, so adding one to it would wrap round to the first run. With a
    // single run, stepping from 0 asks for 1, which set_cursor stores as past the end.
    if (at_index != end)
        set_cursor(at_index + 1);
    return current();
}

signed char node_run_list::is_last() {
    return cursor() >= size();
}

// Extends the last run when the new one starts exactly where it ends, so start 100, count 8
// followed by start 108, count 4 becomes start 100, count 12; otherwise appends. A last run with a
// negative start is never extended.
void node_run_list::add_data_run(const DataRun* run) {
    if (!run)
        return;
    bits_ |= present_bit;
    if (const size_t count = size(); count > 0) {
        DataRun& last = at(count - 1);
        long long end_unit = 0, sum = 0;
        // Values come from disk: sums that overflow never coalesce.
        if (last.start >= 0 && !__builtin_add_overflow(last.start, last.count, &end_unit) &&
            end_unit == run->start && !__builtin_add_overflow(last.count, run->count, &sum)) {
            last.count = sum;
            return;
        }
    }
    if (!(bits_ & has_first_bit)) {
        first_ = *run;
        bits_ |= has_first_bit;
        return;
    }
    if (!more()) {
        auto* rest = new more_runs;
        // Read the cursor before bits_ receives the block's address, because cursor() then looks
        // only in the block.
        rest->cursor = (bits_ & cursor_at_first_bit) ? 0 : end;
        // The block's alignment leaves the low three bits of its address zero, which is where the
        // flags go.
        bits_ = reinterpret_cast<uintptr_t>(rest) | (bits_ & flag_bits & ~cursor_at_first_bit);
    }
    more()->runs.push_back(*run);
}

// Reads by index rather than through get_first and get_next, so a walk in progress over this list
// keeps its place.
i_data_run_container* node_run_list::clone() {
    i_data_run_container* copy = CreateDataRunList();
    const size_t count = size();
    for (size_t i = 0; i < count; ++i) copy->add_data_run(&at(i));
    return copy;
}

// A null list still leaves this one present but empty. Reading moves the source's own cursor to
// its end. Without the self check, reset would empty the source before it is read.
void node_run_list::assign(i_data_run_container* list) {
    if (list == this)
        return;
    reset();
    bits_ |= present_bit;
    if (!list)
        return;
    for (DataRun* run = list->get_first(); run; run = list->get_next()) add_data_run(run);
}

void node_run_list::take(node_run_list& other) {
    if (&other == this)
        return;
    reset();
    first_ = other.first_;
    bits_ = other.bits_;
    // The block's address came over with the bits; clearing them here keeps the other list from
    // deleting it too.
    other.bits_ = 0;
}

void node_run_list::reset() {
    delete more();
    bits_ = 0;
}

// ---- j8_file_node_wapper ----

j8_file_node_wapper::~j8_file_node_wapper() {
    parent_ = first_child_ = brother_ = nullptr;
}

// The top bit of a field is its sign: 0xFFFF in the 16-bit partition field reads back as -1.
long long j8_file_node_wapper::field(unsigned shift, unsigned width) const {
    uint64_t raw = (state_ >> shift) & ((width == 64 ? 0 : (1ull << width)) - 1);
    // Sign-extend the field.
    if (raw & (1ull << (width - 1)))
        raw |= ~((1ull << width) - 1);
    return static_cast<long long>(raw);
}

// Bits of value above the field's width are dropped, so neighbouring fields stay intact. A
// partition index of 40000 exceeds the signed 16 bits and reads back as -25536.
void j8_file_node_wapper::set_field(unsigned shift, unsigned width, long long value) {
    uint64_t mask = (width == 64 ? ~0ull : ((1ull << width) - 1)) << shift;
    state_ = (state_ & ~mask) | ((static_cast<uint64_t>(value) << shift) & mask);
}

signed char j8_file_node_wapper::is_node_can_be_shown() const {
    return static_cast<signed char>(field(3, 3));
}

_tagCheckedStatus j8_file_node_wapper::get_checked_status() {
    return static_cast<_tagCheckedStatus>(field(0, 3));
}

const char* recoverability_name(node_recoverability value) {
    switch (value) {
        case node_recoverability::likely:
            return "likely";
        case node_recoverability::uncertain:
            return "uncertain";
        case node_recoverability::overwritten:
            return "overwritten";
        case node_recoverability::unknown:
            break;
    }
    return nullptr;
}

int j8_file_node_wapper::get_partition_index() const {
    return static_cast<int>(field(8, 16));
}
void j8_file_node_wapper::set_partition_index(int index) {
    set_field(8, 16, index);
}
long long j8_file_node_wapper::get_metadata_sector_number() const {
    return field(24, 40);
}
void j8_file_node_wapper::set_metadata_sector_number(long long sector) {
    set_field(24, 40, sector);
}

void j8_file_node_wapper::set_data_run_list(i_data_run_container* list) {
    if (list == &runs_)
        return;
    // Null goes through reset, as assign would leave an empty list present.
    if (!list) {
        runs_.reset();
        return;
    }
    runs_.assign(list);
    ::j8_release(list);
}

// The list is a member of the node and cannot be handed out, so the caller gets a clone to
// release.
i_data_run_container* j8_file_node_wapper::detach_data_run_list() {
    if (!runs_.present())
        return nullptr;
    i_data_run_container* list = runs_.clone();
    runs_.reset();
    return list;
}

bool j8_file_node_wapper::is_looped_to_self(i_file_object* node, i_file_object* candidate) {
    if (!node || !candidate)
        return false;
    for (i_file_object* up = node; up; up = up->get_parent_node())
        if (up == candidate)
            return true;
    return false;
}

// Puts the child at the front and overwrites its brother link. The count goes up whatever the
// child's shown flag says, so hide a child after linking it, when set_node_shown can reach the
// parent.
signed char j8_file_node_wapper::add_children(i_file_object* child) {
    auto* node = dynamic_cast<j8_file_node_wapper*>(child);
    if (!node || is_looped_to_self(this, node))
        return 0;
    ++shown_children_;
    node->parent_ = this;
    node->brother_ = first_child_;
    first_child_ = node;
    return 1;
}

// Inserts node right after this one and pushes the old brother behind it. If A is followed by B,
// and C by D, adding C to A gives A, C, B, D. Parents and counts are untouched.
signed char j8_file_node_wapper::add_brother(i_file_object* other) {
    auto* node = dynamic_cast<j8_file_node_wapper*>(other);
    if (!node || node == this)
        return 0;
    if (brother_)
        node->add_brother(brother_);
    brother_ = node;
    return 1;
}

void j8_file_node_wapper::set_checked_status(_tagCheckedStatus status) {
    J8_ASSERT(status != 1);
    if (status > CHECKED_ALL || status < CHECKED_NONE || !is_node_can_be_shown())
        return;
    if (parent_)
        parent_->set_parent_status(static_cast<int>(status) - get_checked_status());
    if (first_child_)
        set_children_status(first_child_, status, 1);
    set_checked_field(status);
    // Every shown child now has this status, so their sum is the status times their number.
    children_check_weight_ = static_cast<unsigned>(status) * shown_children_;
}

// The weight is the sum of the shown children's statuses. With two shown children and weight 0, a
// delta of 2 gives 2, which is neither 0 nor 4, so the folder becomes partly checked.
void j8_file_node_wapper::set_parent_status(int delta) {
    if (delta == 0)
        return;
    children_check_weight_ += static_cast<unsigned>(delta);
    int status = children_check_weight_ == 0                     ? CHECKED_NONE
                 : children_check_weight_ == 2 * shown_children_ ? CHECKED_ALL
                                                                 : CHECKED_PARTLY;
    if (parent_)
        parent_->set_parent_status(status - get_checked_status());
    set_checked_field(status);
}

void j8_file_node_wapper::set_children_status(_tagCheckedStatus status, signed char with_siblings) {
    set_children_status(this, status, with_siblings);
}

// Follows first children in a loop and recurses for the other siblings, passing 0 so that each
// call covers one subtree. Hidden siblings are skipped whole; a hidden first child keeps its
// status but is still descended through. Nodes above are not told.
void j8_file_node_wapper::set_children_status(j8_file_node_wapper* node, _tagCheckedStatus status,
                                              signed char with_siblings) {
    signed char siblings = with_siblings;
    while (node) {
        if (node->is_node_can_be_shown())
            node->set_checked_field(status);
        // A partial status says nothing about individual children, so it stops at the first node.
        if (status == CHECKED_PARTLY)
            return;
        node->children_check_weight_ = node->shown_children_ * static_cast<unsigned>(status);
        if (siblings)
            for (j8_file_node_wapper* s = node->brother_; s; s = s->brother_)
                if (s->is_node_can_be_shown())
                    set_children_status(s, status, 0);
        node = node->first_child_;
        siblings = 1;
    }
}

// Pass 0 or 1: the value is compared directly with the stored flag to decide whether the parent's
// count changes.
void j8_file_node_wapper::set_node_shown(signed char shown) {
    if (parent_) {
        int delta = 0;
        if (is_node_can_be_shown() != shown)
            delta = shown ? 1 : -1;
        parent_->set_parent_shown(delta);
    }
    set_field(3, 3, shown);
}

// The parent hears of it only when this node's own flag flips: a count going from 1 to 0 hides a
// shown folder and takes one from its parent's count, while 3 to 2 stops here.
void j8_file_node_wapper::set_parent_shown(int delta) {
    if (delta == 0)
        return;
    shown_children_ += static_cast<unsigned>(delta);
    signed char now_shown = shown_children_ != 0;
    if (parent_ && now_shown != is_node_can_be_shown())
        parent_->set_parent_shown(now_shown ? 1 : -1);
    set_field(3, 3, now_shown);
}

bool j8_file_node_wapper::operator==(const j8_file_node_wapper& other_const) {
    auto& other = const_cast<j8_file_node_wapper&>(other_const);
    if (current_node_id_ != other.current_node_id_ || parent_node_id_ != other.parent_node_id_)
        return false;
    if ((is_dir() != 0) != (other.is_dir() != 0))
        return false;
    const char* mine = get_file_name();
    const char* theirs = other.get_file_name();
    if (!mine || !theirs) {
        if (mine != theirs)
            return false;
    } else if (std::strcmp(mine, theirs) != 0) {
        return false;
    }
    if (other.is_dir())
        return true;
    return get_partition_index() == other.get_partition_index();
}

// This node's old runs are dropped even when other has no list, since take copies that state as
// well.
void j8_file_node_wapper::merge_file_node(j8_file_node_wapper* other) {
    if (!other || other == this)
        return;
    runs_.take(other->runs_);
    update_file_size(other->get_file_size());
}

std::string j8_file_node_wapper::get_file_name_before_dot(const std::string& name) {
    size_t first = name.find_first_not_of(". ");
    return first == std::string::npos ? std::string() : name.substr(first);
}

basic_fs_node::basic_fs_node(const std::string& name, const std::string& vol_name,
                             _tagSearcherType searcher_type, long long node_id)
    : searcher_type_(searcher_type), name_(name), vol_name_(vol_name) {
    set_current_node_id(node_id);
}

// Copies the names, type, id and found volume, but no links, runs or check state.
i_file_object* basic_fs_node::clone() {
    auto* copy = new basic_fs_node(name_, vol_name_, searcher_type_, get_current_node_id());
    copy->found_volume_ = found_volume_;
    return copy;
}

IFilesystemNode* GetFileSystemNode(i_file_object* node) {
    if (!node)
        return nullptr;
    i_file_object* top = node;
    // The step limit ends the climb even if the parent links form a loop. A node without a parent
    // is its own top.
    for (int step = 0; step < 1024; ++step) {
        i_file_object* up = top->get_parent_node();
        if (!up)
            break;
        top = up;
    }
    return dynamic_cast<IFilesystemNode*>(top);
}

_tagSearcherType GetSearcherTypeViaFileNode(i_file_object* node) {
    IFilesystemNode* root = GetFileSystemNode(node);
    return root ? root->get_searcher_type() : SEARCHER_NONE;
}
