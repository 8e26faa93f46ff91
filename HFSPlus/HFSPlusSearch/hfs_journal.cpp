// The HFS Plus journal (Apple TN1150, "Journal"): opening it, reading its circular buffer
// and collecting the leaf records of the old B-tree node copies it keeps.

#include "HFSPlus/HFSPlusSearch/hfs_journal.h"

#include <algorithm>
#include <bit>
#include <new>

#include "Utility/byte_cursor.h"
#include "include/storage_device.h"

namespace {

// The parsers below read in this order, so a journal written on a machine of the other order
// decodes to a foreign magic and is turned away in open().
constexpr bool kHostLittleEndian = std::endian::native == std::endian::little;

// The cursor has no host-order read of its own; these three pick between its two fixed orders, and
// the choice is a compile-time constant.
uint16_t host16(byte_cursor& c) {
    return kHostLittleEndian ? c.u16le() : c.u16be();
}
uint32_t host32(byte_cursor& c) {
    return kHostLittleEndian ? c.u32le() : c.u32be();
}
uint64_t host64(byte_cursor& c) {
    return kHostLittleEndian ? c.u64le() : c.u64be();
}

// The largest block list header taken seriously. The kernel sizes it to its transaction
// buffer (a few to a few hundred KiB); a bigger value is damage.
constexpr uint32_t kMaxBlockListHeaderSize = 16u << 20;
// B-tree nodes are 512 to 32768 bytes (TN1150); other journaled blocks are not parsed.
constexpr uint32_t kMaxNodeSize = 32768;

// The result 0 stands for a record without an ID of its own, such as a thread record, and
// collect_node skips on it.
uint32_t cnid_of(const hfs_btree_record& record) {
    switch (record.catalog.recordType) {
        case kHFSPlusFolderRecord:
            return record.catalog.folder.folderID;
        case kHFSPlusFileRecord:
            return record.catalog.file.fileID;
        default:
            return 0;
    }
}

}  // namespace

// The nine fields take 4+4+8+8+8+4+4+4 = 44 bytes in disk order, which is kJournalHeaderSize, so
// the order of the reads is the format. Bytes are only decoded here; the caller checks magic,
// endian and sizes.
bool parse_journal_header(std::span<const uint8_t> raw, JournalHeader& out) {
    byte_cursor c(raw);
    JournalHeader h;
    h.magic = host32(c);
    h.endian = host32(c);
    h.start = host64(c);
    h.end = host64(c);
    h.size = host64(c);
    h.blhdr_size = host32(c);
    h.checksum = host32(c);
    h.jhdr_size = host32(c);
    // One check after the last read covers the earlier ones, and out keeps its old content when
    // raw was too short.
    if (c.failed())
        return false;
    out = h;
    return true;
}

// Consumes 2+2+4+4+4 = 16 bytes, exactly kBlockListHeaderSize, so entry 0 begins right where this
// stops.
bool parse_block_list_header(std::span<const uint8_t> raw, JournalBlockListHeader& out) {
    byte_cursor c(raw);
    JournalBlockListHeader h;
    h.max_blocks = host16(c);
    h.num_blocks = host16(c);
    h.bytes_used = host32(c);
    h.checksum = host32(c);
    h.pad = host32(c);
    if (c.failed())
        return false;
    out = h;
    return true;
}

bool parse_block_info(std::span<const uint8_t> raw, size_t index, JournalBlockInfo& out) {
    byte_cursor all(raw);
    // Bounds index before it is multiplied, and the min keeps a short raw from wrapping the
    // subtraction. For a 64-byte list the quotient is (64 - 16) / 16 = 3: index 4 is refused here,
    // while index 3, just past the last entry, is left to the cursor's failed() check.
    if (index > (raw.size() - std::min(raw.size(), kBlockListHeaderSize)) / kBlockInfoSize)
        return false;
    byte_cursor c = all.sub(kBlockListHeaderSize + index * kBlockInfoSize, kBlockInfoSize);
    JournalBlockInfo info;
    info.bnum = host64(c);
    info.bsize = host32(c);
    info.next = host32(c);
    if (c.failed())
        return false;
    out = info;
    return true;
}

// A constructor has no return value, so the outcome of open() is kept for get_last_err().
hfsfs_journal_wapper::hfsfs_journal_wapper(hfsfs_vol_wapper* volume) : volume_(volume) {
    last_err_ = open();
}

// Goes from the volume header to the journal info block and from there to the journal header,
// checking each before it is used for the next read. header_ is set last, so a non-null header_
// means that all checks passed; the walk and wrap() rely on that.
j8_result hfsfs_journal_wapper::open() {
    if (!volume_)
        return HFS_ERROR(hfs_kind_bad_argument);
    const HFSPlusVolumeHeader* vh = volume_->vol_header();
    // The volume's own error explains a missing header best; the absent kind is used when the
    // volume recorded none.
    if (!vh)
        return HFS_PASS(volume_->get_last_err()
                            ? volume_->get_last_err()
                            : make_result(j8_module_hfs, __LINE__, hfs_kind_absent));
    if (!(vh->attributes & kJournaledVolumeBit))
        return HFS_ERROR(hfs_kind_read_failed);

    uint8_t sector[512];
    // Widened before the multiplication: block 0x100000 with 4096-byte blocks is at 4 GiB, which
    // 32 bits cannot hold.
    const uint64_t info_at = static_cast<uint64_t>(vh->journalInfoBlock) * vh->blockSize;
    if (volume_->read_data(info_at, sector, sizeof sector) != sizeof sector)
        return HFS_ERROR(hfs_kind_short_read);
    auto info = std::make_unique<JournalInfoBlock>();
    if (j8_result code = flip_journal_info_block(sector, sizeof sector, info.get()))
        return HFS_PASS(code);
    // Kept from here on even if a later check fails, so read_data() can have an info block and no
    // header.
    info_block_ = std::move(info);
    // A journal on another device cannot be read here.
    if (!(info_block_->flags & kJIJournalInFSMask))
        return HFS_ERROR(hfs_kind_read_failed);

    // The journal must lie inside the volume.
    i_storage_device_object* device = volume_->device();
    // Without a device, or with a size that is not positive, device_bytes becomes 0, and a journal
    // with a nonzero offset or size is then refused.
    const long long sectors = device ? device->get_total_sectors() : 0;
    const int sector_size = device ? device->get_sector_size() : 0;
    const uint64_t device_bytes =
        sectors > 0 && sector_size > 0
            ? static_cast<uint64_t>(sectors) * static_cast<uint64_t>(sector_size)
            : 0;
    const uint64_t offset = info_block_->offset;
    const uint64_t size = info_block_->size;
    // Written as a subtraction because offset + size, both taken from the disk, could wrap around
    // 64 bits and pass.
    if (offset > device_bytes || device_bytes - offset < size)
        return HFS_ERROR(hfs_kind_read_failed);

    if (volume_->read_data(offset, sector, sizeof sector) != sizeof sector)
        return HFS_ERROR(hfs_kind_read_failed);
    auto header = std::make_unique<JournalHeader>();
    // The span holds exactly the 44 bytes the parser consumes, so its result needs no check.
    parse_journal_header(std::span<const uint8_t>(sector, kJournalHeaderSize), *header);
    // Written in the other byte order, the endian field reads 0x78563412 here.
    if (header->magic != kJournalMagic || header->endian != kJournalEndian || header->size != size)
        return HFS_ERROR(hfs_kind_read_failed);
    // The walk advances by jhdr_size and blhdr_size and restarts just after the header:
    // both must be sane or the walk would never end.
    if (header->jhdr_size < kJournalHeaderSize || header->jhdr_size >= size ||
        header->blhdr_size < kBlockListHeaderSize + kBlockInfoSize ||
        header->blhdr_size > kMaxBlockListHeaderSize ||
        header->blhdr_size > size - header->jhdr_size || header->end < header->jhdr_size ||
        header->end >= size)
        return HFS_ERROR(hfs_kind_read_failed);
    header_ = std::move(header);
    return 0;
}

// Folds a position at or past the end back into the area behind the journal header. With size 4096
// and jhdr_size 512 a lap is 3584 bytes: 4096 becomes 512 and 5000 becomes 512 + 904 = 1416. Needs
// header_; open() made sure that jhdr_size is below size, so the divisor is not 0.
uint64_t hfsfs_journal_wapper::wrap(uint64_t position) const {
    const uint64_t size = header_->size;
    if (position < size)
        return position;
    const uint64_t lap = size - header_->jhdr_size;
    return header_->jhdr_size + (position - size) % lap;
}

// Splits the request at the journal's end. With size 4096 and jhdr_size 512, 1024 bytes from 3584
// are read as 512 bytes at 3584 and 512 at 512. An error goes to last_err_, which a later good
// read does not clear, so callers compare the returned count with the length.
uint64_t hfsfs_journal_wapper::read_data(uint64_t journalOffset, uint8_t* buffer, uint64_t length) {
    if (!info_block_ || info_block_->size == 0 || !buffer) {
        last_err_ = HFS_ERROR(hfs_kind_read_failed);
        return 0;
    }
    const uint64_t size = info_block_->size;
    // TN1150: the buffer after its end continues just after the journal header.
    const uint64_t restart = header_ ? header_->jhdr_size : 0;
    // Without a header the position of the restart is unknown, and the journal is treated as a
    // plain ring from byte 0.
    uint64_t position = header_ ? wrap(journalOffset) : journalOffset % size;
    uint64_t delivered = 0;
    while (delivered < length) {
        // position stays below size, so a piece is at least one byte and the loop advances.
        const uint64_t piece = std::min(length - delivered, size - position);
        uint64_t at = 0;
        // The info block is stored before open() compares its offset with the device, so the sum
        // is checked here again.
        if (__builtin_add_overflow(info_block_->offset, position, &at)) {
            last_err_ = HFS_ERROR(hfs_kind_read_failed);
            return delivered;
        }
        const uint64_t got = volume_->read_data(at, buffer + delivered, piece);
        // Bytes of a short piece still count as delivered.
        delivered += got;
        if (got != piece) {
            last_err_ = HFS_ERROR(hfs_kind_read_failed);
            return delivered;
        }
        position += piece;
        if (position >= size)
            position = restart;
    }
    return delivered;
}

// Walks the ring sector by sector until a block list header shows up, then steps through the
// blocks the list describes, whose data follow it in the same order. Going from old to new lets
// collect_node() keep the newest copy just by overwriting.
j8_result hfsfs_journal_wapper::get_deleted_record(hfsfs_progress_wapper* progress,
                                                   std::vector<hfs_collected_record>& catalog,
                                                   std::vector<hfs_collected_record>& extents,
                                                   std::vector<hfs_collected_record>& attrs) {
    if (!header_)
        return 0;
    const JournalHeader& h = *header_;
    const uint64_t lap = h.size - h.jhdr_size;
    // Value that max_blocks has in a list header of this size: 32768 bytes give 32768 / 16 - 1 =
    // 2047, the entries that fit behind the 16 fixed bytes. It serves as the sign by which a list
    // is recognised.
    const uint16_t list_mark = static_cast<uint16_t>(h.blhdr_size / kBlockInfoSize - 1);
    std::vector<uint8_t> sector;
    std::vector<uint8_t> list;
    try {
        sector.resize(h.jhdr_size);
        list.resize(h.blhdr_size);
    } catch (const std::bad_alloc&) {
        return HFS_ERROR(hfs_kind_no_memory);
    }

    // One lap of the buffer from the newest transaction's end, oldest data first. The
    // distance travelled bounds the visit even when a chain of block lists steps over the
    // header's end instead of landing on it.
    uint64_t position = h.end;
    uint64_t travelled = 0;
    // position wraps and travelled does not; both must move together, or the loop would end too
    // early or visit data twice.
    auto advance = [&](uint64_t bytes) {
        position = wrap(position + bytes);
        travelled += bytes;
    };
    while (travelled < lap) {
        if (read_data(position, sector.data(), sector.size()) != sector.size())
            return HFS_ERROR(hfs_kind_read_failed);
        byte_cursor mark(sector.data(), sector.size());
        // The area after the end may begin in the middle of an overwritten transaction. Sectors
        // that do not start with the mark are passed one at a time until a list is met.
        if (host16(mark) != list_mark) {
            advance(h.jhdr_size);
            continue;
        }
        if (lap - travelled < h.blhdr_size)
            break;
        if (read_data(position, list.data(), list.size()) != list.size())
            return HFS_ERROR(hfs_kind_read_failed);
        // From here position is at the data of the list's first block.
        advance(h.blhdr_size);
        JournalBlockListHeader header;
        parse_block_list_header(list, header);
        // Entries beyond the header's own bytes are damage.
        const size_t count = std::min<size_t>(header.num_blocks, list_mark + 1u);
        // num_blocks counts entry 0 too, so a value of 3 means blocks 1 and 2.
        for (size_t i = 1; i < count; ++i) {
            JournalBlockInfo info;
            if (!parse_block_info(list, i, info))
                break;
            if (info.bsize > lap - travelled)
                return 0;  // the block would reach past one lap
            // Blocks of other sizes are not parsed but still advance the position below.
            const bool node_sized =
                info.bsize >= 512 && info.bsize <= kMaxNodeSize && info.bsize % 512 == 0;
            uint64_t volume_offset = 0;
            // A bnum whose byte offset does not fit 64 bits, such as one of all ones, names no
            // place on the volume; its data are stepped over.
            if (node_sized && !__builtin_mul_overflow(info.bnum, h.jhdr_size, &volume_offset)) {
                std::vector<uint8_t> bytes;
                try {
                    bytes.resize(info.bsize);
                } catch (const std::bad_alloc&) {
                    return HFS_ERROR(hfs_kind_no_memory);
                }
                if (read_data(position, bytes.data(), bytes.size()) != bytes.size())
                    return HFS_ERROR(hfs_kind_read_failed);
                if (hfsfs_btree_node::is_node_valid(bytes.data(),
                                                    static_cast<uint16_t>(info.bsize))) {
                    hfsfs_btree_node node(std::move(bytes));
                    if (node.get_last_err())
                        return HFS_PASS(node.get_last_err());
                    // Index nodes hold only keys and child pointers. The owning tree follows from
                    // the block's home position on the volume, not from its content.
                    if (node.descriptor()->kind == kBTLeafNode)
                        collect_node(volume_->get_node_belonged_file(volume_offset), node, progress,
                                     catalog, extents, attrs);
                }
            }
            // Has to run for skipped blocks as well, since the next block's data start right
            // behind this one.
            advance(info.bsize);
        }
    }
    return 0;
}

// Keeps the records of one old leaf that the live tree does not show any more. Unreadable records
// are passed over one by one, so a damaged one does not cost its neighbours.
void hfsfs_journal_wapper::collect_node(uint32_t file_id, hfsfs_btree_node& node,
                                        hfsfs_progress_wapper* progress,
                                        std::vector<hfs_collected_record>& catalog,
                                        std::vector<hfs_collected_record>& extents,
                                        std::vector<hfs_collected_record>& attrs) {
    const uint16_t records = node.get_record_count();
    if (file_id == kHFSCatalogFileID) {
        const uint8_t compare_type = volume_->key_compare_type();
        for (uint16_t i = 0; i < records; ++i) {
            hfs_key_ptr key;
            hfs_record_ptr record;
            if (hfsfs_catalog_wapper::inner_read_key(&node, i, key) || !key ||
                hfsfs_catalog_wapper::read_data(&node, i, record) || !record)
                continue;
            const uint32_t cnid = cnid_of(*record);
            if (cnid == 0)
                continue;  // threads
            // Key and ID must both match for the record to count as live. A file that was deleted
            // and replaced by a new one of the same name has another ID, so the old one is
            // collected.
            HFSPlusSearchResult live;
            hfs_record_ptr live_record;
            volume_->search_btree(kHFSCatalogFileID, key.get(), live, &live_record);
            if (live.found && live_record && cnid_of(*live_record) == cnid)
                continue;  // the entry still exists
            // Uses the volume's own key comparison type, so names are equal here under the same
            // rule as in its catalog.
            auto same = std::find_if(catalog.begin(), catalog.end(), [&](const auto& entry) {
                return entry.key && entry.record &&
                       hfsfs_catalog_wapper::compare_key(entry.key.get(), key.get(),
                                                         compare_type) == 0 &&
                       cnid_of(*entry.record) == cnid;
            });
            if (same != catalog.end()) {
                // A later copy replaces the record under the existing key and reports no progress,
                // since the collection did not grow.
                same->record = std::move(record);
                continue;
            }
            catalog.push_back({std::move(key), std::move(record)});
            if (progress)
                progress->update_progress();
        }
        return;
    }
    // Old nodes that belong to no tree of interest are dropped.
    if (file_id != kHFSExtentsFileID && file_id != kHFSAttributesFileID)
        return;
    const bool is_extents = file_id == kHFSExtentsFileID;
    std::vector<hfs_collected_record>& collection = is_extents ? extents : attrs;
    for (uint16_t i = 0; i < records; ++i) {
        hfs_key_ptr key;
        hfs_record_ptr record;
        const j8_result read = is_extents ? hfsfs_extents_wapper::inner_read_key(&node, i, key)
                                          : hfsfs_attr_wapper::inner_read_key(&node, i, key);
        if (read || !key)
            continue;
        if ((is_extents ? hfsfs_extents_wapper::read_data(&node, i, record)
                        : hfsfs_attr_wapper::read_data(&node, i, record)) ||
            !record)
            continue;
        // Here the key alone decides: when the live tree has an entry under the same key, the old
        // copy is dropped even if its content differs.
        HFSPlusSearchResult live;
        volume_->search_btree(static_cast<int>(file_id), key.get(), live, nullptr);
        if (live.found)
            continue;
        auto same = std::find_if(collection.begin(), collection.end(), [&](const auto& entry) {
            return entry.key &&
                   (is_extents ? hfsfs_extents_wapper::compare_key(entry.key.get(), key.get())
                               : hfsfs_attr_wapper::compare_key(entry.key.get(), key.get())) == 0;
        });
        if (same != collection.end())
            same->record = std::move(record);
        else
            collection.push_back({std::move(key), std::move(record)});
    }
}
