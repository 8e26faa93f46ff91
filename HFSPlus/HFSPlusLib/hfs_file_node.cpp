// HFS Plus found-file nodes, their data runs, and decmpfs-compressed file content.

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "HFSPlus/HFSPlusLib/hfs_decmpfs.h"
#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "Utility/byte_cursor.h"
#include "Utility/unicode_text.h"
#include "include/j8_log.h"

namespace {

constexpr char kDecmpfsName[] = "com.apple.decmpfs";
// The name in UTF-8 without its leading NUL units, which HFS Plus uses in names such as that of
// its private data folder.
std::string utf8_name(const HFSPlusCatalogKey& key) {
    // The length comes from the disk; capping it keeps the loop and the span inside the record's
    // array.
    const unsigned count = std::min<unsigned>(key.nodeName.length, kHFSMaxNameUnits);
    unsigned first = 0;
    while (first < count && key.nodeName.unicode[first] == 0) ++first;
    return j8::utf16_to_utf8(std::span<const uint16_t>(key.nodeName.unicode + first, count - first));
}

// The name as ASCII into out (kHFSMaxNameUnits bytes), leading NUL units skipped as
// utf8_name skips them; SIZE_MAX when a unit is not in 1..0x7F.
size_t ascii_name(const HFSPlusCatalogKey& key, char* out) {
    const unsigned count = std::min<unsigned>(key.nodeName.length, kHFSMaxNameUnits);
    unsigned first = 0;
    while (first < count && key.nodeName.unicode[first] == 0) ++first;
    // Gathers the bits of all units so that one comparison after the loop settles the result. An
    // "e" followed by the combining accent 0x0301 gives 0x0365, which is not below 0x80. A NUL
    // would add no bits, so it is given 0x80 by hand.
    uint16_t seen = 0;
    for (unsigned i = first; i < count; ++i) {
        const uint16_t unit = key.nodeName.unicode[i];
        seen |= unit;
        if (unit == 0)
            seen |= 0x80;
        out[i - first] = static_cast<char>(unit);
    }
    // On SIZE_MAX, out holds truncated units and must not be used. An empty name is accepted with
    // length 0.
    return seen >= 0x80 ? SIZE_MAX : count - first;
}

// The runs of a fork whose record's eight extents map all its blocks, as
// collect_fork_extents takes them; false when overflow extents are needed.
bool runs_of_fork_record(const HFSPlusForkData& fork, node_run_list& out) {
    // Blocks still to be mapped. For 10 blocks in extents of 6, 0 and 4 it goes 10, 4, 4, 0 and
    // the result is true. A fork of no blocks is true at once, with no runs.
    uint64_t left = fork.totalBlocks;
    for (const auto& extent : fork.extents.extents) {
        if (left == 0)
            break;
        if (extent.blockCount == 0)
            continue;
        DataRun run;
        run.start = extent.startBlock;
        run.count = extent.blockCount;
        out.add_data_run(&run);
        // The last extent may be longer than what is left; the minimum stops the count at 0
        // instead of wrapping. The run itself keeps the extent's full length.
        left -= std::min<uint64_t>(extent.blockCount, left);
    }
    // On false, out already holds the runs found so far, so the caller must discard it.
    return left == 0;
}

}  // namespace

// ---- nodes ----

hfsfs_file_node::hfsfs_file_node(hfsfs_extents_container* container, const BTKey* key,
                                 const HFSPlusCatalogRecord* record, signed char deleted) {
    // Nodes made from a container get 0 for both the metadata sector and the partition index.
    create_hfsfs_file_node(container, 0, 0, key, record, deleted);
}

hfsfs_file_node::hfsfs_file_node(long long metadataSector, uint16_t partitionIndex,
                                 const BTKey* key, const HFSPlusCatalogRecord* record) {
    // With no container there is no volume to ask, so a hard link keeps the empty fork and dates
    // of its own record.
    create_hfsfs_file_node(nullptr, metadataSector, partitionIndex, key, record, 0);
}

// Fills the node from one catalog record: names and parent first, then, by record type, ids, size,
// dates and data runs. content_id_ and the node id must be set before the runs are built, since
// build_data_run_list_for_file looks up overflow extents by them. Without a key or record the node
// keeps just its container.
void hfsfs_file_node::create_hfsfs_file_node(hfsfs_extents_container* container,
                                             long long metadataSector, uint16_t partitionIndex,
                                             const BTKey* key, const HFSPlusCatalogRecord* record,
                                             signed char deleted) {
    container_ = container;
    if (!key || !record)
        return;
    if (deleted)
        flags_ |= kHFSNodeDeleted;
    // HFS+ stores names decomposed (TN1150, "Unicode Subtleties"); they are shown in the
    // composed form that keyboards and Linux programs produce, the stored form kept.
    char ascii[kHFSMaxNameUnits];
    // Tried first so that ASCII names skip both the UTF-8 conversion and the normalization.
    const size_t ascii_length = ascii_name(key->catalog, ascii);
    if (ascii_length != SIZE_MAX) {
        // Plain ASCII is its own composed form.
        name_.assign(std::string_view(ascii, ascii_length));
    } else {
        const std::string stored = utf8_name(key->catalog);
        const std::string composed = j8::nfc(stored);
        // The stored form is kept only when it differs from the composed one; an empty second name
        // means they are the same.
        set_names(composed, composed != stored ? std::string_view(stored) : std::string_view());
    }
    set_parent_node_id(key->catalog.parentID);
    if (record->recordType == kHFSPlusFileRecord) {
        // The id that owns the content. It equals the node's own id except for a resolved hard
        // link, where it is replaced below.
        content_id_ = record->file.fileID;
        // A hard link's own record has an empty data fork; the content, its size and its
        // dates are those of the iNode file it names (read from a copy of the record).
        // Only hard links get the copy (an empty std::optional of the record was zeroed,
        // 256 bytes for every file).
        std::unique_ptr<HFSPlusCatalogFile> linked;
        const HFSPlusCatalogFile* shown = &record->file;
        hfsfs_vol_wapper* volume = nullptr;
        // Both type and creator must match, as an ordinary file could carry either one. The cast
        // gives null for a container that is not a volume, and the link is then treated as a plain
        // file.
        if (record->file.userInfo.fileType == kHardLinkFileType &&
            record->file.userInfo.fileCreator == kHFSPlusCreator)
            volume = dynamic_cast<hfsfs_vol_wapper*>(container);
        if (volume) {
            HFSPlusCatalogFile target;
            // In a hard link's record this permissions field holds the number of the iNode file.
            // If the lookup fails, the link's own record is shown.
            if (volume->find_hard_link_target(record->file.permissions.special, target)) {
                // The copy keeps the link's own fileID while the content fields come from the
                // target. A link with id 50 to an iNode file with id 30 ends with node id 50 and
                // content_id_ 30.
                linked = std::make_unique<HFSPlusCatalogFile>(record->file);
                content_id_ = target.fileID;
                linked->permissions.ownerFlags = target.permissions.ownerFlags;
                linked->dataFork = target.dataFork;
                linked->resourceFork = target.resourceFork;
                linked->createDate = target.createDate;
                linked->contentModDate = target.contentModDate;
                linked->accessDate = target.accessDate;
                shown = linked.get();
            }
        }
        const HFSPlusCatalogFile& file = *shown;
        set_current_node_id(file.fileID);
        // Kept apart from size_, which update_node_info may replace; the compressed reader needs
        // the fork's real length to trim its last run.
        resource_size_ = file.resourceFork.logicalSize;
        const HFSPlusForkData* fork = nullptr;
        uint8_t fork_type = kHFSDataForkType;
        // For a compressed file the runs describe the resource fork, and size_ is that fork's
        // compressed length until update_node_info puts the uncompressed size there. When the
        // resource fork is empty the data can only be inline in the attribute, so there is no fork
        // and the run list is null.
        if (file.permissions.ownerFlags & UF_COMPRESSED) {
            flags_ |= kHFSNodeCompressed;
            if (file.resourceFork.logicalSize != 0) {
                size_ = file.resourceFork.logicalSize;
                fork = &file.resourceFork;
                fork_type = kHFSResourceForkType;
            }
        } else {
            size_ = file.dataFork.logicalSize;
            fork = &file.dataFork;
        }
        // The usual case needs no overflow extents and is served from this local list, without
        // allocating one. The other path asks for a strict build, so an incomplete fork gives a
        // null list rather than a partial one.
        node_run_list in_record;
        if (!fork)
            set_data_run_list(nullptr);
        else if (runs_of_fork_record(*fork, in_record))
            set_data_run_list(&in_record);  // copied; nothing to release
        else
            set_data_run_list(build_data_run_list_for_file(container, *fork, fork_type, 1));
        create_date_ = file.createDate;
        content_mod_date_ = file.contentModDate;
        access_date_ = file.accessDate;
    } else if (record->recordType == kHFSPlusFolderRecord) {
        flags_ |= kHFSNodeDirectory;
        // This early return leaves the id, dates, sector and partition index unset; the directory
        // flag, names and parent are already in place.
        if (record->folder.folderID == kHFSRootParentID)
            return;
        set_current_node_id(record->folder.folderID);
        size_ = 0;
        create_date_ = record->folder.createDate;
        content_mod_date_ = record->folder.contentModDate;
        access_date_ = record->folder.accessDate;
    } else {
        return;
    }
    set_metadata_sector_number(metadataSector);
    set_partition_index(partitionIndex);
}

// Builds a run list from the fork's own extents plus the overflow extents found through the
// container. The caller owns the result. With strict set, a fork whose blocks are not all mapped
// gives null; without it, the runs that were found are returned.
i_data_run_container* hfsfs_file_node::build_data_run_list_for_file(
    hfsfs_extents_container* container, const HFSPlusForkData& fork, uint8_t fork_type,
    signed char strict) {
    i_data_run_container* list = CreateDataRunList();
    if (!list)
        return nullptr;
    std::vector<HFSPlusExtentDescriptor> extents;
    // The node id is signed, and a value that is not positive becomes 0 instead of a huge unsigned
    // id.
    const uint32_t id =
        get_current_node_id() > 0 ? static_cast<uint32_t>(get_current_node_id()) : 0;
    // Overflow records of a hard link's content are keyed by its iNode file's id.
    const bool complete = collect_fork_extents(container, content_id_ ? content_id_ : id, fork_type,
                                               fork, extents, true);
    // Runs are added before completeness is judged, because a build that is not strict returns
    // them even when some are missing.
    for (const auto& extent : extents) {
        DataRun run;
        run.start = extent.startBlock;
        run.count = extent.blockCount;
        list->add_data_run(&run);
    }
    if (!strict)
        j8::log("hfsfs_file_node::build_data_run_list_for_file, total block = %d\n",
                fork.totalBlocks);
    if (!complete && strict) {
        list->j8_release();
        return nullptr;
    }
    return list;
}

// Packs two names into the single name_ as: shown, NUL, stored, then the length of shown in two
// bytes, low byte first. A shown name of 2 bytes with a stored one of 3 takes 2 + 1 + 3 + 2 = 8
// bytes and ends in 02 00. kHFSNodeStoredName tells this layout from a plain name, so the flag and
// name_ must change together.
void hfsfs_file_node::set_names(std::string_view shown, std::string_view stored) {
    flags_ &= static_cast<uint8_t>(~kHFSNodeStoredName);
    // A length above 0xFFFF does not fit the two-byte trailer, so the stored form is then given up
    // and the shown one kept.
    if (stored.empty() || shown.size() > 0xFFFF) {
        name_.assign(shown);
        return;
    }
    std::string text;
    text.reserve(shown.size() + stored.size() + 3);
    text.append(shown);
    text.push_back('\0');
    text.append(stored);
    text.push_back(static_cast<char>(shown.size() & 0xFF));
    text.push_back(static_cast<char>(shown.size() >> 8));
    name_.assign(text);
    flags_ |= kHFSNodeStoredName;
}

// Returns a view that owns nothing, so it should not be held across a change of the name.
std::string_view hfsfs_file_node::shown_name() const {
    const std::string_view text = name_.view();
    if (!(flags_ & kHFSNodeStoredName) || text.size() < 3)
        return text;
    // The length is read back low byte first: 0x2C 0x01 gives 44 + 256 = 300. Capping it at the
    // text's size less the 3 bytes of overhead keeps the view in range.
    const size_t shown = static_cast<uint8_t>(text[text.size() - 2]) |
                         static_cast<size_t>(static_cast<uint8_t>(text[text.size() - 1])) << 8;
    return text.substr(0, std::min(shown, text.size() - 3));
}

std::string hfsfs_file_node::stored_name() const {
    const std::string_view text = name_.view();
    const std::string_view shown = shown_name();
    if (!(flags_ & kHFSNodeStoredName) || text.size() < shown.size() + 3)
        return std::string();
    // Starts past the NUL and stops before the two length bytes: in an 8-byte text with 2 bytes
    // shown, 8 - 2 - 3 = 3 bytes from index 3.
    return std::string(text.substr(shown.size() + 1, text.size() - shown.size() - 3));
}

void hfsfs_file_node::get_file_name_before_dot() {
    // Copied out first, since set_names rewrites the text it lives in. The shown name alone is
    // shortened; the stored one stays whole.
    const std::string stored = stored_name();
    set_names(j8_file_node_wapper::get_file_name_before_dot(std::string(shown_name())), stored);
}

// Replaces the size of a compressed file with the uncompressed size from its attribute. It does
// nothing for other files or without a volume, and when the attribute is absent or too short the
// earlier size_ stays.
void hfsfs_file_node::update_node_info() {
    auto* volume = dynamic_cast<hfsfs_vol_wapper*>(container_);
    if (!volume || !is_compressed())
        return;
    std::vector<uint8_t> attribute;
    HFSPlusDecmpfs header;
    // Looked up by content_id_, so that a hard link finds the attribute of its iNode file.
    if (volume->get_attr(content_id_, kDecmpfsName, &attribute) == 0 ||
        !flip_hfsfs_decmpfs(attribute, header)) {
        j8::log("Warn:Can't find file 0x%llx Attribute\n",
                static_cast<unsigned long long>(get_current_node_id()));
        return;
    }
    size_ = header.uncompressed_size;
}

// Returns null if the allocation fails. A container that is not a volume still gives a reader,
// whose reads return 0 bytes.
IFileReader* hfsfs_file_node::create_compressed_file_reader(void*) {
    return new (std::nothrow)
        hfsfs_compressed_file_reader(dynamic_cast<hfsfs_vol_wapper*>(container_), this);
}

// The node is filled from this body and not through a base constructor, because a virtual call
// made while a base constructor runs does not reach this class's build_data_run_list_for_file.
extended_hfsfs_file_node::extended_hfsfs_file_node(hfsfs_extents_container* container,
                                                   const BTKey* key,
                                                   const HFSPlusCatalogRecord* record,
                                                   signed char deleted) {
    container_ = container;
    create_hfsfs_file_node(container, 0, 0, key, record, deleted);
}

extended_hfsfs_file_node::extended_hfsfs_file_node(hfsfs_extents_container* container,
                                                   long long metadataSector,
                                                   uint16_t partitionIndex, const BTKey* key,
                                                   const HFSPlusCatalogRecord* record) {
    container_ = container;
    create_hfsfs_file_node(container, metadataSector, partitionIndex, key, record, 0);
}

// Remembers the fork when the list comes back null, so that get_data_run_list can build it later
// under looser terms.
i_data_run_container* extended_hfsfs_file_node::build_data_run_list_for_file(
    hfsfs_extents_container* container, const HFSPlusForkData& fork, uint8_t fork_type,
    signed char strict) {
    j8::log("extended_hfsfs_file_node::build_data_run_list_for_file entry\n");
    i_data_run_container* list =
        hfsfs_file_node::build_data_run_list_for_file(container, fork, fork_type, strict);
    if (!list) {
        j8::log("extended_hfsfs_file_node null result\n");
        // A copy, because the fork passed in may belong to a record that is gone by the time it is
        // needed.
        fork_ = fork;
        fork_type_ = fork_type;
        has_fork_ = true;
    }
    return list;
}

// Falls back to a build that is not strict when no list is stored, so an incomplete fork still
// yields the runs that could be found. The result is stored, and later calls then return it at
// once.
i_data_run_container* extended_hfsfs_file_node::get_data_run_list() {
    if (i_data_run_container* list = hfsfs_file_node::get_data_run_list())
        return list;
    if (!has_fork_)
        return nullptr;
    j8::log("extended_hfsfs_file_node::get_data_run_list entry, vol = %lld\n",
            static_cast<long long>(reinterpret_cast<intptr_t>(container_)));
    // Calls the base version by name: this class's own would record the fork again on a null
    // result.
    i_data_run_container* list =
        hfsfs_file_node::build_data_run_list_for_file(container_, fork_, fork_type_, 0);
    j8::log("build data from extened hfs plus file node. data = %lld\n",
            static_cast<long long>(reinterpret_cast<intptr_t>(list)));
    set_data_run_list(list);  // copies the runs and releases list
    return hfsfs_file_node::get_data_run_list();
}

// ---- decmpfs ----

bool flip_hfsfs_decmpfs(std::span<const uint8_t> attribute, HFSPlusDecmpfs& out) {
    byte_cursor c(attribute);
    HFSPlusDecmpfs header;
    header.magic = c.u32le();
    header.compression_type = c.u32le();
    header.uncompressed_size = c.u64le();
    if (c.failed())
        return false;
    // Written only after all 16 bytes were read, so a short attribute leaves the caller's header
    // as it was. The magic is copied, not tested.
    out = header;
    return true;
}

// Reads the four leading fields of a resource fork, big-endian unlike the decmpfs header. On a
// fork shorter than 16 bytes, out is untouched.
bool flip_rsrc_head(std::span<const uint8_t> fork, HFSPlusCmpfRsrcHead& out) {
    byte_cursor c(fork);
    HFSPlusCmpfRsrcHead head;
    head.dataOffset = c.u32be();
    head.mapOffset = c.u32be();
    head.dataLength = c.u32be();
    head.mapLength = c.u32be();
    if (c.failed())
        return false;
    out = head;
    return true;
}

// Decodes a whole file in memory by driving decmpfs_content over two spans. On failure out is
// empty, never partly filled.
bool decmpfs_decode(std::span<const uint8_t> attribute, std::span<const uint8_t> resource_fork,
                    std::vector<uint8_t>& out) {
    out.clear();
    decmpfs_content content;
    auto from_span = [resource_fork](uint64_t offset, uint8_t* to, uint64_t length) -> uint64_t {
        // Tested first so that the subtraction below cannot wrap; a read past the end gives 0
        // bytes, which decmpfs_content takes as a failed read.
        if (offset >= resource_fork.size())
            return 0;
        const uint64_t n = std::min<uint64_t>(length, resource_fork.size() - offset);
        std::memcpy(to, resource_fork.data() + offset, static_cast<size_t>(n));
        return n;
    };
    if (!content.open(attribute, resource_fork.size(), from_span)) {
        std::fprintf(stderr, "%s\n", content.error().c_str());
        return false;
    }
    // Grown chunk by chunk, so that a size the data cannot fill is never allocated whole.
    while (out.size() < content.size()) {
        // Steps start at multiples of 65536, so each read touches one chunk. Content of 150000
        // bytes grows out to 65536, 131072 and 150000.
        const size_t at = out.size();
        const uint64_t n = std::min<uint64_t>(content.size() - at, decmpfs_content::chunk_size);
        out.resize(at + static_cast<size_t>(n));
        if (content.read(at, out.data() + at, n) != n) {
            std::fprintf(stderr, "%s\n", content.error().c_str());
            out.clear();
            return false;
        }
    }
    return true;
}

// Both pointers are borrowed: the volume and the node must outlive the reader and its clones.
// Nothing is read until the first read_data.
hfsfs_compressed_file_reader::hfsfs_compressed_file_reader(hfsfs_vol_wapper* volume,
                                                           hfsfs_file_node* node)
    : volume_(volume), node_(node) {}

hfsfs_compressed_file_reader::~hfsfs_compressed_file_reader() = default;

// Prepares content_ on the first read: fetches the attribute, maps the resource fork to volume
// offsets, then opens the content over that map. volume_ and node_ must not be null, which
// read_data checks.
bool hfsfs_compressed_file_reader::open() {
    // Set before anything can fail, so a file that cannot be opened is tried once and later reads
    // stop at usable_.
    opened_ = true;
    std::vector<uint8_t> attribute;
    if (volume_->get_attr(node_->content_id(), kDecmpfsName, &attribute) == 0)
        return false;
    // The resource fork as (fork offset, volume byte offset, length) pieces of its runs.
    fork_pieces_.clear();
    uint64_t fork_size = 0;
    // A null list is normal for inline data: fork_size stays 0 and the content comes from the
    // attribute alone.
    if (i_data_run_container* runs = node_->get_data_run_list()) {
        const uint64_t wanted = node_->resource_fork_size();
        const uint64_t block = volume_->block_size();
        for (DataRun* run = runs->get_first(); run && fork_size < wanted;
             run = runs->get_next()) {
            // The last run is cut at the fork's logical size. With 4096-byte blocks, runs of 3 and
            // 5 blocks and a fork of 20000 bytes, the pieces are 12288 and 7712 bytes long. If the
            // runs end early, fork_size is just what they cover.
            const uint64_t take =
                std::min<uint64_t>(static_cast<uint64_t>(run->count) * block, wanted - fork_size);
            fork_pieces_.push_back({fork_size, static_cast<uint64_t>(run->start) * block, take});
            fork_size += take;
        }
    }
    // The callback captures this and is kept in content_, so it reads fork_pieces_ and volume_ of
    // this very object, which must stay at its address.
    auto read_fork = [this](uint64_t offset, uint8_t* out, uint64_t length) -> uint64_t {
        uint64_t done = 0;
        // Finds the first piece that starts after offset; the one before it is the candidate. With
        // the pieces 0..12288 and 12288..20000, a read of 20 bytes at 12280 takes 8 from the first
        // and 12 from the second.
        auto piece = std::upper_bound(
            fork_pieces_.begin(), fork_pieces_.end(), offset,
            [](uint64_t at, const fork_piece& p) { return at < p.fork_offset; });
        if (piece == fork_pieces_.begin())
            return 0;
        for (--piece; piece != fork_pieces_.end() && done < length; ++piece) {
            const uint64_t at = offset + done;
            // Reached when offset lies beyond the last piece, and stops the read there.
            if (at < piece->fork_offset || at - piece->fork_offset >= piece->length)
                break;
            const uint64_t within = at - piece->fork_offset;
            const uint64_t n = std::min(piece->length - within, length - done);
            const uint64_t got = volume_->read_data(piece->volume_offset + within, out + done, n);
            done += got;
            // Going on after a short read would leave a gap in out that the returned count does
            // not show.
            if (got != n)
                break;
        }
        return done;
    };
    if (!content_.open(attribute, fork_size, read_fork)) {
        std::fprintf(stderr, "%s\n", content_.error().c_str());
        return false;
    }
    usable_ = true;
    return true;
}

unsigned int hfsfs_compressed_file_reader::read_data(long long position, char* out,
                                                     unsigned int length) {
    if (!volume_ || !node_ || !out || position < 0)
        return 0;
    try {
        // The open happens here, inside the try, so running out of memory in it also ends as 0
        // bytes; opened_ is already set by then, and it is not repeated.
        if (!opened_)
            open();
        if (!usable_)
            return 0;
        const uint64_t n = content_.read(static_cast<uint64_t>(position),
                                         reinterpret_cast<uint8_t*>(out), length);
        // A short count at the end of the content is normal. One that stops before the end means a
        // chunk failed, and that is printed once per reader, however often the caller retries.
        if (n < length && static_cast<uint64_t>(position) + n < content_.size() &&
            !reported_) {
            reported_ = true;
            std::fprintf(stderr, "%s\n", content_.error().c_str());
        }
        return static_cast<unsigned int>(n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// The copy shares the volume and node but opens its own content on its first read, because a
// copied callback would still point at this reader. Returns null if the allocation fails.
IFileReader* hfsfs_compressed_file_reader::clone() {
    return new (std::nothrow) hfsfs_compressed_file_reader(volume_, node_);
}

// Taken from the node, so it is known before the attribute is opened; it is the uncompressed size
// once update_node_info has run.
long long hfsfs_compressed_file_reader::get_data_length() const {
    return node_ ? node_->get_file_size() : 0;
}

// Destroys the volume and then the wrapper itself, so the wrapper must have been created with new
// and must not be touched afterwards.
void hfsfs_private_data_wapper::j8_release() {
    delete volume_;
    volume_ = nullptr;
    delete this;
}
