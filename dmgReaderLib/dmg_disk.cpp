/*
 * Presents a UDIF disk image as a list of partitions, each readable as plain bytes. The DMGDisk
 * constructor goes from the trailer in the last 512 bytes to the XML plist and its block tables,
 * and takes the partitions from the entry names or else from the partition map inside the image.
 * readerForPartition then puts a CachedReader on top of a DMGPartition: the first keeps decoded
 * prefixes of runs, the second finds the run for a position and decodes it. Tables are shared and
 * const, but reads change the live decoder and the cache without a lock.
 */
#include "dmgReaderLib/dmg_disk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Utility/byte_cursor.h"
#include "Utility/loaded_libraries.h"
#include "dmgReaderLib/dmg_decompressor.h"
#include "dmgReaderLib/partition_map_disks.h"

namespace {

constexpr size_t koly_size = 512;
// One run entry is a type, 4 skipped bytes and four 64-bit values: 4 + 4 + 4 * 8 = 40.
constexpr size_t blkx_run_size = 40;

// The deleters run only for pointers the library itself returned, so it is loaded by then and they
// need no handling of a load error.
struct xml_doc_free {
    void operator()(xmlDoc* doc) const { j8::xml().xmlFreeDoc(doc); }
};
struct xpath_context_free {
    void operator()(xmlXPathContext* context) const { j8::xml().xmlXPathFreeContext(context); }
};
struct xpath_object_free {
    void operator()(xmlXPathObject* object) const { j8::xml().xmlXPathFreeObject(object); }
};
// Frees the whole chain from this BIO on, so a bio_ptr must own the head and nothing else may free
// the other members.
struct bio_free {
    void operator()(BIO* bio) const { j8::crypto().BIO_free_all(bio); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, xml_doc_free>;
using xpath_context_ptr = std::unique_ptr<xmlXPathContext, xpath_context_free>;
using xpath_object_ptr = std::unique_ptr<xmlXPathObject, xpath_object_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;

// A plist dict pairs each key with the element after it, so the path steps from a key to its
// sibling. [1] takes the nearest dict or array after the key, and the result is one dict per block
// table.
const char* const blkx_entries =
    "/plist/dict/key[text()='resource-fork']/following-sibling::dict[1]/key[text()='blkx']"
    "/following-sibling::array[1]/dict";

// The result is null when the evaluation fails, so callers test the pointer before its type.
xpath_object_ptr evaluate(xmlXPathContext* context, const std::string& expression) {
    return xpath_object_ptr(j8::xml().xmlXPathEvalExpression(
        reinterpret_cast<const xmlChar*>(expression.c_str()), context));
}

// The string value of an expression evaluated with node as the context node.
std::string string_at(xmlXPathContext* context, xmlNode* node, const char* expression) {
    // The context node stays set after the return; parse_dmg_plist clears it before its next
    // absolute expression.
    context->node = node;
    xpath_object_ptr result = evaluate(context, expression);
    if (!result || result->type != XPATH_STRING || !result->stringval)
        return {};
    return reinterpret_cast<const char*>(result->stringval);
}

// The whole text must be a number: "-1" is taken, while "", "12a" and values beyond long long are
// refused.
bool parse_integer(const std::string& text, long long& value) {
    if (text.empty())
        return false;
    // strtoll reports overflow through errno but never clears it, so an old value must go first.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// Text that does not decode gives nullopt, so one bad entry does not spoil the whole plist. A
// missing crypto library still raises io_error from decode_base64.
std::optional<BLKXTable> decode_table(const std::string& base64) {
    std::vector<uint8_t> bytes;
    BLKXTable table;
    if (base64.empty() || !decode_base64(base64, bytes) || !parse_blkx_table(bytes, table))
        return std::nullopt;
    return table;
}

// The XML library's functions (loaded and initialised on first use); a missing library
// is a plist that cannot be read.
const j8::xml_functions& xml_library() {
    try {
        return j8::xml();
    } catch (const j8::library_load_error& error) {
        throw io_error(std::string("Invalid XML data: ") + error.what());
    }
}

bool declares_entities(xmlDoc* doc) {
    return (doc->intSubset && doc->intSubset->entities) ||
           (doc->extSubset && doc->extSubset->entities);
}

}  // namespace

// Reads only the signature and the plist's offset and length, at bytes 216 and 224. Whether these
// lie inside the file is for the caller to check, as only it knows the file's length.
bool parse_koly(std::span<const uint8_t> trailer, dmg_koly& out) {
    if (trailer.size() < koly_size)
        return false;
    byte_cursor cursor(trailer);
    if (cursor.u32be() != 0x6B6F6C79)
        return false;  // "koly"
    cursor.seek(216);
    out.xml_offset = cursor.u64be();
    out.xml_length = cursor.u64be();
    return cursor.ok();
}

// Reads big-endian header fields at bytes 8, 16 and 24, the run count at 200 and the runs from 204
// on. out may be partly filled when the result is false.
bool parse_blkx_table(std::span<const uint8_t> bytes, BLKXTable& out) {
    byte_cursor cursor(bytes);
    cursor.seek(8);
    out.first_sector = cursor.u64be();
    out.sector_count = cursor.u64be();
    out.data_offset = cursor.u64be();
    cursor.seek(200);
    const uint32_t run_count = cursor.u32be();
    if (!cursor.ok())
        return false;
    // Keeps the later multiplications by 512 from wrapping: ULLONG_MAX >> 9 is 2^55 - 1 sectors,
    // which is still under 2^64 bytes. The sectors of single runs are checked in the DMGPartition
    // constructor.
    if (out.sector_count > (ULLONG_MAX >> 9) || out.first_sector > (ULLONG_MAX >> 9))
        return false;
    // A count larger than the data is cut to the entries wholly present, so 100 remaining bytes
    // give at most 2 runs. This also bounds the reserve.
    const size_t present = std::min<size_t>(run_count, cursor.remaining() / blkx_run_size);
    out.runs.clear();
    out.runs.reserve(present);
    for (size_t i = 0; i < present; ++i) {
        BLKXRun run;
        run.type = cursor.u32be();
        cursor.skip(4);
        run.first_sector = cursor.u64be();
        run.sector_count = cursor.u64be();
        run.data_offset = cursor.u64be();
        run.data_length = cursor.u64be();
        out.runs.push_back(run);
    }
    return cursor.ok();
}

bool decode_base64(const std::string& text, std::vector<uint8_t>& out) {
    std::string packed;
    packed.reserve(text.size());
    // Text in a plist may be wrapped and indented; the size arithmetic below needs the bare
    // characters.
    for (char ch : text)
        if (!std::isspace(static_cast<unsigned char>(ch)))
            packed += ch;
    out.clear();
    if (packed.empty())
        return true;
    if (packed.size() > INT_MAX)
        return false;
    const j8::crypto_functions* crypto = nullptr;
    try {
        crypto = &j8::crypto();
    } catch (const j8::library_load_error& error) {
        throw io_error(std::string("Invalid base64 data: ") + error.what());
    }
    // The memory BIO reads packed in place, so packed has to outlive chain; it does, being
    // declared earlier.
    BIO* memory = crypto->BIO_new_mem_buf(packed.data(), static_cast<int>(packed.size()));
    if (!memory)
        return false;
    BIO* base64 = crypto->BIO_new(crypto->BIO_f_base64());
    if (!base64) {
        // The memory BIO is not yet part of a chain, so it has to be freed by hand.
        crypto->BIO_free(memory);
        return false;
    }
    // Without this flag the filter expects line breaks, which the loop above has removed.
    crypto->BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
    bio_ptr chain(crypto->BIO_push(base64, memory));
    // Three bytes more than the quads can yield: 8 characters give at most 6 bytes and get room
    // for 9.
    out.resize(packed.size() / 4 * 3 + 3);
    size_t done = 0;
    for (;;) {
        int got = crypto->BIO_read(chain.get(), out.data() + done,
                                   static_cast<int>(out.size() - done));
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
        if (done == out.size())
            break;
    }
    // For 8 characters the test below asks for done + 3 >= 6, which the 4 bytes of a text with two
    // padding characters still meet.
    out.resize(done);
    // Malformed text decodes to nothing or stops early; a whole quad gives 3 bytes less padding.
    return done + 3 >= packed.size() / 4 * 3;
}

// Returns how many parts were found. "disk image (Apple_HFS : 4)" gives the name "disk image", the
// type "Apple_HFS" and 2; without a colon only the name is set and the result is 1; without a
// parenthesis both stay empty and it is 0.
int split_blkx_name(const std::string& text, std::string& name, std::string& type) {
    name.clear();
    type.clear();
    const size_t open = text.find('(');
    if (open == std::string::npos)
        return 0;
    // The character before the parenthesis, normally a blank, is dropped; a text that begins with
    // the parenthesis has an empty name.
    name = text.substr(0, open == 0 ? 0 : open - 1);
    const size_t colon = text.find(':', open + 1);
    if (colon == std::string::npos)
        return 1;
    type = text.substr(open + 1, colon - open - 1);
    if (!type.empty() && type.back() == ' ')
        type.pop_back();
    return 2;
}

// Goes over the entries twice: first to index the tables by ID, then to collect the entries that
// may be partitions. A document that cannot be parsed raises io_error, while one without matching
// entries gives an empty plist, and DMGDisk decides what that means.
dmg_plist parse_dmg_plist(std::span<const uint8_t> xml) {
    const j8::xml_functions& library = xml_library();
    if (xml.size() > INT_MAX)
        throw io_error("Invalid XML data");
    // No network, no DTD loading, no entity substitution; errors are reported by the result.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xml_doc_ptr doc(library.xmlReadMemory(reinterpret_cast<const char*>(xml.data()),
                                  static_cast<int>(xml.size()), "plist.xml", nullptr, options));
    if (!doc)
        throw io_error("Invalid XML data");
    if (declares_entities(doc.get()))
        throw io_error("Invalid XML data, entities are not accepted");
    // Declared after doc and so destroyed before it, as the context points into the document.
    xpath_context_ptr context(library.xmlXPathNewContext(doc.get()));
    if (!context)
        throw io_error("Invalid XML data");

    dmg_plist plist;
    // Every entry with an integer ID, for the look-ups by ID.
    if (xpath_object_ptr all = evaluate(context.get(), blkx_entries);
        all && all->type == XPATH_NODESET && all->nodesetval) {
        for (int i = 0; i < all->nodesetval->nodeNr; ++i) {
            xmlNode* node = all->nodesetval->nodeTab[i];
            if (node->type != XML_ELEMENT_NODE)
                continue;
            long long id;
            // string() takes the first node in document order, here the first string after the ID
            // key. An ID already stored is skipped, so of several entries with one ID the first
            // whose table decodes is kept.
            if (!parse_integer(string_at(context.get(), node,
                                         "string(key[text()='ID']/following-sibling::string)"),
                               id) ||
                plist.tables_by_id.count(id))
                continue;
            std::optional<BLKXTable> table = decode_table(string_at(
                context.get(), node, "string(key[text()='Data']/following-sibling::data)"));
            if (table)
                plist.tables_by_id.emplace(id, std::move(*table));
        }
    }

    // string_at has left the last entry as the context node; the next expression starts from the
    // document.
    context->node = nullptr;
    // Takes entries where a string after the ID key is a number of at least 0. Words compare as
    // false, so an entry with ID -1 and otherwise plain words is left out here, yet stays
    // reachable through tables_by_id.
    xpath_object_ptr selected =
        evaluate(context.get(), std::string(blkx_entries) +
                                    "[key[text()='ID']/following-sibling::string[text() >= 0]]");
    if (!selected || selected->type != XPATH_NODESET || !selected->nodesetval)
        return plist;
    for (int i = 0; i < selected->nodesetval->nodeNr; ++i) {
        xmlNode* node = selected->nodesetval->nodeTab[i];
        if (node->type != XML_ELEMENT_NODE)
            continue;
        dmg_plist::entry entry;
        entry.name_text = string_at(context.get(), node,
                                    "string(key[text()='CFName']/following-sibling::string)");
        if (entry.name_text.empty())
            entry.name_text = string_at(context.get(), node,
                                        "string(key[text()='Name']/following-sibling::string)");
        entry.table = decode_table(
            string_at(context.get(), node, "string(key[text()='Data']/following-sibling::data)"));
        // Kept even if its table did not decode; DMGDisk then gives the partition a null table.
        plist.selected.push_back(std::move(entry));
    }
    return plist;
}

// ---- DMGPartition ----

DMGPartition::DMGPartition(std::shared_ptr<Reader> file, std::shared_ptr<const BLKXTable> table,
                           bool keep_decoder)
    : file_(std::move(file)), table_(std::move(table)), keep_decoder_(keep_decoder) {
    // Builds the map from a run's first sector to its index in the table, which run_at searches.
    // The table itself is not changed.
    const uint64_t total = table_->sector_count;
    for (size_t i = 0; i < table_->runs.size(); ++i) {
        const BLKXRun& run = table_->runs[i];
        if (run.type == DMG_RUN_COMMENT || run.type == DMG_RUN_END)
            continue;
        // A run outside the partition's sectors, or of no sectors, cannot be read; it is
        // left out so that it cannot hide a good run that starts at the same sector.
        if (run.sector_count == 0 || run.first_sector >= total ||
            run.sector_count > total - run.first_sector)
            continue;
        // With 100 sectors, a run of 20 at sector 90 has been left out above, as 20 > 100 - 90. Of
        // two good runs that start at the same sector, the later one is kept.
        run_by_sector_[run.first_sector] = i;
    }
}

// Finds the last run that starts at or before the position. With runs at sectors 0 and 8, position
// 5000 is in sector 9 and gives the second run with start_in_run 5000 - 4096 = 904. The position
// may lie past the end of that run, which readRun checks.
const BLKXRun& DMGPartition::run_at(unsigned long long position, unsigned long long& start_in_run) {
    auto next = run_by_sector_.upper_bound(position / 512);
    if (next == run_by_sector_.begin())
        throw io_error("Invalid run sector data");
    const BLKXRun& run = table_->runs[std::prev(next)->second];
    start_in_run = position - run.first_sector * 512;
    return run;
}

// Goes from run to run until count is met or the partition ends, so one call may use several runs.
// A short count is returned only at the end of the partition.
int DMGPartition::read(void* buf, int count, unsigned long long offset) {
    if (count < 1)
        return 0;
    int done = 0;
    for (;;) {
        const unsigned long long position = offset + static_cast<unsigned long long>(done);
        // The first test catches an offset so large that adding done wraps around.
        if (position < offset || position >= length())
            return done;
        unsigned long long start_in_run;
        const BLKXRun& run = run_at(position, start_in_run);
        int got = readRun(run, start_in_run, static_cast<uint8_t*>(buf) + done, count - done);
        // readRun gives 0 for a gap between runs, a stream that ends early or a raw read that
        // failed. This raises even if earlier runs have already filled part of buf.
        if (got <= 0)
            throw io_error("Unexpected EOF from readRun");
        done += got;
        if (done >= count)
            return done;
    }
}

// Delivers bytes of a single run, at most up to its end; read asks again for what lies beyond. A
// result of 0 makes read raise.
int DMGPartition::readRun(const BLKXRun& run, unsigned long long start_in_run, uint8_t* out,
                          int count) {
    const unsigned long long run_bytes = run.sector_count * 512;
    if (start_in_run >= run_bytes)
        return 0;  // a gap between runs
    const int want =
        static_cast<int>(std::min<unsigned long long>(count, run_bytes - start_in_run));
    // The run's data in the file, refused when its offsets overflow.
    const unsigned long long data_start = table_->data_offset + run.data_offset;
    if (data_start < table_->data_offset)
        throw io_error("Invalid run data offset");

    switch (run.type) {
        case DMG_RUN_ZERO:
        case DMG_RUN_IGNORE:
            // These runs have no data to fetch, so their sectors read as zeros.
            std::memset(out, 0, static_cast<size_t>(want));
            return want;
        case DMG_RUN_RAW: {
            const unsigned long long at = data_start + start_in_run;
            if (at < data_start)
                throw io_error("Invalid run data offset");
            int got = read_fully(*file_, out, want, at);
            // A failed read becomes 0, which read turns into io_error.
            return got < 0 ? 0 : got;
        }
        case DMG_RUN_ADC:
        case DMG_RUN_ZLIB:
        case DMG_RUN_BZIP2:
        case DMG_RUN_LZFSE:
        case DMG_RUN_LZMA: {
            // A read at or after where the last one stopped in the same run goes on with
            // the live decoder; any other starts the run's stream again.
            if (!keep_decoder_ || !live_decoder_ || live_run_ != &run ||
                live_position_ > start_in_run) {
                live_decoder_.reset();
                // Limited to this run's compressed bytes, so a decoder that wants more fails
                // instead of going on into other data of the file.
                auto input = std::make_shared<SubReader>(file_, data_start, run.data_length);
                live_decoder_ = DMGDecompressor::create(run.type, input, run_bytes);
                if (!live_decoder_)
                    throw std::logic_error("DMGDecompressor::create() returned nullptr!");
                // The address can stand for the run, as table_ keeps the const table, and with it
                // the runs, in place.
                live_run_ = &run;
                live_position_ = 0;
            }
            try {
                return decode_live(start_in_run, out, want);
            } catch (...) {
                // After an error the decoder's state no longer matches live_position_, so the next
                // read must begin with a new one.
                live_decoder_.reset();
                throw;
            }
        }
        // Raised only when such a run is read, so the other runs of the partition stay readable.
        default: {
            const char* name = dmg_run_type_name(run.type);
            char message[96];
            std::snprintf(message, sizeof message, "unsupported chunk type 0x%08X%s%s%s", run.type,
                          name ? " (" : "", name ? name : "", name ? ")" : "");
            throw function_not_implemented_error(message);
        }
    }
}

// Decodes and drops output up to start_in_run, then fills out. live_position_ moves with every
// byte the decoder yields, dropped or not, as readRun relies on it to decide whether the decoder
// can be used again. The caller must not ask for a position before it.
int DMGPartition::decode_live(unsigned long long start_in_run, uint8_t* out, int want) {
    uint8_t scratch[16384];
    while (live_position_ < start_in_run) {
        int n =
            live_decoder_->decompress(scratch, static_cast<int>(std::min<unsigned long long>(
                                                   start_in_run - live_position_, sizeof scratch)));
        if (n < 0)
            throw io_error("Error decompressing stream");
        if (n == 0)
            return 0;
        live_position_ += static_cast<unsigned long long>(n);
    }
    int done = 0;
    while (done < want) {
        int n = live_decoder_->decompress(out + done, want - done);
        if (n < 0)
            throw io_error("Error decompressing stream");
        // The stream has ended before the run's full size. The bytes so far are returned; read
        // then asks for the rest, gets 0 and raises.
        if (n == 0)
            break;
        done += n;
        live_position_ += static_cast<unsigned long long>(n);
    }
    return done;
}

// Names the whole run as the block worth reading at once, since a compressed run can only be
// decoded from its start. For a position in a gap the bounds are those of the run before it, so a
// caller has to check that they contain the position.
unsigned long long DMGPartition::adviseOptimalBlock(unsigned long long offset,
                                                    unsigned long long& start,
                                                    unsigned long long& end) {
    unsigned long long start_in_run;
    const BLKXRun& run = run_at(offset, start_in_run);
    if (run.type == DMG_RUN_ZERO || run.type == DMG_RUN_IGNORE)
        return Reader::adviseOptimalBlock(offset, start, end);
    start = run.first_sector * 512;
    end = (run.first_sector + run.sector_count) * 512;
    if (end > length())
        end = length();
    return length();
}

// ---- CachedReader ----

CachedReader::CachedReader(std::shared_ptr<Reader> inner, std::string name, size_t capacity)
    : inner_(std::move(inner)), name_(std::move(name)), capacity_(capacity) {}

// Extends the block's decoded prefix far enough to cover position and tells whether it now does.
bool CachedReader::grow(block& entry, unsigned long long position) {
    // Decoded prefixes at least double, so a run read front to back is decoded in a few
    // steps and one read near a run's start does not decode the whole run.
    const unsigned long long full = entry.end - entry.start;
    const unsigned long long have = entry.have;
    // The prefix reaches at least min_fill past the position but never past the block: with 100000
    // bytes held and the position at 100000, the target is the larger of 200000 and 100000 +
    // min_fill.
    unsigned long long target =
        std::max<unsigned long long>(have * 2, position - entry.start + min_fill);
    target = std::min(target, full);
    if (target <= have)
        return false;
    // Continues exactly where the prefix ends, so the decoder below can go on without starting
    // again. The cast holds because find_or_fill takes no block above INT_MAX.
    int got = read_fully(*inner_, entry.data.get() + have, static_cast<int>(target - have),
                         entry.start + have);
    if (got > 0)
        entry.have += static_cast<size_t>(got);
    else
        entry.end = entry.start + entry.have;  // nothing more to be had here
    return entry.start + entry.have > position;
}

// Returns a block whose prefix covers position, or null when the caller must read directly;
// direct_end is then where such a read should stop, if it lies above position. The pointer is good
// only until the next call, which may evict the block.
const CachedReader::block* CachedReader::find_or_fill(unsigned long long position,
                                                      unsigned long long& direct_end) {
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
        if (position < it->start || position - it->start >= it->end - it->start)
            continue;
        // Moves the block to the front, which keeps the list in order of use for evict; splice
        // copies no data.
        recent_.splice(recent_.begin(), recent_, it);
        block& entry = recent_.front();
        if (position - entry.start < entry.have || grow(entry, position))
            return &entry;
        direct_end = entry.end;
        return nullptr;
    }
    unsigned long long start = 0, end = 0;
    inner_->adviseOptimalBlock(position, start, end);
    // A direct read that stops at the end of this block gives the next block its own chance to be
    // cached.
    direct_end = end > position ? end : 0;
    if (start > position || end <= position)
        return nullptr;
    const unsigned long long size = end - start;
    // Small blocks are not worth an entry, and one above the capacity could never be held within
    // it.
    if (size <= min_cached_block || size > capacity_ || size > INT_MAX)
        return nullptr;
    // The whole block is allocated (and counted) at once; its pages are only touched as
    // the prefix grows.
    recent_.push_front(block{start, end, end, std::unique_ptr<uint8_t[]>(new uint8_t[size]), 0});
    held_ += static_cast<size_t>(size);
    ++blocks_filled_;
    evict();
    // Nothing could be read for this position, so the empty block is removed and its size taken
    // off the count again.
    if (!grow(recent_.front(), position)) {
        held_ -= static_cast<size_t>(size);
        recent_.pop_front();
        return nullptr;
    }
    return &recent_.front();
}

// Drops blocks from the back, the least recently used. The front one stays, as find_or_fill is
// about to fill it; it fits by itself, having been checked against the capacity.
void CachedReader::evict() {
    while (held_ > capacity_ && recent_.size() > 1) {
        // Counts by end_allocated, because grow may have lowered end while the full buffer was
        // still held.
        held_ -= static_cast<size_t>(recent_.back().end_allocated - recent_.back().start);
        recent_.pop_back();
    }
}

// Copies from cached blocks where it can and reads the inner reader directly elsewhere, in as many
// steps as needed.
int CachedReader::read(void* buf, int count, unsigned long long offset) {
    if (count <= 0)
        return 0;
    // A capacity of zero turns the cache off.
    if (capacity_ == 0)
        return inner_->read(buf, count, offset);
    const unsigned long long total = length();
    int done = 0;
    while (done < count) {
        const unsigned long long position = offset + static_cast<unsigned long long>(done);
        if (position < offset || position >= total)
            break;
        unsigned long long direct_end = 0;
        const block* hit = find_or_fill(position, direct_end);
        if (hit) {
            const size_t at = static_cast<size_t>(position - hit->start);
            // Only the decoded prefix may be copied; the next turn asks find_or_fill to extend it.
            const size_t take = std::min<size_t>(static_cast<size_t>(count - done), hit->have - at);
            std::memcpy(static_cast<uint8_t*>(buf) + done, hit->data.get() + at, take);
            done += static_cast<int>(take);
            continue;
        }
        int want = count - done;
        if (direct_end > position && direct_end - position < static_cast<unsigned long long>(want))
            want = static_cast<int>(direct_end - position);
        int got = inner_->read(static_cast<uint8_t*>(buf) + done, want, position);
        // Bytes already copied are returned first; the error shows again when the caller reads on
        // from there.
        if (got < 0)
            return done > 0 ? done : got;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// ---- DMGDisk ----

bool DMGDisk::isDMG(Reader& reader) {
    // Looks only at the signature 512 bytes before the end; the constructor does the full check.
    const unsigned long long total = reader.length();
    if (total < koly_size)
        return false;
    uint8_t signature[4];
    return read_fully(reader, signature, 4, total - koly_size) == 4 &&
           std::memcmp(signature, "koly", 4) == 0;
}

// Raises io_error if the trailer, the plist or an entry's name is unusable, so a constructed disk
// has its partition list ready.
DMGDisk::DMGDisk(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {
    const unsigned long long total = reader_->length();
    if (total < koly_size)
        throw io_error("File to small to be a DMG");
    uint8_t trailer[koly_size];
    if (read_fully(*reader_, trailer, koly_size, total - koly_size) != static_cast<int>(koly_size))
        throw io_error("Cannot read the KOLY block");
    dmg_koly koly;
    if (!parse_koly(trailer, koly))
        throw io_error("Invalid KOLY block signature");
    // The offset is compared before it is subtracted, so total - xml_offset cannot wrap.
    if (koly.xml_length == 0 || koly.xml_length > max_plist_length || koly.xml_offset > total ||
        koly.xml_length > total - koly.xml_offset)
        throw io_error("Invalid XML data offset or length in the KOLY block");
    std::vector<uint8_t> xml(static_cast<size_t>(koly.xml_length));
    if (read_fully(*reader_, xml.data(), static_cast<int>(xml.size()), koly.xml_offset) !=
        static_cast<int>(xml.size()))
        throw io_error("Cannot read the XML data");

    dmg_plist plist = parse_dmg_plist(xml);
    // The tables become shared, as partition readers may outlive this loop and even the disk
    // object.
    for (auto& [id, table] : plist.tables_by_id)
        tables_.emplace(id, std::make_shared<const BLKXTable>(std::move(table)));

    for (auto& entry : plist.selected) {
        if (entry.name_text.empty())
            throw io_error("Invalid XML data, partition Name key not found");
        Partition partition;
        std::shared_ptr<const BLKXTable> table;
        if (entry.table) {
            table = std::make_shared<const BLKXTable>(std::move(*entry.table));
            partition.offset = table->first_sector * 512;
            partition.size = table->sector_count * 512;
        }
        // If the very first name lacks the "(type : number)" part, the names are not used at all
        // and the embedded map is read below. A later name like that is still added, with what
        // split_blkx_name found.
        if (split_blkx_name(entry.name_text, partition.name, partition.type) < 2 &&
            partitions_.empty())
            break;
        // The two lists grow together, so one index serves both.
        partitions_.push_back(std::move(partition));
        partition_tables_.push_back(std::move(table));
    }
    if (partitions_.empty())
        read_embedded_map();
}

std::shared_ptr<const BLKXTable> DMGDisk::table_with_id(long long id) {
    auto it = tables_.find(id);
    return it == tables_.end() ? nullptr : it->second;
}

// Takes the partitions from the disk's own map. The table with ID -1 gives the start of the disk,
// which tells the kind of map; the map's entries are then read through table 0 for an Apple map or
// table 1 for GPT. A table that is absent or an unknown map raises function_not_implemented_error.
void DMGDisk::read_embedded_map() {
    std::shared_ptr<const BLKXTable> first = table_with_id(-1);
    if (!first)
        throw function_not_implemented_error("Unknown partition table type");
    auto head = std::make_shared<DMGPartition>(reader_, first);
    std::vector<Partition> found;
    if (AppleDisk::isAppleDisk(*head)) {
        std::shared_ptr<const BLKXTable> map = table_with_id(0);
        if (!map)
            throw function_not_implemented_error("Unknown partition table type");
        found = AppleDisk(head, std::make_shared<DMGPartition>(reader_, map)).partitions();
    } else if (GPTDisk::isGPTDisk(*head)) {
        std::shared_ptr<const BLKXTable> entries = table_with_id(1);
        if (!entries)
            throw function_not_implemented_error("Unknown partition table type");
        found = GPTDisk(head, std::make_shared<DMGPartition>(reader_, entries)).partitions();
    } else {
        throw function_not_implemented_error("Unknown partition table type");
    }
    partitions_ = std::move(found);
    // The map names no tables, so null entries make readerForPartition look them up by offset.
    partition_tables_.assign(partitions_.size(), nullptr);
}

// Each call builds a new reader with its own decoder and cache; only the image file and the table
// are shared with other readers.
std::shared_ptr<Reader> DMGDisk::readerForPartition(int index) {
    if (index < 0 || static_cast<size_t>(index) >= partitions_.size())
        throw std::out_of_range("partition index out of range");
    std::shared_ptr<const BLKXTable> table = partition_tables_[static_cast<size_t>(index)];
    if (!table) {
        // The first table, in ID order from -1, that starts where the partition does. The
        // search ends with the tables the image holds.
        const uint64_t offset = partitions_[static_cast<size_t>(index)].offset;
        // A partition at byte 20480 matches the table whose first_sector is 40. IDs below -1 are
        // not considered.
        for (auto it = tables_.lower_bound(-1); it != tables_.end() && !table; ++it)
            if (it->second->first_sector * 512 == offset)
                table = it->second;
    }
    if (!table)
        throw io_error("No BLKX table for partition " + std::to_string(index));
    return std::make_shared<CachedReader>(
        std::make_shared<DMGPartition>(reader_, table, keep_decoder_),
        "part-" + std::to_string(index), cache_capacity_);
}
