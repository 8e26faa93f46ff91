#include "cli/json_report.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "RAWSearch/raw_files_searcher.h"
#include "cli/cli_options.h"
#include "include/device_info.h"
#include "include/file_filter.h"

namespace {

constexpr nlohmann::json::error_handler_t replace_invalid = nlohmann::json::error_handler_t::replace;

// The 19 characters "YYYY-MM-DDTHH:MM:SS" of a time from 1970 to 9999 read as UTC, by the
// proleptic Gregorian day count (H. Hinnant, "chrono-Compatible Low-Level Date
// Algorithms"), which gmtime and strftime cost per node.
void format_utc_fields(long long seconds, char* text) {
    long long days = seconds / 86400, rest = seconds % 86400;
    long long z = days + 719468;
    long long era = z / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    unsigned year = static_cast<unsigned>(yoe + era * 400 + (month <= 2));
    unsigned hour = static_cast<unsigned>(rest / 3600), minute = static_cast<unsigned>(rest / 60 % 60),
             second = static_cast<unsigned>(rest % 60);
    auto two = [](char* at, unsigned value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    two(text, year / 100);
    two(text + 2, year % 100);
    text[4] = '-';
    two(text + 5, month);
    text[7] = '-';
    two(text + 8, day);
    text[10] = 'T';
    two(text + 11, hour);
    text[13] = ':';
    two(text + 14, minute);
    text[16] = ':';
    two(text + 17, second);
}

constexpr long long last_four_digit_second = 253402300799;  // 9999-12-31T23:59:59Z

// The local zone's offset from UTC at a time, in seconds; false when the C library cannot
// tell. Offsets change only at the zone's transitions, so the offset of a quarter hour is
// kept when it is the same at both of its ends (no transition inside it). A node's three
// times lie in different quarter hours, so a few hundred of them are kept, by quarter hour,
// for one document (the zone cannot change while it is written).
struct zone_offsets {
    struct kept_offset {
        long long slot = -1;
        long offset = 0;
    };
    kept_offset kept[256];
};

// kept: null to keep nothing.
bool zone_offset(time_t seconds, long& offset, zone_offsets* kept) {
    const long long slot = static_cast<long long>(seconds) / 900;
    zone_offsets::kept_offset unused;
    zone_offsets::kept_offset& here =
        kept ? kept->kept[static_cast<unsigned long long>(slot) % 256] : unused;
    if (seconds >= 0 && slot == here.slot) {
        offset = here.offset;
        return true;
    }
    struct tm fields {};
    if (!localtime_r(&seconds, &fields))
        return false;
    offset = fields.tm_gmtoff;
    if (seconds < 0)
        return true;
    time_t first = static_cast<time_t>(slot * 900), last = static_cast<time_t>(slot * 900 + 899);
    struct tm at_first {}, at_last {};
    if (localtime_r(&first, &at_first) && localtime_r(&last, &at_last) &&
        at_first.tm_gmtoff == offset && at_last.tm_gmtoff == offset) {
        here.slot = slot;
        here.offset = offset;
    }
    return true;
}

// Fills text (at least 32 bytes) with the time as json_time writes it; false when unknown.
bool format_time(const _FILETIME& time, bool local, char* text, size_t size,
                 zone_offsets* kept = nullptr) {
    if (!j8::filetime_known(time) || size < 32)
        return false;
    time_t seconds = static_cast<time_t>(j8::filetime_to_unix(time));
    long offset = 0;
    if (local && !zone_offset(seconds, offset, kept))
        return false;
    const long long wall = static_cast<long long>(seconds) + offset;
    size_t length = 19;
    if (seconds >= 0 && wall >= 0 && wall <= last_four_digit_second) {
        format_utc_fields(wall, text);
    } else {
        // Other times through the C library.
        struct tm fields {};
        if (!(local ? localtime_r(&seconds, &fields) : gmtime_r(&seconds, &fields)))
            return false;
        length = std::strftime(text, size, "%Y-%m-%dT%H:%M:%S", &fields);
        if (length == 0 || size - length < 8)
            return false;
        offset = local ? fields.tm_gmtoff : 0;
    }
    // The zone's offset; an offset of zero is "Z".
    if (offset == 0) {
        text[length] = 'Z';
        text[length + 1] = '\0';
        return true;
    }
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    int added = std::snprintf(text + length, size - length, "%c%02ld:%02ld",
                              offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return added > 0 && static_cast<size_t>(added) < size - length;
}

// Text gathered for the stream: appended to as a std::string is, or written straight
// through a pointer after asking for room (numbers, times, plain strings).
class out_buffer {
public:
    explicit out_buffer(size_t capacity) { grow(capacity); }
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // At least n bytes writable at the returned pointer; used() ends what was written.
    char* room(size_t n) {
        if (capacity_ - size_ < n) [[unlikely]]
            grow(std::max(capacity_ * 2, size_ + n));
        return data_.get() + size_;
    }
    void used(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }
    out_buffer& operator+=(char c) {
        *room(1) = c;
        ++size_;
        return *this;
    }
    out_buffer& operator+=(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size_ += text.size();
        return *this;
    }
    out_buffer& operator+=(const char* text) { return *this += std::string_view(text); }
    void append(size_t count, char c) {
        std::memset(room(count), c, count);
        size_ += count;
    }
    void append(const char* begin, const char* end) {
        *this += std::string_view(begin, static_cast<size_t>(end - begin));
    }

private:
    [[gnu::noinline]] void grow(size_t capacity) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_)
            std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, capacity_ = 0;
};

// Printable ASCII without quotes or backslashes, which JSON takes as it stands. Eight
// bytes at a time: a byte is out when it is below 0x20, has its top bit set, or is '"',
// '\\' or DEL (the usual "has a zero byte" test on the word xor each of those).
bool plain_json_text(std::string_view text) {
    constexpr uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    auto zero_byte = [](uint64_t x) { return (x - ones) & ~x & tops; };
    const char* at = text.data();
    size_t left = text.size();
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, at, 8);
        const uint64_t out = ((word - ones * 0x20) & ~word) | (word & tops) |
                             zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\')) |
                             zero_byte(word ^ (ones * 0x7F));
        if (out & tops)
            return false;
    }
    for (; left > 0; ++at, --left) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\')
            return false;
    }
    return true;
}

// Output gathered in one buffer and handed to the stream in large writes.
class json_sink {
public:
    explicit json_sink(std::ostream& out) : out_(out), text_(limit + 4096) {}
    ~json_sink() { flush(); }
    out_buffer& text() { return text_; }
    void maybe_flush() {
        if (text_.size() >= limit)
            flush();
    }
    void flush() {
        out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        text_.clear();
    }
    void indent(int level) { text_.append(static_cast<size_t>(level) * 2, ' '); }
    void key(int level, const char* name) {
        indent(level);
        text_ += '"';
        text_ += name;
        text_ += "\": ";
    }
    void integer(long long value) {
        char* at = text_.room(24);
        text_.used(std::to_chars(at, at + 24, value).ptr);
    }
    void integer(unsigned long long value) {
        char* at = text_.room(24);
        text_.used(std::to_chars(at, at + 24, value).ptr);
    }
    void boolean(bool value) { text_ += value ? std::string_view("true") : std::string_view("false"); }
    void string(std::string_view value) {
        if (plain_json_text(value)) {
            char* at = text_.room(value.size() + 2);
            *at++ = '"';
            std::memcpy(at, value.data(), value.size());
            at += value.size();
            *at++ = '"';
            text_.used(at);
            return;
        }
        std::string escaped;
        append_json_string(escaped, value);
        text_ += escaped;
    }
    // Times repeat (a node's three are often one, and files copied together share them):
    // the text of each is kept, by second, and written again as it stands.
    void time(const _FILETIME& value, bool local) {
        const uint64_t ticks = j8::filetime_value(value);
        kept_time& kept = times_[(ticks / 10000000 * 0x9E3779B97F4A7C15ull) >> 58];
        if (kept.length == 0 || kept.ticks != ticks || kept.local != local) {
            kept.length = 0;
            if (!format_time(value, local, kept.text + 1, sizeof kept.text - 1, offsets_.get())) {
                text_ += std::string_view("null");
                return;
            }
            kept.text[0] = '"';
            size_t length = 1 + std::strlen(kept.text + 1);
            kept.text[length++] = '"';
            kept.ticks = ticks;
            kept.local = local;
            kept.length = static_cast<unsigned char>(length);
        }
        text_ += std::string_view(kept.text, kept.length);
    }
    // A small value built in memory, at the given nesting level.
    void value(const nlohmann::json& small, int level) {
        std::string dumped = small.dump(2, ' ', false, replace_invalid);
        for (char c : dumped) {
            text_ += c;
            if (c == '\n')
                indent(level);
        }
    }
    // An object whose members are those of small (in their order, which is byte order)
    // and one more, key, written by write_streamed at its place among them.
    template <class Write>
    void object_with(const nlohmann::json& small, int level, const std::string& key,
                     Write&& write_streamed) {
        text_ += "{\n";
        bool first = true, streamed = false;
        auto separate = [&] {
            if (!first)
                text_ += ",\n";
            first = false;
        };
        auto stream_member = [&] {
            separate();
            this->key(level + 1, key.c_str());
            write_streamed(level + 1);
            streamed = true;
        };
        for (auto it = small.begin(); it != small.end(); ++it) {
            if (!streamed && key < it.key())
                stream_member();
            if (it.key() == key)
                continue;
            separate();
            indent(level + 1);
            string(it.key());
            text_ += ": ";
            value(it.value(), level + 1);
        }
        if (!streamed)
            stream_member();
        text_ += '\n';
        indent(level);
        text_ += '}';
    }

private:
    static constexpr size_t limit = 1 << 18;
    static constexpr size_t kept_times = 64;  // the top 6 bits of a hash pick one
    struct kept_time {
        uint64_t ticks = 0;
        bool local = false;
        unsigned char length = 0;  // 0: nothing kept
        char text[66];             // quoted
    };
    std::ostream& out_;
    out_buffer text_;
    std::unique_ptr<zone_offsets> offsets_ = std::make_unique<zone_offsets>();
    std::unique_ptr<kept_time[]> times_ = std::make_unique<kept_time[]>(kept_times);
};

nlohmann::json tree_header(const listed_tree& tree) {
    nlohmann::json entry = nlohmann::json::object();
    const char* root_name = tree.root ? tree.root->get_file_name() : nullptr;
    entry["root"] = root_name ? root_name : "";
    entry["searcher"] = searcher_name(tree.root ? tree.root->get_searcher_type() : SEARCHER_NONE);
    // A volume found by a deep scan: where it starts, how sure the scan is, and the
    // geometry it inferred.
    if (auto* root = dynamic_cast<basic_fs_node*>(tree.root); root && root->found_volume()) {
        const found_volume_desc& volume = *root->found_volume();
        entry["start_sector"] = volume.start_sector;
        entry["score"] = volume.score;
        entry["geometry"] = {
            {"file_system", file_system_type_name(static_cast<uint32_t>(volume.kind))},
            {"sector_size", volume.sector_size},
            {"total_sectors", volume.total_sectors},
            {"first_data_sector", volume.first_data_sector},
            {"sectors_per_cluster", volume.sectors_per_cluster}};
    }
    return entry;
}

// Whether nodes of one dynamic type are of class Target, kept for the last type seen: a
// tree's nodes are nearly all of one type, and a cast that fails searches the whole class
// graph.
template <class Target>
class kind_of {
public:
    Target* operator()(i_file_object* node) {
        const std::type_info* type = &typeid(*node);
        if (type != type_) {
            type_ = type;
            fits_ = dynamic_cast<Target*>(node) != nullptr;
        }
        return fits_ ? static_cast<Target*>(dynamic_cast<Target*>(node)) : nullptr;
    }

private:
    const std::type_info* type_ = nullptr;
    bool fits_ = false;
};

// The text before each member of a node at one nesting level: the separator, the indent
// and the quoted key, made once per tree.
struct node_members {
    enum member {
        accessed, class_name, created, deleted, dir, hidden, id, modified, name, offset,
        parent, path, recoverable, size, status, stored_name, unreadable, count
    };
    std::string before[count];
    std::string close;
    explicit node_members(int level) {
        static const char* const keys[count] = {
            "accessed", "class", "created", "deleted", "dir", "hidden", "id", "modified", "name",
            "offset", "parent", "path", "recoverable", "size", "status", "stored_name",
            "unreadable"};
        const std::string indent(static_cast<size_t>(level + 1) * 2, ' ');
        for (int i = 0; i < count; ++i)
            before[i] = std::string(i == accessed ? "{\n" : ",\n") + indent + '"' + keys[i] + "\": ";
        close = "\n" + std::string(static_cast<size_t>(level) * 2, ' ') + "}";
    }
};

struct node_kinds {
    kind_of<raw_file_node> raw;
    kind_of<hfsfs_file_node> hfs;
    kind_of<j8_file_node_wapper> known;
};

// One found node; members in byte order of their keys, as the library's object keeps them.
void write_node(json_sink& sink, const walked_node& listed, const listed_tree& tree,
                i_file_filter_object* filter, bool local_times, int level,
                const node_members& members, node_kinds& kinds) {
    using m = node_members;
    i_file_object* node = listed.node;
    bool dir = node->is_dir();
    bool deleted = node->is_deleted() != 0;
    long long size = node->get_file_size();
    out_buffer& text = sink.text();
    text += members.before[m::accessed];
    sink.time(node->get_last_access_time(), local_times);
    text += members.before[m::class_name];
    const char* class_name = dir || !filter ? nullptr
                                            : filter_class_name(filter->get_file_node_type(node));
    if (class_name)
        sink.string(class_name);
    else
        text += "null";
    text += members.before[m::created];
    sink.time(node->get_created_time(), local_times);
    text += members.before[m::deleted];
    sink.boolean(deleted);
    text += members.before[m::dir];
    sink.boolean(dir);
    text += members.before[m::hidden];
    sink.boolean(listed.hidden);
    text += members.before[m::id];
    sink.integer(node->get_current_node_id());
    text += members.before[m::modified];
    sink.time(node->get_modified_time(), local_times);
    text += members.before[m::name];
    sink.string(listed.name);
    // Carved files: where they begin on the scanned device, in bytes.
    if (raw_file_node* raw = kinds.raw(node); raw && raw->get_device_offset() >= 0) {
        text += members.before[m::offset];
        sink.integer(raw->get_device_offset());
    }
    // The folder the node is listed under (a node moved to "Lost files" keeps the id of
    // the folder its entry named).
    text += members.before[m::parent];
    i_file_object* listed_under = node->get_parent_node();
    sink.integer(listed_under ? listed_under->get_current_node_id() : node->get_parent_node_id());
    text += members.before[m::path];
    sink.string(listed.path);
    if (!dir && deleted)
        if (auto* known = kinds.known(node))
            if (const char* judged = recoverability_name(known->get_recoverability())) {
                text += members.before[m::recoverable];
                sink.string(judged);
            }
    text += members.before[m::size];
    sink.integer(size > 0 ? size : 0LL);
    // A file whose data lies partly on areas the source is known not to hold (an image's
    // areas its rescue map marks not copied): "partial" with those stretches, as the
    // recovery report will list them; "unchecked" where that cannot be told.
    auto unserved = tree.unserved.empty() ? tree.unserved.end() : tree.unserved.find(node);
    const bool unchecked = !tree.unchecked.empty() && tree.unchecked.count(node) != 0;
    if (unserved != tree.unserved.end() || unchecked) {
        text += members.before[m::status];
        sink.string(unchecked ? "unchecked" : "partial");
    }
    if (hfsfs_file_node* hfs = kinds.hfs(node); hfs && !hfs->stored_name().empty()) {
        text += members.before[m::stored_name];
        sink.string(hfs->stored_name());
    }
    if (unserved != tree.unserved.end()) {
        nlohmann::json ranges = nlohmann::json::array();
        for (const file_byte_range& range : unserved->second)
            ranges.push_back({{"file_offset", range.offset}, {"len", range.length}});
        text += members.before[m::unreadable];
        sink.value(ranges, level + 1);
    }
    text += members.close;
}

void write_nodes(json_sink& sink, const listed_tree& tree, i_file_filter_object* filter,
                 int level) {
    // FAT keeps local times, read in the zone --tz names (the machine's by default): they
    // are written in that zone with its offset. The others keep UTC.
    const bool local_times = tree.root && tree.root->get_searcher_type() == SEARCHER_FAT;
    const node_members members(level + 1);
    node_kinds kinds;
    bool first = true;
    walk_found_tree(tree.root, [&](const walked_node& listed) {
        sink.text() += first ? "[\n" : ",\n";
        first = false;
        sink.indent(level + 1);
        write_node(sink, listed, tree, filter, local_times, level + 1, members, kinds);
        sink.maybe_flush();
    });
    if (first) {
        sink.text() += "[]";
        return;
    }
    sink.text() += '\n';
    sink.indent(level);
    sink.text() += ']';
}

}  // namespace

nlohmann::json json_time(const _FILETIME& time, bool local) {
    char text[64];
    if (!format_time(time, local, text, sizeof text))
        return nullptr;
    return text;
}

void append_json_string(std::string& out, std::string_view text) {
    // Printable ASCII without quotes or backslashes stands as it is; anything else (escapes,
    // UTF-8 to check and repair) goes through the library, so both write alike.
    if (plain_json_text(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, replace_invalid);
}

void write_result_document(std::ostream& out, const std::string& source, const char* mode,
                           const std::vector<listed_tree>& trees, i_file_filter_object* filter,
                           const nlohmann::json& errors) {
    unsigned long long files = 0, bytes = 0;
    for (const listed_tree& tree : trees) {
        files += tree.files;
        bytes += tree.bytes;
    }
    nlohmann::json head = nlohmann::json::object();
    head["vorlune"] = "1";
    head["source"] = source;
    head["mode"] = mode;
    head["files"] = files;
    head["bytes"] = bytes;
    if (!errors.is_null())
        head["errors"] = errors;
    json_sink sink(out);
    sink.object_with(head, 0, "trees", [&](int level) {
        if (trees.empty()) {
            sink.text() += "[]";
            return;
        }
        sink.text() += "[\n";
        for (size_t i = 0; i < trees.size(); ++i) {
            if (i)
                sink.text() += ",\n";
            sink.indent(level + 1);
            sink.object_with(tree_header(trees[i]), level + 1, "nodes", [&](int nodes_level) {
                write_nodes(sink, trees[i], filter, nodes_level);
            });
        }
        sink.text() += '\n';
        sink.indent(level);
        sink.text() += ']';
    });
    sink.text() += '\n';
}

nlohmann::json make_result_document(const std::string& source, const char* mode,
                                    const std::vector<listed_tree>& trees,
                                    i_file_filter_object* filter) {
    std::ostringstream text;
    write_result_document(text, source, mode, trees, filter);
    return nlohmann::json::parse(text.str());
}

std::string result_document_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, replace_invalid) + "\n";
}
