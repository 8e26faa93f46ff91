#pragma once
// The journal of an HFS Plus volume (Apple TN1150, "Journal"): the journal info block, the
// journal header and the block lists of the transactions in the journal's circular
// buffer, and the collection of the catalog, extents and attributes leaf records that
// old transactions still hold.
//
// The journal header and the block list headers are in the byte order of the machine
// that wrote them; only a journal written in this machine's byte order is used. The
// journal object lives inside its volume; one thread uses them at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_volume.h"

constexpr uint32_t kJournalMagic = 0x4A4E4C78;        // "JNLx"
constexpr uint32_t kJournalEndian = 0x12345678;       // as read in the writer's byte order
constexpr uint32_t kJournaledVolumeBit = 0x00002000;  // kHFSVolumeJournaledBit (13)
constexpr uint32_t kJIJournalInFSMask = 0x00000001;
constexpr size_t kJournalHeaderSize = 44;
constexpr size_t kBlockListHeaderSize = 16;  // up to the first block info entry
constexpr size_t kBlockInfoSize = 16;

struct JournalHeader {
    uint32_t magic = 0;
    uint32_t endian = 0;
    uint64_t start = 0;  // byte offset of the oldest transaction
    uint64_t end = 0;    // byte offset just past the newest transaction
    uint64_t size = 0;   // of the whole journal, header included
    uint32_t blhdr_size = 0;
    uint32_t checksum = 0;
    uint32_t jhdr_size = 0;  // the device's sector size; the header fills one sector
};

struct JournalBlockInfo {
    uint64_t bnum = 0;   // position on the volume in units of jhdr_size
    uint32_t bsize = 0;  // bytes
    uint32_t next = 0;
};

// The fixed part of a block list header; block info entry 0 follows it and describes the
// header itself.
struct JournalBlockListHeader {
    uint16_t max_blocks = 0;
    uint16_t num_blocks = 0;
    uint32_t bytes_used = 0;
    uint32_t checksum = 0;
    uint32_t pad = 0;
};

// Decoding halves, in this machine's byte order. False when the bytes are too few.
bool parse_journal_header(std::span<const uint8_t> raw, JournalHeader& out);
bool parse_block_list_header(std::span<const uint8_t> raw, JournalBlockListHeader& out);
// Entry index of the block list header at raw (0 is the header's own entry).
bool parse_block_info(std::span<const uint8_t> raw, size_t index, JournalBlockInfo& out);

class hfsfs_journal_wapper {
public:
    // Opens the journal of volume (not owned). A volume without a usable journal leaves
    // the object without a header; get_last_err() says why.
    explicit hfsfs_journal_wapper(hfsfs_vol_wapper* volume);
    hfsfs_journal_wapper(const hfsfs_journal_wapper&) = delete;
    hfsfs_journal_wapper& operator=(const hfsfs_journal_wapper&) = delete;

    j8_result get_last_err() const { return last_err_; }
    const JournalInfoBlock* info_block() const { return info_block_.get(); }
    const JournalHeader* header() const { return header_.get(); }

    // Bytes of the journal from journalOffset on, read through the circular buffer: past
    // the journal's end reading goes on just after the journal header. Returns the bytes
    // delivered; a short piece ends the read with kind 0x501.
    uint64_t read_data(uint64_t journalOffset, uint8_t* buffer, uint64_t length);

    // Visits the whole circular buffer once, from the header's end (the oldest data) to
    // the header's end again, and collects the leaf records of old node copies that the
    // live trees no longer hold: catalog file and folder records into catalog, extents
    // records into extents, attribute records into attrs. A record seen in several
    // transactions ends with its newest copy. Without a header: success at once. A read
    // or allocation failure ends the visit; what was collected stays.
    j8_result get_deleted_record(hfsfs_progress_wapper* progress,
                                 std::vector<hfs_collected_record>& catalog,
                                 std::vector<hfs_collected_record>& extents,
                                 std::vector<hfs_collected_record>& attrs);

private:
    j8_result open();
    uint64_t wrap(uint64_t position) const;
    void collect_node(uint32_t file_id, hfsfs_btree_node& node, hfsfs_progress_wapper* progress,
                      std::vector<hfs_collected_record>& catalog,
                      std::vector<hfs_collected_record>& extents,
                      std::vector<hfs_collected_record>& attrs);

    hfsfs_vol_wapper* volume_;
    j8_result last_err_ = 0;
    std::unique_ptr<JournalInfoBlock> info_block_;
    std::unique_ptr<JournalHeader> header_;
};
