#include "FATLib/fatfs_file_node.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <vector>

#include "Utility/unicode_text.h"
#include "include/j8_assert.h"

// ---- properties -------------------------------------------------------------------------

void fatfs_file_node_wapper::set_file_name(const char* pszFileName) {
    J8_ASSERT(pszFileName != NULL);
    props_.name.assign(pszFileName);
}

namespace {

// The local-time conversion (mktime) costs a time-zone lookup each call, and the entries
// of one volume share few distinct date and time words: results are kept per thread, by
// the exact (date, time) pair and the whole second a creation time's hundredths add, until
// the next tree build clears them (on every thread: each cache notes the clearing it saw).
struct dos_time_cache {
    static constexpr size_t slots = 1024;
    uint64_t key[slots];
    _FILETIME value[slots];
    bool used[slots] = {};
    unsigned generation = 0;
};

std::atomic<unsigned> g_time_cache_generation{0};

dos_time_cache& time_cache() {
    // Made on a thread's first use (17 KiB that every new thread would otherwise zero).
    thread_local std::unique_ptr<dos_time_cache> made;
    if (!made)
        made = std::make_unique<dos_time_cache>();
    dos_time_cache& cache = *made;
    const unsigned now = g_time_cache_generation.load(std::memory_order_relaxed);
    if (cache.generation != now) {
        std::fill(std::begin(cache.used), std::end(cache.used), false);
        cache.generation = now;
    }
    return cache;
}

// extra_second: 0 or 1, the whole second of a creation time's hundredths (0-199).
_FILETIME convert_dos_time(uint16_t date, uint16_t time, unsigned extra_second = 0) {
    if (date == 0)
        return _FILETIME{};
    dos_time_cache& cache = time_cache();
    const uint32_t words = (static_cast<uint32_t>(date) << 16) | time;
    const uint64_t key = (static_cast<uint64_t>(extra_second) << 32) | words;
    // 10 bits of a multiplicative hash
    const size_t slot = ((words ^ (extra_second * 0x9E3779B9u)) * 2654435761u) >> 22;
    if (cache.used[slot] && cache.key[slot] == key)
        return cache.value[slot];
    _FILETIME value = j8::filetime_from_dos(date, time, extra_second * 100);
    cache.key[slot] = key;
    cache.value[slot] = value;
    cache.used[slot] = true;
    return value;
}

}  // namespace

void fatfs_clear_time_cache() {
    g_time_cache_generation.fetch_add(1, std::memory_order_relaxed);
}

_FILETIME fatfs_file_node_wapper::get_created_time() {
    const unsigned centiseconds = props_.creation_centiseconds;
    if (centiseconds == 0)
        return convert_dos_time(props_.creation_date, props_.creation_time);
    // The hundredths within the second are added to the converted whole seconds, as
    // filetime_from_dos adds them; a zero date stays no time at all.
    const _FILETIME whole =
        convert_dos_time(props_.creation_date, props_.creation_time, centiseconds / 100);
    if (!j8::filetime_value(whole))
        return whole;
    return j8::make_filetime(j8::filetime_value(whole) + (centiseconds % 100) * 100000ull);
}
_FILETIME fatfs_file_node_wapper::get_modified_time() {
    return convert_dos_time(props_.modification_date, props_.modification_time);
}
_FILETIME fatfs_file_node_wapper::get_last_access_time() {
    return convert_dos_time(props_.last_access_date, 0);
}

i_file_properties_wapper* fatfs_file_node_wapper::clone() {
    fatfs_file_node_wapper* copy = Create();
    copy->props_ = props_;
    return copy;
}

// ---- node ---------------------------------------------------------------------------------

fatfs_file_node::~fatfs_file_node() = default;

const char* fatfs_file_node::get_file_name() {
    return properties_.props_.name.c_str();
}
long long fatfs_file_node::get_file_size() {
    return properties_.props_.file_size;
}
unsigned int fatfs_file_node::get_file_attr() {
    return properties_.props_.attributes;
}
_FILETIME fatfs_file_node::get_created_time() {
    return properties_.get_created_time();
}
_FILETIME fatfs_file_node::get_modified_time() {
    return properties_.get_modified_time();
}
_FILETIME fatfs_file_node::get_last_access_time() {
    return properties_.get_last_access_time();
}
signed char fatfs_file_node::is_dir() {
    return (get_file_attr() & fat_attr_directory) ? 1 : 0;
}
signed char fatfs_file_node::is_deleted() {
    return (properties_.props_.state & 1) ? 1 : 0;
}
void fatfs_file_node::mark_as_deleted() {
    properties_.props_.state |= 1;
}

void fatfs_file_node::get_file_name_before_dot() {
    std::string name = j8_file_node_wapper::get_file_name_before_dot(
        std::string(properties_.props_.name.view()));
    properties_.set_file_name(name.c_str());
}

void fatfs_file_node::set_proterty(i_file_properties_wapper* properties) {
    if (properties == &properties_)
        return;
    if (!properties) {
        properties_ = fatfs_file_node_wapper();
        return;
    }
    if (auto* fat = dynamic_cast<fatfs_file_node_wapper*>(properties)) {
        properties_.props_ = std::move(fat->props_);
        delete fat;
        set_current_node_id(properties_.get_first_cluster());
        set_parent_node_id(properties_.get_parent_1st_cluster());
        j8_file_node_wapper::set_metadata_sector_number(properties_.get_metadata_sector_number());
        return;
    }
    properties_ = fatfs_file_node_wapper();
    properties_.set_file_name(properties->get_file_name() ? properties->get_file_name() : "");
    properties_.set_file_size(properties->get_file_size());
    properties_.set_attr(properties->get_file_attr());
    properties_.set_state(properties->get_state());
    delete properties;
}

i_file_object* fatfs_file_node::clone() {
    auto* copy = new fatfs_file_node;
    copy->properties_ = properties_;
    copy->set_current_node_id(get_current_node_id());
    copy->set_parent_node_id(get_parent_node_id());
    copy->set_partition_index(get_partition_index());
    copy->j8_file_node_wapper::set_metadata_sector_number(get_metadata_sector_number());
    if (i_data_run_container* runs = const_cast<fatfs_file_node*>(this)->get_data_run_list())
        copy->add_data_run_list(runs->clone());
    return copy;
}

// ---- builder -------------------------------------------------------------------------------

namespace {

// The longest prefix of text of at most limit bytes that ends on a UTF-8 character boundary.
size_t utf8_cut(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text.size();
    size_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

fatfs_file_node_wapper* fatfs_file_proterties_builder::build_property_from_dir_entry(
    const void* run, size_t length) {
    if (!run || length == 0)
        return nullptr;
    const uint8_t* bytes = static_cast<const uint8_t*>(run);
    // The long-name entries come first, in disk order: the name's last part first. Their
    // units are kept in that order, with where each entry's units begin.
    thread_local std::vector<uint16_t> disk_units, piece;
    thread_local std::vector<size_t> starts;
    disk_units.clear();
    starts.clear();
    size_t offset = 0;
    fatfs_dir_entry entry;
    while (true) {
        if (length - offset < fat_dir_entry_size)
            return nullptr;
        entry.init_from_inbuffer(bytes + offset, length - offset);
        if (!entry.is_longname_entry())
            break;
        entry.get_long_name_units(piece);
        starts.push_back(disk_units.size());
        disk_units.insert(disk_units.end(), piece.begin(), piece.end());
        offset += fat_dir_entry_size;
    }
    const size_t pieces = starts.size();
    std::string name;
    if (pieces > 0) {
        // Joined from the entry nearest the short entry (the name's start) on, before
        // decoding, so that a surrogate pair split between two entries stays one
        // character. A run too long for any real name (only damage makes one) loses its
        // end. An entry with no units stands for one "_", as when it is shown alone.
        thread_local std::vector<uint16_t> units;
        units.clear();
        for (size_t i = pieces; i-- > 0;) {
            const size_t begin = starts[i], end = i + 1 < pieces ? starts[i + 1] : disk_units.size();
            if (begin == end)
                units.push_back('_');
            units.insert(units.end(), disk_units.begin() + static_cast<std::ptrdiff_t>(begin),
                         disk_units.begin() + static_cast<std::ptrdiff_t>(end));
        }
        name = j8::utf16_to_utf8(units);
        if (std::any_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            name = j8::nfc(name);  // ASCII is its own composed form
        name.resize(utf8_cut(name, long_name_capacity));
    }
    if (pieces == 0 || !fatfs_dir_entry::is_longname_valid(name)) {
        const tagFATDIRENTRY& e = entry.entry();
        uint8_t name11[11];
        std::copy(e.ucName, e.ucName + 8, name11);
        std::copy(e.ucExtension, e.ucExtension + 3, name11 + 8);
        // Callers test entries first; an entry whose short name cannot be formed is no file.
        if (!fatfs_dir_entry::is_filename_valid(name11))
            return nullptr;
        entry.get_short_name(name, false);
    }
    return build_property_from_dir_entry2(name.c_str(), &entry);
}

fatfs_file_node_wapper* fatfs_file_proterties_builder::build_property_from_dir_entry2(
    const char* pszFileName, const fatfs_dir_entry* entry) {
    J8_ASSERT(pszFileName != NULL);
    if (!entry)
        return nullptr;
    const tagFATDIRENTRY& e = entry->entry();
    fatfs_file_node_wapper* properties = fatfs_file_node_wapper::Create();
    properties->set_file_name(pszFileName);
    properties->set_file_size(e.dwFileSize);
    properties->set_attr(e.ucAttributes);
    properties->set_created_time(e.wCreateDate, e.wCreateTime, e.ucCreateTimeTenth);
    properties->set_modified_time(e.wWriteDate, e.wWriteTime);
    properties->set_last_access_time(e.wLastAccessDate, 0);
    if (entry->is_deleted_entry())
        properties->set_state(properties->get_state() | 1);
    return properties;
}
