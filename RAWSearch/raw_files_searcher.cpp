/*
 * Carves files out of a device by signature: analyze_block tests a block's sectors and collects
 * candidates, and a candidate with a known size becomes a tree node at once. The others queue in
 * pending_ until the ring is full, are then sized from memory, and at the end of the scan are
 * sized from the device by flush_searched_info. Nodes go to one manager per file-type group, which
 * adds the group's folder before its first file. The device, block size and tree builder must be
 * set before init_searcher, blocks follow in ascending order, and the flush comes last.
 */
#include "RAWSearch/raw_files_searcher.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

#include "cached_storage_device.h"
#include "j8_assert.h"
#include "storage_device.h"

// Changed without a lock: files are named on the thread that files the hits, not on the pool's
// threads.
uint32_t g_s_CountPerFileTypeVector[raw_extension_slots];

namespace {

// Decodes each character and refuses stray or missing continuation bytes, overlong forms,
// surrogates and values above 0x10FFFF. An empty text is valid, so BuildFileName tests for
// emptiness itself.
bool is_valid_utf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<uint8_t>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its extra bytes must all be there: with 2 bytes left, extra = 1 passes
        // and extra = 2 fails. The loop below relies on this to stay inside the text.
        if (n - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<uint8_t>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (d & 0x3F);
        }
        // Indexed by extra, the smallest value that needs that many continuation bytes. C0 AF
        // decodes to 0x2F, below 0x80, and is refused as overlong.
        static const uint32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// A name prefix read from a file (a camera model) becomes one path component: separators
// and control characters are replaced, trailing spaces dropped.
std::string clean_prefix(const std::string& prefix) {
    std::string out;
    for (char ch : prefix) {
        const auto c = static_cast<uint8_t>(ch);
        out += (c < 0x20 || c == 0x7F || ch == '/' || ch == '\\') ? '_' : ch;
    }
    // A name prefix from the file (a song title may run to a kilobyte) leaves room for the
    // counter and the extension within a file name's 255 bytes; the cut falls between
    // UTF-8 characters.
    constexpr size_t max_prefix = 200;
    if (out.size() > max_prefix) {
        // out[cut] is the first byte dropped. If a three-byte character fills bytes 199 to 201,
        // out[200] is a continuation byte, so cut steps back to 199 and the whole character goes.
        size_t cut = max_prefix;
        while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // An empty result makes BuildFileName fall back to the rawfile_ form.
    if (out == "." || out == "..")
        out.clear();
    return out;
}

}  // namespace

const char* raw_group_folder_name(unsigned int file_type_id) {
    static const char* const names[] = {"Email and Chat", "Pictures", "Music", "Movie",
                                        "Archive",        "Document", "Others"};
    // Ids start at 2, so id 4 reads names[2], "Music".
    if (file_type_id >= 2 && file_type_id <= 8)
        return names[file_type_id - 2];
    if (file_type_id == 9)
        return "";
    return "Default Type";
}

// ---------------------------------------------------------------------------------------

raw_file_properties::~raw_file_properties() {
    ::j8_release(runs_);
}

// Replaces any earlier run list. sector_size must not be zero, as it divides below; Initilaize
// puts 512 in its place.
bool raw_file_properties::InitRawFileProperties(file_info_object& record, uint32_t sector_size) {
    size_ = record.size;
    date_ = record.date;
    ::j8_release(runs_);
    runs_ = CreateDataRunList();
    // A folder (start -1) or a record of size 0 keeps an empty run list.
    if (record.start >= 0 && record.size > 0) {
        // One run in sectors of the scanned device (clusters of one sector from sector 0).
        DataRun run;
        run.start = record.start;
        // Rounded up to whole sectors: 1025 bytes in 512-byte sectors give 1536 / 512 = 3.
        run.count = static_cast<long long>((record.size + sector_size - 1) / sector_size);
        runs_->add_data_run(&run);
    }
    return true;
}

void raw_file_properties::SetRawFileName(const char* name) {
    J8_ASSERT(NULL != name);
    name_ = name;
}

// The copy needs a run list of its own, because each object's destructor releases the one it
// holds. After detach_data_run_list there is none to copy.
i_file_properties_wapper* raw_file_properties::clone() {
    auto* copy = new raw_file_properties();
    copy->name_ = name_;
    copy->size_ = size_;
    copy->attribute_ = attribute_;
    copy->state_ = state_;
    copy->date_ = date_;
    copy->runs_ = runs_ ? runs_->clone() : nullptr;
    return copy;
}

i_data_run_container* raw_file_properties::detach_data_run_list() {
    i_data_run_container* runs = runs_;
    // Without this the destructor would release a list that now belongs to the caller.
    runs_ = nullptr;
    return runs;
}

// ---------------------------------------------------------------------------------------

raw_file_node::~raw_file_node() {
    raw_file_properties::destory(properties_);
}

std::string raw_file_node::get_date_text() const {
    return properties_ ? properties_->get_raw_creation_time() : std::string();
}

std::string raw_file_node::BuildFileName(uint16_t extension_index, const std::string& prefix) {
    // An index outside the table uses slot 0 for both the extension and the counter.
    const unsigned index = extension_index < raw_extension_slots ? extension_index : 0;
    const char* extension = g_s_strFileExtName[index];
    const std::string cleaned = clean_prefix(prefix);
    char number[16];
    // Five digits is a minimum width, not a limit: 7 gives 00007 and 100000 gives six digits. The
    // buffer holds the longest 32-bit number.
    std::snprintf(number, sizeof number, "%05u", g_s_CountPerFileTypeVector[index]);
    ++g_s_CountPerFileTypeVector[index];
    // Both name forms draw on the same counter, so two files of one extension never share a number
    // within a scan.
    if (!cleaned.empty() && is_valid_utf8(cleaned))
        return cleaned + number + "." + extension;
    return std::string("rawfile_") + number + "." + extension;
}

// Builds the properties first, then copies the name into them and moves the run list out to the
// node. Calling it again replaces the earlier properties.
bool raw_file_node::Initilaize(file_info_object& record, uint32_t attribute, int64_t parent_id,
                               int64_t node_id, uint32_t sector_size) {
    raw_file_properties::destory(properties_);
    properties_ = raw_file_properties::Create();
    properties_->InitRawFileProperties(record, sector_size ? sector_size : 512);
    properties_->set_attribute(static_cast<unsigned short>(attribute));
    if (attribute & 0x10)
        name_ = record.name;
    else
        name_ = BuildFileName(static_cast<uint16_t>(record.extension_index), record.name);
    properties_->SetRawFileName(name_.c_str());
    // Sector 2048 of 512 bytes gives byte offset 1048576.
    offset_ = (attribute & 0x10) || record.start < 0
                  ? -1
                  : record.start * static_cast<long long>(sector_size ? sector_size : 512);
    // From here on the properties' own get_data_run_list returns null.
    set_data_run_list(properties_->detach_data_run_list());
    set_current_node_id(node_id);
    set_parent_node_id(parent_id);
    return true;
}

long long raw_file_device_offset(i_file_object* node) {
    auto* raw = dynamic_cast<raw_file_node*>(node);
    return raw ? raw->get_device_offset() : -1;
}

// ---------------------------------------------------------------------------------------

bool raw_file_manager::AddRawFileInfo(file_info_object* record) {
    if (!record || !builder_)
        return false;
    const uint32_t sector_size = searcher_->sector_size();
    // The folder's node id is the group's type id, which its files then carry as parent id, so the
    // folder has to be in the tree before them.
    if (!folder_made_) {
        file_info_object folder;
        folder.start = -1;
        folder.name = raw_group_folder_name(file_type_id_);
        auto* node = new raw_file_node();
        node->Initilaize(folder, 0x10, parent_id_, file_type_id_, sector_size);
        // A refused folder leaves folder_made_ at 0: this file is not filed, and the group's next
        // file tries the folder again.
        if (!builder_->add_file_node(node, SEARCHER_RAW)) {
            node->j8_release();
            return false;
        }
        folder_made_ = 1;
    }
    auto* node = new raw_file_node();
    node->Initilaize(*record, 0x20, file_type_id_, searcher_->take_node_id(), sector_size);
    // A refused file has already used up a node id and a name number, so both sequences can have
    // gaps.
    if (!builder_->add_file_node(node, SEARCHER_RAW)) {
        node->j8_release();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------

raw_files_searcher::raw_files_searcher() = default;

raw_files_searcher::~raw_files_searcher() = default;

void raw_files_searcher::add_dir_tree_builder(i_dir_tree_builder* builder) {
    builder_ = builder;
    // Managers keep the builder pointer they were made with, so they are dropped and made anew for
    // the new builder.
    managers_.clear();
}

int raw_files_searcher::get_searched_pt(searched_pt_info** out, int max) {
    if (!out || max < 1)
        return 1;
    // Without a device the record still describes 512-byte sectors, with a total of 0.
    int size = device_ ? device_->get_sector_size() : 512;
    auto* info = new searched_pt_info(size > 0 ? static_cast<unsigned>(size) : 512);
    info->first_data_sector = 0;
    info->start_sector = 0;
    info->sectors_per_cluster = 1;
    info->total_sectors = device_ ? device_->get_total_sectors() : 0;
    info->rank = 1.0;
    out[0] = info;
    return 1;
}

void raw_files_searcher::add_storage_device(i_storage_device_object* device) {
    J8_ASSERT(NULL != device);
    device_ = device;
}

void raw_files_searcher::set_block_size(int sectors) {
    J8_ASSERT(0 < sectors);
    sectors_per_block_ = static_cast<uint32_t>(sectors);
}

// Starts a scan from a clean state, so the same object can scan again after a flush. The device
// and block size must be set already, as the ring is laid out from them.
void raw_files_searcher::init_searcher() {
    J8_ASSERT(NULL != device_);
    J8_ASSERT(0 < sectors_per_block_);
    file_analyzer_manager::get_instance().BuildRawFileAnalyserListByRawFileType(nullptr);
    const int size = device_->get_sector_size();
    sector_size_ = size > 0 ? static_cast<uint32_t>(size) : 512;
    // If this fails, analyze_block returns early and tests nothing.
    ring_ready_ = ring_.init(device_, sector_size_, sectors_per_block_, ring_blocks);
    if (!pool_)
        pool_ = std::make_unique<sector_test_pool>(sector_test_pool::threads_from_environment());
    // Records left from an earlier scan point to analyzers of the list emptied above and must not
    // be used.
    pending_.clear();
    managers_.clear();
    next_node_id_ = 100;
    std::memset(g_s_CountPerFileTypeVector, 0, sizeof g_s_CountPerFileTypeVector);
    types_.intialize();
    if (builder_)
        builder_->add_searcher_info(SEARCHER_RAW, 1);
}

// Makes a group's manager on first request; extensions of the same group share it, and with it one
// folder.
raw_file_manager* raw_files_searcher::GetFileManager(uint32_t extension_index) {
    if (extension_index >= raw_extension_slots)
        return nullptr;
    const unsigned int group = types_.GetFileTypeID(g_s_strFileExtName[extension_index]);
    auto& manager = managers_[group];
    if (!manager)
        manager = std::make_unique<raw_file_manager>(group, builder_, this);
    return manager.get();
}

// A record with an extension index outside the table is dropped silently.
void raw_files_searcher::file_record(file_info_object& record) {
    if (raw_file_manager* manager = GetFileManager(record.extension_index))
        manager->AddRawFileInfo(&record);
}

void raw_files_searcher::test_sectors(const char* source, long long begin, long long end,
                                      std::vector<file_info_object>& hits) {
    const file_analyzer_manager& analyzers = file_analyzer_manager::get_instance();
    char* slot = ring_.incoming();
    // Copied in pieces that stay in the cache while they are tested.
    constexpr long long piece = 128;
    file_info_object probe;
    uint8_t padded[i_rawfile_analyzer::min_sector_bytes];
    for (long long at = begin; at < end; at += piece) {
        const long long stop = std::min(end, at + piece);
        if (source)
            std::memcpy(slot + static_cast<size_t>(at) * sector_size_,
                        source + static_cast<size_t>(at) * sector_size_,
                        static_cast<size_t>(stop - at) * sector_size_);
        for (long long i = at; i < stop; ++i) {
            auto* sector = reinterpret_cast<unsigned char*>(slot) + static_cast<size_t>(i) * sector_size_;
            // Analyzers may read min_sector_bytes, so a shorter sector is tested from a
            // zero-filled copy instead of running into its neighbour.
            if (sector_size_ < sizeof padded) {
                std::memset(padded, 0, sizeof padded);
                std::memcpy(padded, sector, sector_size_);
                sector = padded;
            }
            uint32_t head;
            std::memcpy(&head, sector, sizeof head);
            // A sector starting with four zero bytes is not offered to the analyzers, which passes
            // quickly over blank areas.
            if (head == 0)
                continue;
            const auto& candidates = analyzers.analyzers_for(sector[0]);
            for (i_rawfile_analyzer* analyzer : candidates) {
                // Clears whatever an analyzer that refused the sector left in the record.
                probe.reset();
                bool hit = false;
                try {
                    hit = analyzer->analyze_block(sector, probe);
                } catch (...) {
                    // An analyzer that throws counts as no match, and the next one is asked.
                    hit = false;
                }
                if (hit) {
                    probe.start = i;  // the block's sector; made a device sector when filed
                    probe.analyzer = analyzer;
                    probe.analyzer_type = analyzer->get_analyzer_type();
                    hits.push_back(std::move(probe));
                    break;
                }
            }
        }
    }
}

signed char raw_files_searcher::analyze_block(long long first, long long count) {
    file_analyzer_manager& analyzers = file_analyzer_manager::get_instance();
    if (analyzers.GetAnalyserList().empty() || !ring_ready_ || !pool_ || count <= 0)
        return 1;
    // The ring was set up for blocks of sectors_per_block_ sectors, so no more than that may go
    // into its slot.
    count = std::min<long long>(count, sectors_per_block_);
    // The block in place in the device that holds it (the read-ahead device, or the block
    // loop's shared block), copied into the ring by the threads that test it; else one read
    // straight into the ring.
    const char* source = nullptr;
    if (auto* view = dynamic_cast<i_block_view*>(device_))
        source = view->current_block_view(first, count);
    if (!source && !device_->read_sector(ring_.incoming(), first, count)) {
        // The ring must keep matching the device's sector numbers: it starts again after
        // this block, and files that run through it are read from the device.
        ring_.clear();
        return 1;
    }

    // Pieces of sectors_per_piece sectors, tested by the pool's threads in any order; the
    // hits of each piece are kept apart and filed piece by piece.
    const auto pieces = static_cast<unsigned>((count + sectors_per_piece - 1) / sectors_per_piece);
    // The list grows before the threads start, since resizing would move entries they write to. It
    // never shrinks during a scan, so later blocks reuse the memory.
    if (hits_.size() < pieces)
        hits_.resize(pieces);
    for (unsigned piece = 0; piece < pieces; ++piece) hits_[piece].clear();
    pool_->run(pieces, [&](unsigned piece) {
        // With 1000 sectors there are two pieces, 0 to 511 and 512 to 999; std::min shortens the
        // last. Pieces overlap neither in the slot nor in hits_, so no lock is needed.
        const long long begin = piece * sectors_per_piece;
        test_sectors(source, begin, std::min(count, begin + sectors_per_piece), hits_[piece]);
    });

    // Filed in sector order, whatever thread found them.
    for (unsigned piece = 0; piece < pieces; ++piece) {
        for (file_info_object& hit : hits_[piece]) {
            // From a sector within the block to a sector of the device.
            hit.start += first;
            if (hit.size != 0)
                file_record(hit);
            else
                pending_.push_back(std::make_unique<file_info_object>(std::move(hit)));
        }
    }
    ring_.commit(static_cast<uint64_t>(first), static_cast<uint32_t>(count));
    // Once a 21st block is held, candidates starting in the oldest one are sized while its bytes
    // are still there; dropping it first would lose their beginnings.
    if (ring_.held_blocks() > ring_blocks) {
        size_pending_from_ring();
        ring_.drop_oldest();
    }
    return 1;
}

// Sizes the candidates that start in the ring's oldest block, reading through the ring.
void raw_files_searcher::size_pending_from_ring() {
    const uint64_t oldest_end = ring_.get_device_start_sector() + sectors_per_block_;
    // Blocks arrive in ascending order, so pending_ is sorted by start and looking at the front is
    // enough.
    while (!pending_.empty() && static_cast<uint64_t>(pending_.front()->start) < oldest_end) {
        file_info_object& record = *pending_.front();
        bool sized = false;
        try {
            sized = record.analyzer->get_raw_file_size(record, &ring_);
        } catch (...) {
            pending_.pop_front();
            continue;
        }
        if (!sized) {
            // The file's bytes read the same from the device at the end of the scan: a
            // candidate that cannot be sized now never will be.
            pending_.pop_front();
            continue;
        }
        // Sized but still 0 means the length is not known yet. Candidates behind it wait too, and
        // whatever is left at the end goes to flush_searched_info.
        if (record.size == 0)
            return;  // waits at the head of the queue for the next block
        // record refers to the queue's front element, so it is filed before the pop destroys it.
        file_record(record);
        pending_.pop_front();
    }
}

// Gives the remaining candidates a last try, reading from the device instead of the ring, then
// ends the scan's threads and buffers.
void raw_files_searcher::flush_searched_info() {
    while (!pending_.empty()) {
        std::unique_ptr<file_info_object> record = std::move(pending_.front());
        pending_.pop_front();
        if (!record->analyzer)
            continue;
        bool sized = false;
        try {
            sized = record->analyzer->get_raw_file_size(*record, device_);
        } catch (...) {
            sized = false;
        }
        // No later try follows, so a size of 0 now drops the candidate.
        if (!sized || record->size == 0)
            continue;
        // Applies to this path alone; sizes from a header or through the ring are filed as they
        // are.
        if (record->size > end_of_scan_cap)
            record->size = end_of_scan_cap;
        file_record(*record);
    }
    // Destroying the pool joins its threads; init_searcher makes a new one.
    pool_.reset();
    hits_.clear();
    ring_.j8_close();
    ring_ready_ = false;
    // Comes after the last file_record, so the builder has received all nodes by then.
    if (builder_)
        builder_->flush_dir_tree_build(SEARCHER_RAW);
}

i_fs_complete_searcher* create_rawfile_searcher() {
    // Gives null instead of throwing when the object's memory cannot be allocated.
    return new (std::nothrow) raw_files_searcher();
}
