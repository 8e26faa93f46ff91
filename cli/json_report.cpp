#include "cli/json_report.h"

#include <algorithm>
#include <bit>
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
#include "Utility/extension_key.h"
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

// A fixed text kept with room to be copied in whole 16-byte blocks (see put).
struct block_text {
    std::string text;  // padded to a multiple of 16
    size_t length = 0;
    block_text() = default;
    explicit block_text(std::string_view value) : text(value), length(value.size()) {
        text.resize((length + 15) / 16 * 16 + 16);
    }
};

// Copies length bytes of a text padded to whole 16-byte blocks; up to 15 bytes after the
// end are written too, which the room asked for covers (node_slack).
inline char* put_blocks(char* at, const char* text, size_t length) {
    for (size_t i = 0; i < length; i += 16)
        std::memcpy(at + i, text + i, 16);
    return at + length;
}
inline char* put(char* at, const block_text& text) {
    return put_blocks(at, text.text.data(), text.length);
}
constexpr size_t node_slack = 16;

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
        text_.used(time(text_.room(time_most), value, local));
    }
    // The same written at at, which has room for time_most bytes; returns the end.
    char* time(char* at, const _FILETIME& value, bool local) {
        const uint64_t ticks = j8::filetime_value(value);
        kept_time& kept = times_[(ticks / 10000000 * 0x9E3779B97F4A7C15ull) >> 58];
        if (kept.length == 0 || kept.ticks != ticks || kept.local != local) [[unlikely]] {
            kept.length = 0;
            if (!format_time(value, local, kept.text + 1, 66 - 1, offsets_.get())) {
                std::memcpy(at, "null", 4);
                return at + 4;
            }
            kept.text[0] = '"';
            size_t length = 1 + std::strlen(kept.text + 1);
            kept.text[length++] = '"';
            kept.ticks = ticks;
            kept.local = local;
            kept.length = static_cast<unsigned char>(length);
        }
        return put_blocks(at, kept.text, kept.length);
    }
    // Room a time's text may take, with the slack its block copy writes past its end.
    static constexpr size_t time_most = 80;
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
        char text[80];             // quoted, at most 66 bytes; copied in 16-byte blocks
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
// graph. Target derives from i_file_object alone, so a node known to be one is cast down
// statically.
template <class Target>
class kind_of {
public:
    Target* operator()(i_file_object* node) {
        const std::type_info* type = &typeid(*node);
        if (type != type_) {
            type_ = type;
            fits_ = dynamic_cast<Target*>(node) != nullptr;
        }
        return fits_ ? static_cast<Target*>(node) : nullptr;
    }

private:
    const std::type_info* type_ = nullptr;
    bool fits_ = false;
};


// The fixed text of a node object at one nesting level, made once per tree: the opening
// up to the first member's value, the text between two members' values (for the class and
// the three flags, with their values in), and the closing.
struct node_texts {
    block_text open_first, open_next;  // "[\n" or ",\n", then "{" and the "accessed" key
    block_text class_then_created[8];  // by class_pieces' index; 0: null
    block_text flags[8];               // deleted, dir, hidden (bits 4, 2, 1), then the "id" key
    block_text modified, name, offset, parent, path, recoverable, size, status, stored_name,
        unreadable, close;
    // Room for a node's fixed text, at most: every member, each value of fixed size at its
    // longest (times, numbers, flags, class and judgement words), and the slack.
    size_t most = 0;
    const char* class_words[8] = {};
    size_t classes = 1;
    std::string key_class, key_created;

    explicit node_texts(int level) {
        const std::string indent(static_cast<size_t>(level) * 2, ' ');
        const std::string inner = indent + "  ";
        auto key = [&](const char* name) { return ",\n" + inner + '"' + name + "\": "; };
        const std::string open = indent + "{\n" + inner + "\"accessed\": ";
        open_first = block_text("[\n" + open);
        open_next = block_text(",\n" + open);
        key_class = key("class");
        key_created = key("created");
        class_then_created[0] = block_text(key_class + "null" + key_created);
        for (int bits = 0; bits < 8; ++bits) {
            auto word = [&](int bit) { return bits & bit ? "true" : "false"; };
            flags[bits] = block_text(key("deleted") + word(4) + key("dir") + word(2) +
                                     key("hidden") + word(1) + key("id"));
        }
        modified = block_text(key("modified"));
        name = block_text(key("name"));
        offset = block_text(key("offset"));
        parent = block_text(key("parent"));
        path = block_text(key("path"));
        recoverable = block_text(key("recoverable"));
        size = block_text(key("size"));
        status = block_text(key("status"));
        stored_name = block_text(key("stored_name"));
        unreadable = block_text(key("unreadable"));
        close = block_text("\n" + indent + "}");
        constexpr size_t time_most = 80, number_most = 24, word_most = 32;
        most = open_first.length + open_next.length + flags[7].length + modified.length +
               name.length + offset.length + parent.length + path.length + recoverable.length +
               size.length + status.length + stored_name.length + unreadable.length +
               close.length + key_class.size() + key_created.size() +
               3 * time_most + 4 * number_most + 3 * word_most + 6 + node_slack;
    }
    // The piece for a class word (null for none), made on first use.
    size_t class_piece(const char* word) {
        if (!word)
            return 0;
        for (size_t i = 1; i < classes; ++i)
            if (class_words[i] == word)
                return i;
        std::string quoted;
        append_json_string(quoted, word);
        if (classes == 8 || quoted.size() > 32)
            return 0;  // never so for the filter's words
        class_words[classes] = word;
        class_then_created[classes] = block_text(key_class + quoted + key_created);
        return classes++;
    }
};

// The class of a file as the filter tells it, kept per extension: the filter classifies a
// name by the text after its last dot alone. Extensions of up to eight bytes are kept, by
// their bytes and length (no dot at all is a length of its own), in a table indexed by a
// hash of both; longer ones are asked each time.
class class_of_extension {
public:
    size_t operator()(i_file_filter_object* filter, i_file_object* node, std::string_view name,
                      node_texts& texts) {
        // The last dot, looked for among the last nine bytes first.
        const char* begin = name.data();
        const char* end = begin + name.size();
        const char* near = j8::last_dot_near_end(begin, end);
        const char* dot = near ? near : end;
        size_t length = static_cast<size_t>(end - dot) - 1;
        if (dot == end) {
            if (name.size() >= 9 && ::memrchr(begin, '.', name.size() - 9))
                return ask(filter, node, texts);  // an extension longer than eight bytes
            length = 9;  // no dot
        }
        const uint64_t key =
            length != 0 && length != 9 ? j8::extension_word(end, name.size(), length) : 0;
        kept& slot = kept_[((key + length) * 0x9E3779B97F4A7C15ull) >> 58];
        if (slot.length != length || slot.key != key) [[unlikely]] {
            slot.piece = ask(filter, node, texts);
            slot.key = key;
            slot.length = static_cast<unsigned char>(length);
        }
        return slot.piece;
    }

private:
    static size_t ask(i_file_filter_object* filter, i_file_object* node, node_texts& texts) {
        return texts.class_piece(filter_class_name(filter->get_file_node_type(node)));
    }
    struct kept {
        uint64_t key = 0;
        size_t piece = 0;
        unsigned char length = 255;  // 255: nothing kept
    };
    kept kept_[64];
};

struct node_kinds {
    kind_of<raw_file_node> raw;
    kind_of<hfsfs_file_node> hfs;
    kind_of<j8_file_node_wapper> known;
};

// Whether a node's name and path need no escapes (see plain_json_text).
struct plain_texts {
    bool name, path;
};

// One found node; members in byte order of their keys, as the library's object keeps them.
// The node's text is written through one pointer into room asked for once; only a string
// that needs escapes and the list of unreadable stretches go through the sink on their own.
void write_node(json_sink& sink, const walked_node& listed, plain_texts plain,
                const listed_tree& tree, i_file_filter_object* filter, bool local_times,
                int level, bool first, node_texts& texts, node_kinds& kinds,
                class_of_extension& classes) {
    i_file_object* node = listed.node;
    const bool dir = listed.dir;
    const bool deleted = node->is_deleted() != 0;
    const long long size = node->get_file_size();
    hfsfs_file_node* hfs = kinds.hfs(node);
    const std::string stored = hfs ? hfs->stored_name() : std::string();
    out_buffer& text = sink.text();
    const size_t most = texts.most + listed.name.size() + listed.path.size() + stored.size();
    char* at = text.room(most);
    // A string: plain ones straight in, others through the sink's escaping.
    auto string = [&](std::string_view value, bool plain) {
        if (plain) [[likely]] {
            *at++ = '"';
            std::memcpy(at, value.data(), value.size());
            at += value.size();
            *at++ = '"';
            return;
        }
        text.used(at);
        sink.string(value);
        at = text.room(most);
    };
    auto integer = [&](auto value) { at = std::to_chars(at, at + 24, value).ptr; };
    at = put(at, first ? texts.open_first : texts.open_next);
    at = sink.time(at, node->get_last_access_time(), local_times);
    const size_t class_piece = dir || !filter ? 0 : classes(filter, node, listed.name, texts);
    at = put(at, texts.class_then_created[class_piece]);
    at = sink.time(at, node->get_created_time(), local_times);
    at = put(at, texts.flags[(deleted ? 4 : 0) | (dir ? 2 : 0) | (listed.hidden ? 1 : 0)]);
    integer(node->get_current_node_id());
    at = put(at, texts.modified);
    at = sink.time(at, node->get_modified_time(), local_times);
    at = put(at, texts.name);
    string(listed.name, plain.name);
    // Carved files: where they begin on the scanned device, in bytes.
    if (raw_file_node* raw = kinds.raw(node); raw && raw->get_device_offset() >= 0) {
        at = put(at, texts.offset);
        integer(raw->get_device_offset());
    }
    // The folder the node is listed under (a node moved to "Lost files" keeps the id of
    // the folder its entry named).
    at = put(at, texts.parent);
    i_file_object* listed_under = node->get_parent_node();
    integer(listed_under ? listed_under->get_current_node_id() : node->get_parent_node_id());
    at = put(at, texts.path);
    string(listed.path, plain.path);
    if (!dir && deleted)
        if (auto* known = kinds.known(node))
            if (const char* judged = recoverability_name(known->get_recoverability())) {
                at = put(at, texts.recoverable);
                string(judged, plain_json_text(judged));
            }
    at = put(at, texts.size);
    integer(size > 0 ? size : 0LL);
    // A file whose data lies partly on areas the source is known not to hold (an image's
    // areas its rescue map marks not copied): "partial" with those stretches, as the
    // recovery report will list them; "unchecked" where that cannot be told.
    auto unserved = tree.unserved.empty() ? tree.unserved.end() : tree.unserved.find(node);
    const bool unchecked = !tree.unchecked.empty() && tree.unchecked.count(node) != 0;
    if (unserved != tree.unserved.end() || unchecked) {
        at = put(at, texts.status);
        string(unchecked ? "unchecked" : "partial", true);
    }
    if (!stored.empty()) {
        at = put(at, texts.stored_name);
        string(stored, plain_json_text(stored));
    }
    if (unserved != tree.unserved.end()) {
        nlohmann::json ranges = nlohmann::json::array();
        for (const file_byte_range& range : unserved->second)
            ranges.push_back({{"file_offset", range.offset}, {"len", range.length}});
        at = put(at, texts.unreadable);
        text.used(at);
        sink.value(ranges, level + 1);
        at = text.room(most);
    }
    at = put(at, texts.close);
    text.used(at);
}

void write_nodes(json_sink& sink, const listed_tree& tree, i_file_filter_object* filter,
                 int level) {
    // FAT keeps local times, read in the zone --tz names (the machine's by default): they
    // are written in that zone with its offset. The others keep UTC.
    const bool local_times = tree.root && tree.root->get_searcher_type() == SEARCHER_FAT;
    node_texts texts(level + 1);
    node_kinds kinds;
    class_of_extension classes;
    bool first = true;
    // A path is its folder's path, "/" and the name: whether it is plain follows from the
    // folder's, which the walk has just met (pre-order), kept by depth.
    const char* volume = tree.root ? tree.root->get_vol_name() : nullptr;
    std::vector<char> plain_folders{
        plain_json_text(volume ? std::string_view(volume) : std::string_view())};
    walk_found_tree(tree.root, [&](const walked_node& listed) {
        const size_t depth = static_cast<size_t>(listed.depth);
        plain_texts plain;
        plain.name = plain_json_text(listed.name);
        plain.path = plain.name && plain_folders[depth - 1];
        if (listed.dir) {
            if (plain_folders.size() <= depth)
                plain_folders.resize(depth + 1);
            plain_folders[depth] = plain.path;
        }
        write_node(sink, listed, plain, tree, filter, local_times, level + 1, first, texts,
                   kinds, classes);
        first = false;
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
