// The HFS Plus deep scan: loose volume headers, journal structures and B-tree nodes
// grouped into candidate volumes (TN1150).

#include "HFSPlus/HFSPlusSearch/hfsfs_complete_searcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "Utility/byte_cursor.h"
#include "cached_storage_device.h"
#include "j8_log.h"
#include "storage_device.h"

namespace {

// A protective MBR (the GPT's sector 0) has one partition of type 0xEE.
constexpr size_t kMbrFirstTypeOffset = 450;
// Together with the 55 AA signature at bytes 510 and 511 this tells init_searcher() that the
// device is partitioned by GPT.
constexpr uint8_t kProtectiveMbrType = 0xEE;
// Lower IDs belong to the root folder and the special files; records dug out of a node's free
// space must have at least this ID.
constexpr uint32_t kFirstUserCatalogNodeID = 16;
// The boot blocks and the volume header take the volume's first 1536 bytes; the
// allocation file of a volume laid out by newfs_hfs starts in the block after them.
constexpr uint32_t kVolumeHeadBytes = 1536;
// The journal header is in the writer's byte order; only this machine's (little-endian)
// order is read, whose first byte of the magic "JNLx" is 'x'.
constexpr uint8_t kJournalMagicFirstByte = static_cast<uint8_t>(kJournalMagic & 0xFF);

// Reads two bytes without a bounds check; the caller answers for them.
uint16_t be16_at(const uint8_t* p) {
    byte_cursor c(p, 2);
    return c.u16be();
}

// HFS Plus bitmaps count from the high bit of each byte: bit 0 is 0x80 of byte 0 and bit 10 is
// 0x20 of byte 1. A bit past the map's end reads as clear.
bool bit_set(std::span<const uint8_t> map, uint64_t bit) {
    return bit / 8 < map.size() && (map[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

// The smallest block size (sector size x 1, 2, 4 ... up to 32 KiB) that lets totalBlocks
// blocks hold the fork's logical size; 0 when none does.
uint32_t guess_block_size(const HFSPlusForkData& fork, uint32_t sector_size) {
    // With 512-byte sectors, a fork of 10000 bytes in 3 blocks fails at 512, 1024 and 2048 (6144
    // bytes) and gives 4096 (12288 bytes). The product is formed in 64 bits.
    for (uint32_t size = sector_size; size <= 32768; size *= 2)
        if (static_cast<uint64_t>(size) * fork.totalBlocks >= fork.logicalSize)
            return size;
    return 0;
}

// 0 for record types without a file or folder ID, which callers use as the sign to skip.
uint32_t cnid_of(const HFSPlusCatalogRecord& record) {
    if (record.recordType == kHFSPlusFileRecord)
        return record.file.fileID;
    if (record.recordType == kHFSPlusFolderRecord)
        return record.folder.folderID;
    return 0;
}

}  // namespace

// Gives null instead of throwing when memory runs out.
i_fs_complete_searcher* create_hfsfs_searcher() {
    return new (std::nothrow) hfsfs_complete_searcher;
}

// ---- the records of one candidate ----

bool hfsfs_searched_records::put_extents(const HFSPlusExtentKey& key,
                                         const HFSPlusExtentRecord& record) {
    // A record under a known key is overwritten by the one read later. The result is true just for
    // a new key, so the caller's count against its limit matches the map's size.
    auto [it, fresh] = extents_.insert_or_assign(
        extents_key{key.fileID, key.forkType, key.startBlock}, record);
    (void)it;
    return fresh;
}

// Replaces the record of an equal key or appends. The search is linear, and key must not be null
// as it is compared without a test.
void hfsfs_searched_records::put_attr(hfs_key_ptr key, hfs_record_ptr record) {
    for (auto& entry : attrs_)
        if (entry.key && hfsfs_attr_wapper::compare_key(entry.key.get(), key.get()) == 0) {
            entry.record = std::move(record);
            return;
        }
    attrs_.push_back({std::move(key), std::move(record)});
}

// Matches file ID, fork type and start block exactly, with no search for the nearest lower key. A
// miss is a success with found 0; an error code means a null key.
j8_result hfsfs_searched_records::search_deleted_extents(const BTKey* key,
                                                         HFSPlusSearchResult& result,
                                                         hfs_record_ptr* record) {
    result.found = 0;
    if (!key)
        return make_result(j8_module_hfs, __LINE__, hfs_kind_bad_argument);
    auto it = extents_.find(extents_key{key->extent.fileID, key->extent.forkType,
                                        key->extent.startBlock});
    if (it == extents_.end())
        return 0;
    result.found = 1;
    if (record) {
        // The caller gets a record of its own, which stays valid when the map's entry is later
        // overwritten.
        auto copy = std::make_unique<hfs_btree_record>();
        copy->tree = kHFSExtentsFileID;
        copy->extents = it->second;
        *record = std::move(copy);
    }
    return 0;
}

// Same contract as the extents lookup: found tells a hit from a miss, and the caller receives a
// clone.
j8_result hfsfs_searched_records::search_deleted_attrs(const BTKey* key,
                                                       HFSPlusSearchResult& result,
                                                       hfs_record_ptr* record) {
    result.found = 0;
    if (!key)
        return make_result(j8_module_hfs, __LINE__, hfs_kind_bad_argument);
    for (auto& entry : attrs_) {
        if (!entry.key || !entry.record ||
            hfsfs_attr_wapper::compare_key(entry.key.get(), key) != 0)
            continue;
        result.found = 1;
        if (record)
            *record = hfsfs_attr_wapper::clone_record(entry.record.get());
        return 0;
    }
    return 0;
}

// Loose records have no live tree behind them, so this lookup finds nothing and extents come from
// search_deleted_extents() instead.
j8_result hfsfs_searched_records::search_btree(int, const BTKey*, HFSPlusSearchResult& result,
                                               hfs_record_ptr*) {
    result.found = 0;
    return 0;
}

hfsfs_searched_pt_info::~hfsfs_searched_pt_info() {
    // Releases what the builder did not take. Slots are null where a node was handed over or gave
    // way to a live copy.
    for (hfsfs_file_node* node : nodes)
        if (node)
            node->j8_release();
}

// ---- the searcher ----

hfsfs_complete_searcher::~hfsfs_complete_searcher() = default;

// Compares eight bytes at a time and the remainder singly; memcpy permits any alignment. A null
// pointer counts as zeros.
bool hfsfs_complete_searcher::is_zero_buffer(const uint8_t* bytes, size_t length) {
    if (!bytes)
        return true;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word)
            return false;
    }
    for (; i < length; ++i)
        if (bytes[i])
            return false;
    return true;
}

// Must come before init_searcher(), which reads sector 0 in units of the sector size chosen here.
void hfsfs_complete_searcher::add_storage_device(i_storage_device_object* device) {
    m_pDevice = device;
    // Null when the device offers no view of its cached block; analyze_block() then reads into its
    // own buffer.
    m_pCache = dynamic_cast<i_block_view*>(device);
    m_uSectorSize = 512;
    m_llTotalSectors = 0;
    if (!device)
        return;
    // Other sizes fall back to 512: the header and journal checks look at 512-byte pieces and need
    // a sector to hold at least one.
    if (device->get_sector_size() >= 512 && device->get_sector_size() % 512 == 0)
        m_uSectorSize = static_cast<uint32_t>(device->get_sector_size());
    m_llTotalSectors = std::max<long long>(device->get_total_sectors(), 0);
}

// Record limits count over all candidates together, so the counters are reset with the list.
// Clearing m_flushed lets a new scan be handed to the builder.
void hfsfs_complete_searcher::reset_searcher() {
    m_candidates.clear();
    m_catalogRecords = m_extentsRecords = m_attrRecords = 0;
    m_dropped = 0;
    m_flushed = false;
}

// The newest candidate is the one that nodes and journal structures are added to, so appending
// here also redirects what the scan finds next. Returns null at the limit, which callers must
// test.
hfsfs_searched_pt_info* hfsfs_complete_searcher::append_candidate() {
    if (m_candidates.size() >= max_candidates) {
        // m_dropped is shared with the record limits, and the message appears only if nothing was
        // dropped before, so a large scan does not flood the log.
        if (m_dropped++ == 0)
            j8::log("hfsfs_complete_searcher: more than %zu candidates; further ones dropped\n",
                    max_candidates);
        return nullptr;
    }
    auto c = std::make_unique<hfsfs_searched_pt_info>();
    // The index equals the position in the list and later serves as the partition number of the
    // candidate's file nodes.
    c->index = static_cast<uint32_t>(m_candidates.size());
    m_candidates.push_back(std::move(c));
    // The pointer survives growth of the vector because the candidates themselves are on the heap.
    return m_candidates.back().get();
}

// Creates the first candidate, without which found structures have nowhere to go. If sector 0
// cannot be read, the list stays empty and later finds are not recorded.
void hfsfs_complete_searcher::init_searcher() {
    reset_searcher();
    if (!m_pDevice || m_llTotalSectors <= 0)
        return;
    std::vector<uint8_t> first(m_uSectorSize, 0);
    if (!m_pDevice->read_sector(first.data(), 0, 1))
        return;
    int64_t start = 0;
    // The start guessed on a GPT device is the first 4096-byte boundary after the protective MBR,
    // the GPT header and a 16384-byte entry table; 20479 is 16384 + 4095 for rounding up. With
    // 512-byte sectors (1024 + 20479) / 4096 = 5, so byte 20480, sector 40; with 4096-byte sectors
    // it is sector 6.
    if (first[kMbrFirstTypeOffset] == kProtectiveMbrType && first[510] == 0x55 &&
        first[511] == 0xAA)
        start = ((2 * static_cast<int64_t>(m_uSectorSize) + 20479) / 4096 * 4096) / m_uSectorSize;
    hfsfs_searched_pt_info* c = append_candidate();
    c->start_sector = start;
    c->total_sectors = m_llTotalSectors;
}

// Tests the sectors of one block in turn. The return value is 1 on all paths; a missing device
// shows in m_lastErr alone.
signed char hfsfs_complete_searcher::analyze_block(long long first_sector, long long sector_count) {
    if (!m_pDevice) {
        m_lastErr = make_result(j8_module_hfs, __LINE__, hfs_kind_absent);
        return 1;
    }
    if (first_sector < 0 || sector_count <= 0 || first_sector >= m_llTotalSectors)
        return 1;
    // The last block may reach past the device's end and is cut there, before its size is used for
    // the buffer.
    sector_count = std::min<long long>(sector_count, m_llTotalSectors - first_sector);
    const size_t ss = m_uSectorSize;
    const size_t block_bytes = static_cast<size_t>(sector_count) * ss;
    // The block in place in the read-ahead device, or one read of it; when that fails, the
    // sectors one by one, those that cannot be read left as zeros.
    const uint8_t* bytes = nullptr;
    if (m_pCache)
        bytes = reinterpret_cast<const uint8_t*>(
            m_pCache->current_block_view(first_sector, sector_count));
    if (!bytes) {
        // One unreadable sector should not cost the whole block. Zeros in its place match none of
        // the signatures, so the scan passes over it while the other sectors keep their positions.
        m_block.assign(block_bytes, 0);
        if (!m_pDevice->read_sector(m_block.data(), first_sector, sector_count))
            for (long long i = 0; i < sector_count; ++i)
                if (!m_pDevice->read_sector(m_block.data() + static_cast<size_t>(i) * ss,
                                            first_sector + i, 1))
                    std::memset(m_block.data() + static_cast<size_t>(i) * ss, 0, ss);
        bytes = m_block.data();
    }
    for (long long i = 0; i < sector_count;) {
        // The checks run from cheap to costly. With sectors larger than 512 bytes a volume header
        // lies 1024 bytes into the sector, behind boot blocks that are often zero, so a leading 0
        // has to be let through as well.
        const uint8_t* sector = bytes + static_cast<size_t>(i) * ss;
        const int64_t s = first_sector + i;
        const int64_t left = sector_count - i;
        // Each test's first byte comparisons, in line: most sectors are file data.
        const bool header_like = sector[0] == 'H' || (ss > kVolumeHeaderSize && sector[0] == 0);
        const bool journal_like = sector[0] == kJournalMagicFirstByte;
        if ((header_like && check_vol_header(s, sector)) ||
            (sector[ss - 1] == 0xDB && check_journal_block_info(s, sector)) ||
            (journal_like && check_journal_header(s, sector))) {
            // Each of these structures is taken as one sector, and a sector recognised as one is
            // not tried as a node.
            ++i;
            continue;
        }
        // Byte 8 is the kind field of a B-tree node descriptor; testing it here saves the call for
        // nearly all other sectors.
        const uint8_t kind = sector[8];
        const int64_t used =
            kind == static_cast<uint8_t>(kBTLeafNode) || kind == static_cast<uint8_t>(kBTHeaderNode)
                ? check_btree_node_descriptor(s, left, sector,
                                              block_bytes - static_cast<size_t>(i) * ss)
                : 0;
        // A recognised node is passed as a whole: 4096 bytes on 512-byte sectors advance by 8.
        // This keeps its inner sectors from being tested as starts of nodes.
        i += used > 0 ? used : 1;
    }
    return 1;
}

// Looks at the sector in 512-byte pieces. True means that a valid header was seen and the sector
// is used up, which is not the same as a header having been recorded.
bool hfsfs_complete_searcher::check_vol_header(int64_t sector, const uint8_t* bytes) {
    // Fast refusal: the first piece must be a header or zeros.
    const uint16_t signature = be16_at(bytes);
    if (signature != kHFSPlusSigWord && signature != kHFSXSigWord && bytes[0] != 0)
        return false;
    // A 4096-byte sector has 8 pieces; a volume's first sector shows zeros in pieces 0 and 1, the
    // header in piece 2 and zeros after it.
    const size_t pieces = m_uSectorSize / kVolumeHeaderSize;
    size_t valid = 0;
    size_t examined = 0;
    HFSPlusVolumeHeader header;
    for (; examined < pieces; ++examined) {
        const uint8_t* piece = bytes + examined * kVolumeHeaderSize;
        // Zero pieces are stepped over, while a piece that is neither zero nor a header stops the
        // loop and leaves examined below pieces.
        if (is_zero_buffer(piece, kVolumeHeaderSize))
            continue;
        if (!is_valid_vol_header(piece, static_cast<uint16_t>(kVolumeHeaderSize)))
            break;
        if (flip_vol_header(piece, kVolumeHeaderSize, &header) != 0)
            break;
        ++valid;
    }
    if (valid == 0)
        return false;
    // Recorded only when one header stands alone among zeros. Several headers, or other data after
    // one, suggest file content rather than a volume's own header sector.
    if (valid == 1 && examined == pieces)
        update_data_pt_info(sector, header);
    return true;
}

// Accepts an info block whose sector is filled with 0xDB behind the structure. Two probes, the
// last byte and the first after the structure, come first; the full comparison is left for sectors
// that passed everything else.
bool hfsfs_complete_searcher::check_journal_block_info(int64_t sector, const uint8_t* bytes) {
    const size_t ss = m_uSectorSize;
    if (bytes[ss - 1] != 0xDB || bytes[kJournalInfoBlockSize] != 0xDB)
        return false;
    JournalInfoBlock block;
    if (flip_journal_info_block(bytes, ss, &block) != 0)
        return false;
    // The journal is addressed in whole sectors, so an offset or size off a 512-byte boundary
    // cannot be genuine.
    if (block.offset % 512 || block.size % 512)
        return false;
    for (uint32_t word : block.reserved)
        if (word)
            return false;
    for (size_t i = kJournalInfoBlockSize; i < ss; ++i)
        if (bytes[i] != 0xDB)
            return false;
    update_data_pt_info(sector, block);
    return true;
}

// The sector has at least 512 bytes, so the 44 of the header are there. The endian test also
// refuses a journal written in the other byte order.
bool hfsfs_complete_searcher::check_journal_header(int64_t sector, const uint8_t* bytes) {
    JournalHeader header;
    if (!parse_journal_header(std::span<const uint8_t>(bytes, kJournalHeaderSize), header) ||
        header.magic != kJournalMagic || header.endian != kJournalEndian)
        return false;
    update_data_pt_info(sector, header);
    return true;
}

// Returns the sectors the node takes up, or 0 when there is no node here. The descriptor is
// checked in place first, so the larger read below is spent only on likely nodes.
int64_t hfsfs_complete_searcher::check_btree_node_descriptor(int64_t sector, int64_t left,
                                                             const uint8_t* bytes,
                                                             size_t available) {
    // BTNodeDescriptor: kind at 8, height at 9, numRecords at 10, reserved at 12.
    const uint8_t kind = bytes[8];
    const uint8_t height = bytes[9];
    // Height separates real nodes from chance matches of the kind byte: header nodes have 0 and
    // leaves 1.
    const bool header = kind == static_cast<uint8_t>(kBTHeaderNode) && height == 0;
    const bool leaf = kind == static_cast<uint8_t>(kBTLeafNode) && height == 1;
    if (!header && !leaf)
        return 0;
    if (bytes[12] != 0 || bytes[13] != 0)
        return 0;
    const uint16_t records = be16_at(bytes + 10);
    // A header node holds its three records; a leaf at least one.
    if ((header && records != 3) || records == 0)
        return 0;
    const uint8_t* node = bytes;
    size_t have = std::min<size_t>(available, max_node_size);
    // A node may run past the end of the scanned block. When fewer than max_node_size bytes
    // remain, they are read again from the device, cut at its end; if that read fails, the bytes
    // in the block are still tried.
    if (have < max_node_size && sector < m_llTotalSectors) {
        const int64_t want = std::min<int64_t>(max_node_size / m_uSectorSize,
                                               m_llTotalSectors - sector);
        m_node.assign(max_node_size, 0);
        if (m_pDevice->read_sector(m_node.data(), sector, want)) {
            node = m_node.data();
            have = static_cast<size_t>(want) * m_uSectorSize;
        }
    }
    // The node size is not known in advance. Sizes double from one sector up, and the first whose
    // record offsets check out is taken.
    for (uint32_t size = m_uSectorSize; size <= max_node_size; size *= 2) {
        if (size > have)
            break;
        if (!hfsfs_btree_node::is_node_valid(node, static_cast<uint16_t>(size)))
            continue;
        analyze_node(sector, node, static_cast<uint16_t>(size));
        // Limited to the sectors left, so the caller does not move past its block.
        return std::min<int64_t>(size / m_uSectorSize, left);
    }
    return 0;
}

// Files the node's content under the newest candidate. Header nodes are just remembered; the
// leaves that follow show which tree they belong to.
void hfsfs_complete_searcher::analyze_node(int64_t sector, const uint8_t* bytes,
                                           uint16_t node_size) {
    if (m_candidates.empty())
        return;
    hfsfs_searched_pt_info& c = *m_candidates.back();
    hfsfs_btree_node node(bytes, node_size);
    const BTNodeDescriptor* descriptor = node.descriptor();
    if (!descriptor)
        return;
    // A header node does not say which tree it heads, so its sector and content wait in
    // last_header until a leaf of a known tree is met.
    if (descriptor->kind == kBTHeaderNode) {
        c.last_header_node_sector = sector;
        hfsfs_header_node_info info;
        info.sector = sector;
        uint16_t length = 0;
        const uint8_t* record = node.get_record(0, &length);
        // Record 0 is the header record and record 2 the map of used nodes. If the first cannot be
        // decoded the map stays empty, and leaf_in_tree() then has no evidence to use.
        if (record && flip_btree_header_record(record, length, &info.header) == 0) {
            const uint8_t* map = node.get_record(2, &length);
            if (map)
                info.map.assign(map, map + length);
        }
        c.last_header = std::move(info);
        return;
    }
    if (descriptor->kind != kBTLeafNode)
        return;
    // On a loose node the tree can be told only from its records, as there are no extents to place
    // it by.
    const uint32_t tree = node.test_node_belonged_file();
    const uint16_t records = node.get_record_count();
    if (tree == kHFSExtentsFileID) {
        // The last header node seen is taken as this tree's own. locate() uses the sector to work
        // back to the volume's start.
        c.extents_header_node_sector = c.last_header_node_sector;
        for (uint16_t i = 0; i < records; ++i) {
            hfs_key_ptr key;
            hfs_record_ptr record;
            if (hfsfs_extents_wapper::inner_read_key(&node, i, key) || !key ||
                hfsfs_extents_wapper::read_data(&node, i, record) || !record)
                continue;
            // At the limit even a record that would overwrite an existing one is left out and
            // counted as dropped.
            if (m_extentsRecords >= max_extents_records) {
                ++m_dropped;
                continue;
            }
            if (c.records.put_extents(key->extent, record->extents))
                ++m_extentsRecords;
        }
    } else if (tree == kHFSAttributesFileID) {
        c.attributes_header_node_sector = c.last_header_node_sector;
        for (uint16_t i = 0; i < records; ++i) {
            hfs_key_ptr key;
            hfs_record_ptr record;
            if (hfsfs_attr_wapper::inner_read_key(&node, i, key) || !key ||
                hfsfs_attr_wapper::read_data(&node, i, record) || !record)
                continue;
            if (m_attrRecords >= max_attr_records) {
                ++m_dropped;
                continue;
            }
            // put_attr() moves the key away and may replace instead of append, so the growth is
            // measured around the call.
            const size_t before = c.records.attrs_count();
            c.records.put_attr(std::move(key), std::move(record));
            m_attrRecords += c.records.attrs_count() - before;
        }
    } else if (tree == kHFSCatalogFileID) {
        analyze_catalog_leaf(c, sector, node, bytes, node_size);
    }
}

// Decides whether a leaf is part of the current catalog. It answers false only on evidence, a
// place outside a fully mapped catalog file or a clear bit in the node map; wherever something is
// missing the answer is true, so files are not marked deleted on a guess.
bool hfsfs_complete_searcher::leaf_in_tree(const hfsfs_searched_pt_info& c, int64_t sector,
                                           uint16_t node_size) const {
    const hfsfs_header_node_info& h = c.catalog_header;
    // A header with another node size belongs to a different tree, and its map says nothing about
    // this leaf.
    if (h.sector < 0 || h.header.nodeSize != node_size || h.map.empty())
        return true;  // nothing tells
    const uint64_t ss = m_uSectorSize;
    uint64_t offset = 0;  // of the leaf in the catalog file
    bool placed = false;
    const HFSPlusVolumeHeader* vh = c.vol_header.get();
    if (vh && vh->blockSize >= ss && vh->blockSize % ss == 0 && vh->catalogFile.extents.extents[0].blockCount) {
        // The catalog file's extents, placed by its header node (the file's first node).
        const uint64_t per_block = vh->blockSize / ss;
        const uint64_t first = vh->catalogFile.extents.extents[0].startBlock * per_block;
        // The header node lies too near the device's start for the block number the volume header
        // gives, so the two do not belong together.
        if (static_cast<uint64_t>(h.sector) < first)
            return true;
        // Sector of the volume's block 0. A header node at sector 2088 with start block 256 and 8
        // sectors per block gives 2088 - 2048 = 40.
        const uint64_t base = static_cast<uint64_t>(h.sector) - first;
        uint64_t before = 0;
        for (const auto& extent : vh->catalogFile.extents.extents) {
            if (!extent.blockCount)
                break;
            const uint64_t from = base + extent.startBlock * per_block;
            const uint64_t to = from + static_cast<uint64_t>(extent.blockCount) * per_block;
            if (static_cast<uint64_t>(sector) >= from && static_cast<uint64_t>(sector) < to) {
                // Position in the file is the blocks of the earlier extents plus the way into this
                // one: after 100 blocks of 8 sectors, a leaf 16 sectors into the second extent is
                // at (800 + 16) * 512 = 417792.
                offset = (before * per_block + (sector - from)) * ss;
                placed = true;
                break;
            }
            before += extent.blockCount;
        }
        if (!placed) {
            // Beyond the eight extents of the header the file may go on; before its
            // first extent or between them it does not: an old copy of a node.
            const uint64_t mapped = before;
            // When the extents in the header cover all blocks of the catalog, a leaf outside them
            // cannot be in the file.
            if (mapped >= vh->catalogFile.totalBlocks)
                return false;
            return true;
        }
    } else {
        // Without a usable volume header the file is taken to be one contiguous run that starts at
        // its header node.
        if (sector < h.sector)
            return true;
        offset = static_cast<uint64_t>(sector - h.sector) * ss;
    }
    // A live node starts at a multiple of the node size; anything else means that the assumed
    // placement does not fit, which proves nothing about the leaf.
    if (offset % node_size)
        return true;
    const uint64_t number = offset / node_size;
    if (number >= h.header.totalNodes)
        return true;
    if (number / 8 >= h.map.size())
        return true;  // described by a map node, which is not followed
    // Bit n of the map stands for node n, the header node being node 0. A clear bit is a node the
    // tree has given up.
    return bit_set(h.map, number);
}

// Takes the leaf's regular records first, then searches its free space for removed ones. Whether
// the leaf is live is settled once, for all its regular records.
void hfsfs_complete_searcher::analyze_catalog_leaf(hfsfs_searched_pt_info& c, int64_t sector,
                                                   hfsfs_btree_node& node, const uint8_t* bytes,
                                                   uint16_t node_size) {
    // Must come before leaf_in_tree(), which judges the leaf by this header and its map.
    if (c.catalog_header.sector != c.last_header_node_sector && c.last_header.sector >= 0)
        c.catalog_header = c.last_header;
    c.catalog_header_node_sector = c.last_header_node_sector;
    // A leaf inside the volume's journal is an old copy of a node.
    const bool in_journal =
        c.journal_header && sector >= c.journal_header_sector &&
        static_cast<uint64_t>(sector - c.journal_header_sector) < c.journal_header->size / m_uSectorSize;
    // The journal test goes first: the bitmap describes the node's home position and says nothing
    // about copies in the journal.
    const bool in_tree = !in_journal && leaf_in_tree(c, sector, node_size);
    const uint16_t records = node.get_record_count();
    for (uint16_t i = 0; i < records; ++i) {
        hfs_key_ptr key;
        hfs_record_ptr record;
        if (hfsfs_catalog_wapper::inner_read_key(&node, i, key) || !key ||
            hfsfs_catalog_wapper::read_data(&node, i, record) || !record)
            continue;
        const int16_t type = record->catalog.recordType;
        // Thread records repeat the parent and name and have no ID of their own.
        if (type != kHFSPlusFileRecord && type != kHFSPlusFolderRecord)
            continue;
        add_catalog_record(c, sector, *key, record->catalog, in_tree);
    }

    // The free space between the last record and the offsets may still hold records that
    // were removed from this node: records start on even offsets (TN1150, "Nodes").
    const size_t table = static_cast<size_t>(node_size) - 2 * (static_cast<size_t>(records) + 1);
    // The offset table grows down from the node's end, two bytes per record plus one for the free
    // space. With 4096 bytes and 10 records it starts at 4096 - 22 = 4074, and the entry there
    // holds the offset where the free space begins.
    size_t at = be16_at(bytes + table);
    at += at & 1;
    // Eight bytes hold the key length, the parent ID and the name length, the least needed to
    // judge a place.
    while (at + 8 <= table) {
        byte_cursor head(bytes + at, table - at);
        const uint16_t key_length = head.u16be();
        const uint32_t parent = head.u32be();
        const uint16_t name_units = head.u16be();
        const size_t key_bytes = 2 + static_cast<size_t>(key_length);
        bool taken = false;
        // The two lengths have to agree: a name of 3 units needs a key length of 6 + 2 * 3 = 12.
        // An empty name is refused, as file and folder records have one, and at least the 2 bytes
        // of the record type must follow the key.
        if (key_length >= 6 && key_length <= kCatalogKeyMaxSize - 2 &&
            key_length == 6 + 2 * name_units && name_units > 0 && parent >= 1 &&
            key_bytes + 2 <= table - at) {
            const uint8_t* data = bytes + at + key_bytes;
            const size_t room = table - at - key_bytes;
            const int16_t type = static_cast<int16_t>(be16_at(data));
            // 0 for any other type, which makes the test below fail.
            const size_t size = type == kHFSPlusFileRecord     ? kCatalogFileSize
                                : type == kHFSPlusFolderRecord ? kCatalogFolderSize
                                                               : 0;
            BTKey key;
            HFSPlusCatalogRecord record;
            // Set before the decoding because cnid_of() reads it to choose between file and
            // folder.
            record.recordType = type;
            if (size && size <= room &&
                flip_catalog_key(bytes + at, key_bytes, &key.catalog) == 0 &&
                (type == kHFSPlusFileRecord
                     ? flip_catalog_file(data, size, &record.file) == 0
                     : flip_catalog_folder(data, size, &record.folder) == 0) &&
                cnid_of(record) >= kFirstUserCatalogNodeID) {
                // Passed as not in the tree even in a live leaf: the node no longer lists this
                // record, so it becomes a deleted file unless a live copy of the ID is known.
                add_catalog_record(c, sector, key, record, false);
                // Jumps behind the record; key_bytes is even, as the length test ensures, so the
                // search stays on even offsets.
                at += key_bytes + size;
                taken = true;
            }
        }
        // No record here: the search moves on by the smallest step a record's start can take.
        if (!taken)
            at += 2;
    }
}

// Turns one record into a file node of the candidate, at most one for each ID. live_ids and
// loose_ids map the ID to a slot in c.nodes, so slots may be emptied but must not be removed or
// reordered.
void hfsfs_complete_searcher::add_catalog_record(hfsfs_searched_pt_info& c, int64_t sector,
                                                 const BTKey& key,
                                                 const HFSPlusCatalogRecord& record,
                                                 bool in_tree) {
    const uint32_t cnid = cnid_of(record);
    if (cnid == 0)
        return;
    // Copies of a record are kept once: a live record wins over loose ones.
    if (c.live_ids.count(cnid) || (!in_tree && c.loose_ids.count(cnid)))
        return;
    // A one-block fork is often far smaller than its block and tells little. The largest guess
    // over all files wins, and it is used only as long as no volume header gives the real size.
    if (record.recordType == kHFSPlusFileRecord && record.file.dataFork.totalBlocks >= 2) {
        // The block size is at least what every file's fork needs.
        const uint32_t guess = guess_block_size(record.file.dataFork, m_uSectorSize);
        if (!c.vol_header && guess > c.block_size)
            c.block_size = guess;
    }
    if (m_catalogRecords >= max_catalog_records) {
        if (m_dropped++ == 0)
            j8::log("hfsfs_complete_searcher: more than %zu catalog records; further ones dropped\n",
                    max_catalog_records);
        return;
    }
    const uint16_t partition = static_cast<uint16_t>(c.index);
    hfsfs_file_node* node = new (std::nothrow) hfsfs_file_node(sector, partition, &key, &record);
    if (!node)
        return;
    // The qualified call goes to the base class's own run list and bypasses an override. Without a
    // list, the extended node, which can ask c.records for further extents, takes this node's
    // place.
    if (!node->j8_file_node_wapper::get_data_run_list()) {
        // A folder, or a fork with more than eight extents: its overflow extents are
        // looked up now and again when the file is extracted.
        node->j8_release();
        // The node is given the address of the candidate's records, so the candidate has to
        // outlive any use of the node that looks up extents.
        node = new (std::nothrow) extended_hfsfs_file_node(&c.records, sector, partition, &key,
                                                           &record);
        if (!node)
            return;
    }
    // A node without a usable ID could not be placed in the tree.
    if (node->get_current_node_id() == -1) {
        node->j8_release();
        return;
    }
    if (!in_tree)
        node->mark_as_deleted();
    // A live record takes over from a loose one of the same ID that was met earlier. The old slot
    // is set to null instead of erased, because the maps store positions; the counters go down
    // here and up again at the end.
    if (in_tree) {
        auto loose = c.loose_ids.find(cnid);
        if (loose != c.loose_ids.end()) {
            if (hfsfs_file_node*& old = c.nodes[loose->second]) {
                old->j8_release();
                old = nullptr;
                --m_catalogRecords;
                --c.files_found;
            }
            c.loose_ids.erase(loose);
        }
        // Must precede push_back(): the size now is the slot the node is about to get.
        c.live_ids.emplace(cnid, c.nodes.size());
    } else {
        c.loose_ids.emplace(cnid, c.nodes.size());
    }
    c.nodes.push_back(node);
    ++m_catalogRecords;
    ++c.files_found;
}

// Decides whether a header is another copy for the current candidate or the start of a new one.
// After a new candidate is appended, the nodes that follow go to it.
void hfsfs_complete_searcher::update_data_pt_info(int64_t sector,
                                                  const HFSPlusVolumeHeader& header) {
    if (m_candidates.empty()) {
        j8::log("Error:%d\n", __LINE__);
        return;
    }
    hfsfs_searched_pt_info* c = m_candidates.back().get();
    if (c->vol_header) {
        const HFSPlusVolumeHeader& known = *c->vol_header;
        if (known.createDate == header.createDate && known.blockSize == header.blockSize) {
            // A second copy (the alternate header 1024 bytes before the volume's end) lies
            // inside the volume the first copy describes; a header past that end is
            // another volume made at the same second.
            const uint64_t bytes = static_cast<uint64_t>(known.totalBlocks) * known.blockSize;
            // The header is 1024 bytes into the volume: two sectors back with 512-byte sectors,
            // none with 4096, where it shares sector 0 with the boot blocks. A header found at
            // sector 42 puts the volume's start at 40.
            const int64_t first = c->vol_header_sector - static_cast<int64_t>(1024 / m_uSectorSize);
            const int64_t end = first + static_cast<int64_t>(bytes / m_uSectorSize);
            if (sector < end) {
                // Of two copies with different sizes the larger total is kept; the remaining
                // fields stay those of the first.
                if (header.totalBlocks > known.totalBlocks)
                    c->vol_header->totalBlocks = header.totalBlocks;
                return;
            }
        }
        c = append_candidate();
        if (!c)
            return;
    }
    // The first header joins the current candidate, along with any nodes that were found ahead of
    // it.
    c->vol_header = std::make_unique<HFSPlusVolumeHeader>(header);
    c->vol_header_sector = sector;
    // Replaces a size guessed from file forks, and add_catalog_record() stops guessing from here
    // on.
    c->block_size = header.blockSize;
}

// One info block per candidate: a second is taken as a sign of another volume and opens a new
// candidate, or is dropped when the list is full.
void hfsfs_complete_searcher::update_data_pt_info(int64_t sector, const JournalInfoBlock& block) {
    if (m_candidates.empty()) {
        j8::log("Error:%d\n", __LINE__);
        return;
    }
    hfsfs_searched_pt_info* c = m_candidates.back().get();
    if (c->journal_info_block && !(c = append_candidate()))
        return;
    c->journal_info_block = std::make_unique<JournalInfoBlock>(block);
    c->journal_info_block_sector = sector;
}

// Works like the info block: the first is kept with its sector, a second starts a new candidate.
void hfsfs_complete_searcher::update_data_pt_info(int64_t sector, const JournalHeader& header) {
    if (m_candidates.empty()) {
        j8::log("Error:%d\n", __LINE__);
        return;
    }
    hfsfs_searched_pt_info* c = m_candidates.back().get();
    if (c->journal_header && !(c = append_candidate()))
        return;
    c->journal_header = std::make_unique<JournalHeader>(header);
    c->journal_header_sector = sector;
}

// Tries block sizes from the guess upward and, for each, distances between the volume's start and
// the catalog. Returns the start sector or -1, and depends on the files collected so far, so it
// has to run after the scan.
int64_t hfsfs_complete_searcher::start_from_allocation_file(const hfsfs_searched_pt_info& c) {
    // Without a volume header the catalog's place in the volume is unknown. newfs_hfs puts
    // the allocation file in the block after the volume header: the start is the first one
    // below the catalog's header node whose bitmap there marks block 0, the bitmap's own
    // block, the catalog's blocks and the first extent of every kept file as in use.
    const hfsfs_header_node_info& h = c.catalog_header;
    // Everything is measured from the catalog's header node; without one there is no fixed point.
    if (h.sector < 0 || !h.header.nodeSize || !m_pDevice)
        return -1;
    const uint64_t ss = m_uSectorSize;
    std::vector<HFSPlusExtentDescriptor> extents;
    for (hfsfs_file_node* node : c.nodes) {
        // Blocks of a deleted file may have been freed since, so its extents prove nothing about
        // the bitmap.
        if (!node || node->is_deleted() || node->is_dir())
            continue;
        i_data_run_container* runs = node->j8_file_node_wapper::get_data_run_list();
        DataRun* run = runs ? runs->get_first() : nullptr;
        // The bounds keep the start within 32 bits. At most 64 blocks of an extent and about 256
        // extents are tested, which limits the work per place.
        if (run && run->count > 0 && run->start >= 0 && run->start < 0xFFFFFFFFll)
            extents.push_back({static_cast<uint32_t>(run->start),
                               static_cast<uint32_t>(std::min<long long>(run->count, 64))});
        if (extents.size() >= 256)
            break;
    }
    const uint64_t catalog_bytes = static_cast<uint64_t>(h.header.totalNodes) * h.header.nodeSize;
    std::vector<uint8_t> bitmap;
    // The guess from the files' forks is the smallest block size they allow.
    for (uint64_t block = std::max<uint64_t>(c.block_size, ss); block <= 65536; block *= 2) {
        if (block % ss)
            continue;
        const uint64_t per_block = block / ss;
        const uint64_t catalog_blocks = (catalog_bytes + block - 1) / block;
        // First block after the 1536 bytes at the volume's head: block 3 with 512-byte blocks, 2
        // with 1024 and 1 with 4096.
        const uint64_t alloc_block = (kVolumeHeadBytes + block - 1) / block;
        uint64_t highest = 0;
        for (const auto& e : extents)
            highest = std::max<uint64_t>(highest, static_cast<uint64_t>(e.startBlock) + e.blockCount);
        // k blocks must fit below the header node, or the start would come out negative.
        const uint64_t limit = std::min<uint64_t>(max_start_search_blocks,
                                                  static_cast<uint64_t>(h.sector) / per_block);
        // k is the block at which the catalog would begin. It starts behind the bitmap's own block
        // and grows, so the nearest possible start is tried first.
        for (uint64_t k = alloc_block + 1; k <= limit; ++k) {
            const int64_t start = h.sector - static_cast<int64_t>(k * per_block);
            const int64_t map_sector = start + static_cast<int64_t>(alloc_block * per_block);
            // The bitmap must reach the last block to be tested, be it of a file or of the
            // catalog. The read is capped at 1 MiB, which covers 8388608 blocks.
            const uint64_t need_bits = std::max<uint64_t>(highest, k + catalog_blocks);
            const uint64_t need_bytes = std::min<uint64_t>((need_bits + 7) / 8, 1u << 20);
            const uint64_t sectors = (need_bytes + ss - 1) / ss;
            if (map_sector < 0 || static_cast<uint64_t>(map_sector) + sectors >
                                      static_cast<uint64_t>(m_llTotalSectors))
                continue;
            // One sector first: most places fail at block 0's bit.
            bitmap.assign(ss, 0);
            // A clear bit for block 0 or for the bitmap's own block rules the place out at the
            // cost of one sector.
            if (!m_pDevice->read_sector(bitmap.data(), map_sector, 1) || !bit_set(bitmap, 0) ||
                !bit_set(bitmap, alloc_block))
                continue;
            bitmap.assign(sectors * ss, 0);
            if (!m_pDevice->read_sector(bitmap.data(), map_sector, static_cast<long long>(sectors)))
                continue;
            bool all = true;
            // The catalog's blocks must all lie within the bytes read, since bit_set() reports a
            // bit past them as clear. File blocks past them are skipped instead, so a far extent
            // does not rule out a good place.
            for (uint64_t b = k; all && b < k + catalog_blocks; ++b) all = bit_set(bitmap, b);
            for (const auto& e : extents)
                for (uint64_t b = e.startBlock; all && b < uint64_t(e.startBlock) + e.blockCount; ++b)
                    all = b / 8 >= bitmap.size() || bit_set(bitmap, b);
            if (all)
                return start;
        }
    }
    return -1;
}

// Works out where the candidate's volume starts and how long it is. With a volume header the start
// follows from a structure whose block number and sector are both known; otherwise from the bitmap
// search or the journal. If nothing fits, start_sector keeps its earlier value.
void hfsfs_complete_searcher::locate(hfsfs_searched_pt_info& c) {
    const uint64_t ss = m_uSectorSize;
    if (const HFSPlusVolumeHeader* vh = c.vol_header.get()) {
        const uint64_t b = vh->blockSize;
        c.total_sectors = static_cast<int64_t>(static_cast<uint64_t>(vh->totalBlocks) * b / ss);
        c.block_size = vh->blockSize;
        // Start of the volume, given a structure's sector and its block number. Block 100 of 4096
        // bytes seen at sector 840 with 512-byte sectors gives 840 - 800 = 40. The result is -1
        // when the structure was not seen or the start would lie before the device.
        auto from = [&](int64_t sector, uint64_t block) -> int64_t {
            if (sector < 0)
                return -1;
            const uint64_t offset = block * b / ss;
            return offset <= static_cast<uint64_t>(sector) ? sector - static_cast<int64_t>(offset)
                                                           : -1;
        };
        // The catalog's header node is asked first, then the journal info block, then the extents
        // tree; each is tried only if the one before gave no start. journalInfoBlock 0 means that
        // the volume names none.
        int64_t start = from(c.catalog_header_node_sector, vh->catalogFile.extents.extents[0].startBlock);
        if (start < 0 && vh->journalInfoBlock)
            start = from(c.journal_info_block_sector, vh->journalInfoBlock);
        if (start < 0)
            start = from(c.extents_header_node_sector, vh->extentsFile.extents.extents[0].startBlock);
        if (start >= 0)
            c.start_sector = start;
        return;
    }
    int64_t start = start_from_allocation_file(c);
    if (start < 0 && c.journal_info_block && c.journal_header &&
        (c.journal_info_block->flags & kJIJournalInFSMask) &&
        c.journal_info_block->offset / ss <= static_cast<uint64_t>(c.journal_header_sector))
        // The journal info block gives the journal's byte offset in the volume.
        start = c.journal_header_sector - static_cast<int64_t>(c.journal_info_block->offset / ss);
    // The volume's length is unknown without its header, so the rest of the device is assumed.
    if (start >= 0) {
        c.start_sector = start;
        c.total_sectors = m_llTotalSectors - start;
    }
}

// Hands the candidates to the builder once; further calls do nothing until reset_searcher(). It
// belongs after the last block, since a live record may still replace a loose one until then.
void hfsfs_complete_searcher::flush_searched_info() {
    if (m_flushed)
        return;
    m_flushed = true;
    for (auto& pointer : m_candidates) {
        hfsfs_searched_pt_info& c = *pointer;
        // Without files there is no tree to show. Such a candidate is not located either, but
        // get_searched_pt() still reports it if it has a volume header.
        if (c.files_found == 0)
            continue;
        locate(c);
        // The position found by locate() is still wanted by get_searched_pt() when there is no
        // builder.
        if (!m_pBuilder)
            continue;
        const bool hfsx = c.vol_header && c.vol_header->signature == kHFSXSigWord;
        char suffix[96];
        std::snprintf(suffix, sizeof suffix, " (%s at sector %lld)", hfsx ? "HFSX" : "HFS+",
                      static_cast<long long>(c.start_sector));
        found_volume_desc desc;
        desc.start_sector = c.start_sector;
        desc.total_sectors = c.total_sectors;
        desc.first_data_sector = c.start_sector;
        desc.sector_size = m_uSectorSize;
        // Comes out as 0 when neither a header nor a file fork gave a block size.
        desc.sectors_per_cluster = c.block_size / m_uSectorSize;
        desc.kind = FS_HFSPLUS;
        // Evidence: a volume header, the catalog's header node, a journal.
        desc.score = (c.vol_header ? 50 : 0) + (c.catalog_header_node_sector >= 0 ? 40 : 0) +
                     (c.journal_info_block || c.journal_header ? 10 : 0);
        // The order matters: the tree must exist before nodes are added to it, and the flush
        // closes this tree before the next candidate opens its own.
        m_pBuilder->add_volume_tree(SEARCHER_HFSPLUS, kHFSRootFolderID, suffix, desc);
        for (hfsfs_file_node*& node : c.nodes) {
            if (!node)
                continue;
            // A true result passes ownership to the builder. Clearing the slot keeps the
            // destructor from releasing the node a second time.
            if (m_pBuilder->add_file_node(node, SEARCHER_HFSPLUS))
                node = nullptr;  // the builder's now
        }
        m_pBuilder->flush_dir_tree_build(SEARCHER_HFSPLUS);
        // Nodes the builder refused still belong to the candidate and are released here.
        for (hfsfs_file_node*& node : c.nodes)
            if (node) {
                node->j8_release();
                node = nullptr;
            }
        // The maps point to slots that are now empty, and the scan is over, so their memory is
        // given back.
        c.live_ids.clear();
        c.loose_ids.clear();
    }
}

// With a null out or too small a count, nothing is written and the needed number is returned, so a
// caller can ask first and then supply the array. The entries are allocated here and pass to the
// caller.
int hfsfs_complete_searcher::get_searched_pt(searched_pt_info** out, int count) {
    std::vector<const hfsfs_searched_pt_info*> reported;
    for (const auto& c : m_candidates)
        if (c->files_found || c->vol_header)
            reported.push_back(c.get());
    const int n = static_cast<int>(reported.size());
    if (!out || count < n)
        return n;
    for (int i = 0; i < n; ++i) {
        const hfsfs_searched_pt_info& c = *reported[static_cast<size_t>(i)];
        auto* info = new searched_pt_info(m_uSectorSize);
        // Index of the candidate, not of the output entry: it matches the partition number in the
        // file nodes and may have gaps where candidates were left out.
        info->index = static_cast<uint16_t>(c.index);
        info->first_data_sector = c.start_sector;
        info->start_sector = c.start_sector;
        info->total_sectors = c.total_sectors;
        info->kind = FS_HFSPLUS;
        info->sectors_per_cluster = c.block_size / info->sector_size;
        // No block size was found, so 4096-byte blocks are assumed: 8 sectors of 512 bytes, and at
        // least 1 when a sector is larger than that.
        if (info->sectors_per_cluster == 0) {
            j8::log("Warn:SectorsperCluster calc Error!\n");
            info->sectors_per_cluster = std::max(1u, 4096 / info->sector_size);
        }
        out[i] = info;
    }
    return n;
}

// Asks the candidates in their order and takes the first hit, without regard to which volume the
// key came from. The code of a single lookup is not passed on; found is the answer.
j8_result hfsfs_complete_searcher::search_deleted_extents(const BTKey* key,
                                                          HFSPlusSearchResult& result,
                                                          hfs_record_ptr* record) {
    result.found = 0;
    for (auto& c : m_candidates) {
        c->records.search_deleted_extents(key, result, record);
        if (result.found)
            return 0;
    }
    return 0;
}

// As with the records of a candidate, a scan has no live tree to search.
j8_result hfsfs_complete_searcher::search_btree(int, const BTKey*, HFSPlusSearchResult& result,
                                                hfs_record_ptr*) {
    result.found = 0;
    return 0;
}
