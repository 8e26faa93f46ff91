/*
 * Sorts files into classes by the extension of their name and tells a scan which ones to show. A
 * hash table is filled once from the class lists; the filter cuts the extension from a name, looks
 * it up there and keeps recent answers per thread. One filter serves the whole process, and its
 * allowed set is read without a lock, so set_filter_types belongs before a scan and not beside it.
 */
#include "include/file_filter.h"
#include "RecoveryFilter/file_type_manager.h"
#include "Utility/extension_key.h"

#include <bit>
#include <cstring>
#include <set>
#include <string>

namespace {

struct class_list {
    FILE_TYPE_ID id;
    const char* extensions;
};

// Loaded in this order (pictures first, e-mail last). "svg" and "aif" occur twice in
// their own lists; the second insert takes another slot and is never found first.
const class_list k_class_lists[] = {
    {FILE_TYPE_PICTURE,
     "ai;xbm;nrw;odi;orf;oti;pct;pef;pic;png;psd;pwl;qti;raf;raw;icns;rwl;sgi;srf;srw;svg;tga;"
     "tif;erf;exr;fff;fpx;gif;hdr;ico;jpg;jpf;jpe;jpx;mnc;mos;mpo;mrw;nef;arw;bmp;crw;dcr;dng;"
     "jpeg;svg;cr2;sr2"},
    {FILE_TYPE_AUDIO,
     "aifc;aiff;aif;aa;au;ra;ul;ulw;wav;wax;wma;nvf;ram;smf;snd;kar;mid;aax;aif;amr;bwf;caf;"
     "dls;cdda;m4a;mp3"},
    {FILE_TYPE_VIDEO,
     "wmp;wmv;wmx;wvx;vfw;qtl;sdv;mov;mpe;mpg;avi;cel;dif;flc;fli;flv;qt;ts;rm;wm;dv;mp4;3g2;"
     "3gp;m4v;mpeg"},
    {FILE_TYPE_ARCHIVE, "zip;rar;ttc;ttf;otf;pfa;pfb"},
    {FILE_TYPE_DOCUMENT,
     "key;pps;ppt;pptx;xls;xlsx;numbers;doc;docx;pdf;txt;rtf;m;mm;h;hpp;cxx;cpp;java;py;c;hxx;"
     "vbs;text;sh;html;htm;mhtm;css;js;xml;plist;php;cs;phtml;s;pm;sql;log;strings"},
    {FILE_TYPE_EMAIL, "efx;eml;jfx;emlx;chat;vcf"},
};

class data_recovery_filter_wapper final : public i_file_filter_object {
public:
    bool is_show_normal_files() const override { return true; }
    void dummy_deprecated(_SCAN_TYPE type) override { scan_type_ = type; }
    bool is_file_node_valid(i_file_object* node) override;
    void set_filter_types(unsigned int mask) override;
    _FILTER_TYPE get_file_node_type(i_file_object* node) override {
        return filter_type_of_file_type_id(inner_get_file_node_type(node));
    }
    // The one instance is a static object, so a release must not delete it.
    void j8_release() override {}

private:
    unsigned int inner_get_file_node_type(i_file_object* node) const;

    unsigned int scan_type_ = 0;
    unsigned int mask_ = 0;
    file_type_manager types_;
    std::set<unsigned int> allowed_;
};

unsigned int data_recovery_filter_wapper::inner_get_file_node_type(i_file_object* node) const {
    const char* name = node ? node->get_file_name() : nullptr;
    if (!name)
        return FILE_TYPE_OTHER;
    // The extension: the bytes after the last dot, looked for among the last nine bytes
    // first (longer extensions are looked up each time).
    const size_t size = std::strlen(name);
    const char* end = name + size;
    const char* dot = j8::last_dot_near_end(name, end);
    if (!dot) {
        // Only the bytes before the last nine are still to be searched. In a.longextension, 15
        // bytes long, that is the first 6, where the dot is found at index 1.
        dot = size > 9 ? static_cast<const char*>(::memrchr(name, '.', size - 9)) : nullptr;
        return dot ? types_.GetFileTypeID(dot + 1) : FILE_TYPE_OTHER;
    }
    const char* extension = dot + 1;
    const size_t length = static_cast<size_t>(end - extension);
    // A scan asks for the same few extensions over and over: the answers for extensions
    // of up to 8 bytes are kept per thread, by their bytes (the table never changes). The
    // bytes are read in one load of the name's last eight where it has as many.
    if (length == 0)
        return types_.GetFileTypeID(extension);
    // The dot lies within the last nine bytes, so the length is 1 to 8 here and the extension fits
    // one 64-bit word.
    const uint64_t key = j8::extension_word(end, size, length);
    struct kept_answer {
        uint64_t key = 0;
        unsigned int id = 0;
    };
    thread_local kept_answer kept[64];
    // The shift leaves the top six bits, an index from 0 to 63. Extensions that share a slot push
    // each other out, which costs a new lookup but gives no wrong answer, as the key is compared.
    kept_answer& slot = kept[(key * 0x9E3779B97F4A7C15ull) >> 58];
    // An id of 0 marks a slot not yet filled, so a fresh slot is not taken for an answer.
    if (slot.key != key || slot.id == 0) [[unlikely]] {
        slot.key = key;
        slot.id = types_.GetFileTypeID(extension);
    }
    return slot.id;
}

// Bit n of the mask allows the id FILE_TYPE_EMAIL + n. FILTER_ALL leaves the set empty, which
// is_file_node_valid takes as no limit; a mask with none of these bits, such as 0, has the same
// effect.
void data_recovery_filter_wapper::set_filter_types(unsigned int mask) {
    mask_ = mask;
    allowed_.clear();
    if (mask == FILTER_ALL)
        return;
    for (unsigned int id = FILE_TYPE_EMAIL; id <= FILE_TYPE_OTHER; ++id)
        if (mask & (1u << (id - FILE_TYPE_EMAIL)))
            allowed_.insert(id);
}

// Directories pass whatever the mask. A file with an unknown extension or none passes a limited
// filter only if FILE_TYPE_OTHER is allowed.
bool data_recovery_filter_wapper::is_file_node_valid(i_file_object* node) {
    if (!node)
        return false;
    if (allowed_.empty() || node->is_dir())
        return true;
    return allowed_.count(inner_get_file_node_type(node)) != 0;
}

}  // namespace

// Turns an id back into its mask bit: FILE_TYPE_EMAIL gives 1, the next id 2, the one after it 4.
_FILTER_TYPE filter_type_of_file_type_id(unsigned int id) {
    if (id >= FILE_TYPE_EMAIL && id <= FILE_TYPE_DOCUMENT)
        return static_cast<_FILTER_TYPE>(1u << (id - FILE_TYPE_EMAIL));
    return FILTER_OTHER;
}

i_file_filter_object* create_filter_object() {
    // Built on the first call, which also fills the extension table; C++ lets only one thread do
    // so.
    static data_recovery_filter_wapper filter;
    return &filter;
}

// The start value is fixed, so the table and the hashes are the same in each run. The loop order
// is part of the result: with the loops swapped, the entries would get other values.
CKeHashTable::CKeHashTable() {
    uint32_t seed = 0x00100001;
    for (unsigned int i = 0; i < 256; ++i) {
        for (unsigned int row = 0; row < 5; ++row) {
            seed = (seed * 125 + 3) % 0x2AAAAB;
            uint32_t high = seed & 0xFFFF;
            seed = (seed * 125 + 3) % 0x2AAAAB;
            uint32_t low = seed & 0xFFFF;
            mixing_[row * 256 + i] = (high << 16) | low;
        }
    }
}

// Letters a to z are raised to upper case, so jpg and JPG hash alike. The kind picks a row of the
// mixing table, which gives three different hashes of one key: 0 for its place, 1 and 2 to
// recognise it. A null key or a larger kind returns the start value.
uint32_t CKeHashTable::hash(const char* key, unsigned int kind) const {
    uint32_t h = 0x7FED7FED;
    uint32_t g = 0xEEEEEEEE;
    if (!key || kind > 2)
        return h;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
        uint32_t c = *p;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        h = mixing_[kind * 256 + c] ^ (h + g);
        g = g * 97 + c + h;
    }
    return h;
}

bool CKeHashTable::insert(const char* key, unsigned int value) {
    // The mask works as a remainder only while slot_count is a power of two.
    const unsigned int start = hash(key, 0) & (slot_count - 1);
    unsigned int p = start;
    while (slots_[p].used) {
        p = (p + 1) & (slot_count - 1);
        if (p == start)
            return false;
    }
    slots_[p].used = 1;
    // The key's text is not stored; two more hashes stand for it, and find takes a match of both
    // as equality.
    slots_[p].check_a = hash(key, 1);
    slots_[p].check_b = hash(key, 2);
    slots_[p].value = value;
    return true;
}

// The value is written only on a hit, so a caller's default survives a miss.
bool CKeHashTable::find(const char* key, unsigned int* value) const {
    const unsigned int start = hash(key, 0) & (slot_count - 1);
    const uint32_t a = hash(key, 1);
    const uint32_t b = hash(key, 2);
    unsigned int p = start;
    // Nothing is ever taken out of the table, so a key lies before the first free slot of
    // its walk: a miss ends there instead of visiting every slot.
    do {
        if (!slots_[p].used)
            return false;
        if (slots_[p].check_a == a && slots_[p].check_b == b) {
            if (value)
                *value = slots_[p].value;
            return true;
        }
        p = (p + 1) & (slot_count - 1);
    } while (p != start);
    return false;
}

file_type_manager::file_type_manager() {
    intialize();
}

void file_type_manager::intialize() {
    // Without this check a second call would take another slot for each extension.
    if (filled_)
        return;
    filled_ = true;
    for (const class_list& list : k_class_lists) {
        std::string all = list.extensions;
        size_t begin = 0;
        // For zip;rar, 7 bytes long, begin goes 0, 4, 8 and the loop ends. Empty pieces are
        // skipped.
        while (begin <= all.size()) {
            size_t end = all.find(';', begin);
            if (end == std::string::npos)
                end = all.size();
            if (end > begin)
                table_.insert(all.substr(begin, end - begin).c_str(), list.id);
            begin = end + 1;
        }
    }
}

// Takes the extension without its dot, in either case. Null or an unknown extension gives
// FILE_TYPE_OTHER.
unsigned int file_type_manager::GetFileTypeID(const char* extension) const {
    unsigned int id = FILE_TYPE_OTHER;
    if (!extension || !table_.find(extension, &id))
        return FILE_TYPE_OTHER;
    return id;
}
