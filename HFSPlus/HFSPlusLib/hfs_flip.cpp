// Big-endian HFS Plus records (TN1150) decoded field by field into host order.

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "HFSPlus/HFSPlusLib/hfs_format.h"
#include "Utility/byte_cursor.h"

namespace {

// Turns raw big-endian HFS Plus bytes into host-order structures and judges whether a volume
// header is plausible. The flip functions hand their bytes to a shared decode helper, which checks
// pointers and length, runs a reader over a byte cursor and reports failure; only the catalog key
// does this work itself. Readers consume fields strictly in statement order, so that order is the
// disk layout. Nothing is kept between calls, and record types are decoded but not checked, so the
// caller must pick the decoder that fits the record.
constexpr uint16_t kSlash = 0x002F;
constexpr uint16_t kColon = 0x003A;

// The line comes from the flip function through __LINE__, so a failure code points at the decoder
// that was called and not at the shared helper.
j8_result bad_argument(unsigned line) {
    return make_result(j8_module_hfs, line, hfs_kind_bad_argument);
}

// These overloads nest, so one must be declared before any other that calls it. Swapping two
// statements still compiles but shifts every field after them.
void read(byte_cursor& c, HFSPlusExtentDescriptor& out) {
    out.startBlock = c.u32be();
    out.blockCount = c.u32be();
}
void read(byte_cursor& c, HFSPlusExtentRecord& out) {
    // All eight descriptors are read, used or not, so a record always takes 8 * 8 = 64 bytes.
    for (auto& extent : out.extents) read(c, extent);
}
// Takes 8 + 4 + 4 + 64 = 80 bytes. logicalSize counts bytes while totalBlocks counts allocation
// blocks; the two are not compared here.
void read(byte_cursor& c, HFSPlusForkData& out) {
    out.logicalSize = c.u64be();
    out.clumpSize = c.u32be();
    out.totalBlocks = c.u32be();
    read(c, out.extents);
}
void read(byte_cursor& c, Point& out) {
    out.v = c.i16be();
    out.h = c.i16be();
}
void read(byte_cursor& c, Rect& out) {
    out.top = c.i16be();
    out.left = c.i16be();
    out.bottom = c.i16be();
    out.right = c.i16be();
}
// Takes 16 bytes. The two flag fields are single bytes and have no byte order to convert.
void read(byte_cursor& c, HFSPlusBSDInfo& out) {
    out.ownerID = c.u32be();
    out.groupID = c.u32be();
    out.adminFlags = c.u8();
    out.ownerFlags = c.u8();
    out.fileMode = c.u16be();
    out.special = c.u32be();
}
void read(byte_cursor& c, FileInfo& out) {
    out.fileType = c.u32be();
    out.fileCreator = c.u32be();
    out.finderFlags = c.u16be();
    read(c, out.location);
    out.reservedField = c.u16be();
}
void read(byte_cursor& c, ExtendedFileInfo& out) {
    for (auto& word : out.reserved1) word = c.i16be();
    out.extendedFinderFlags = c.u16be();
    out.reserved2 = c.i16be();
    out.putAwayFolderID = c.i32be();
}
// Rect 8, flags 2, point 4 and the reserved word 2 make 16 bytes, the same as FileInfo, so the
// fields after it sit at the same offsets in folder and file records.
void read(byte_cursor& c, FolderInfo& out) {
    read(c, out.windowBounds);
    out.finderFlags = c.u16be();
    read(c, out.location);
    out.reservedField = c.u16be();
}
void read(byte_cursor& c, ExtendedFolderInfo& out) {
    read(c, out.scrollPosition);
    out.reserved1 = c.i32be();
    out.extendedFinderFlags = c.u16be();
    out.reserved2 = c.i16be();
    out.putAwayFolderID = c.i32be();
}

// A name of up to 255 units: the count, then as many units as the bytes hold. A unit '/'
// becomes ':'. Units the record does not hold are left 0 and the count is cut to match.
void read_name(byte_cursor& c, uint16_t& count, uint16_t* units) {
    count = c.u16be();
    // Without a count there is nothing to bound the copy. The units stay as they were, and a
    // caller using decode throws the partial value away.
    if (c.failed())
        return;
    size_t wanted = std::min<size_t>(count, kHFSMaxNameUnits);
    // Halving rounds down, so an odd last byte is ignored. A stored count of 300 with 21 bytes
    // left becomes 255 by the first limit and 10 by this one.
    wanted = std::min(wanted, c.remaining() / 2);
    count = static_cast<uint16_t>(wanted);
    const std::span<const uint8_t> raw = c.bytes(2 * wanted);
    for (size_t i = 0; i < wanted; ++i) {
        // Bytes 00 2F give 0x002F, a '/', which is stored as 0x003A. A '/' would otherwise read as
        // a path separator in a POSIX name.
        const uint16_t unit = static_cast<uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
        units[i] = unit == kSlash ? kColon : unit;
    }
    // Clears what a longer name may have left behind, since the catalog key decoder writes into
    // the caller's structure without resetting it first.
    std::fill(units + wanted, units + kHFSMaxNameUnits, uint16_t{0});
}

// Decodes into a local value and copies it out only on success, so a failed call leaves out
// untouched. needed is only the minimum length: records ending in a name may go on past it.
template <typename T, typename Reader>
j8_result decode(const uint8_t* raw, size_t length, T* out, size_t needed, unsigned line,
                 Reader reader) {
    if (!raw || !out || length < needed)
        return bad_argument(line);
    // The cursor spans all of length, not just needed, so that a name after the fixed fields can
    // be reached.
    byte_cursor c(raw, length);
    T value{};
    reader(c, value);
    // One check after the whole reader is enough only because the cursor remembers an earlier
    // failed read.
    if (c.failed())
        return bad_argument(line);
    *out = value;
    return 0;
}

// For readers of exactly needed bytes: with that many at hand the cursor cannot fail, so
// out is written in place (every field of T is read).
template <typename T, typename Reader>
j8_result decode_fixed(const uint8_t* raw, size_t length, T* out, size_t needed, unsigned line,
                       Reader reader) {
    // This test is what protects out: it runs before anything is written, so a null pointer or
    // short input leaves the structure as it was.
    if (!raw || !out || length < needed)
        return bad_argument(line);
    // Limited to needed, so bytes after the record are out of reach. A reader changed to take more
    // than needed would fail here with out already partly overwritten.
    byte_cursor c(raw, needed);
    reader(c, *out);
    return c.failed() ? bad_argument(line) : 0;
}

// For decoders that return nothing. On a null pointer or too few bytes out keeps its old content
// and the caller is not told, so a caller that must notice has to set out to a known value first.
template <typename T>
void decode_plain(const uint8_t* raw, size_t length, T* out) {
    if (!raw || !out)
        return;
    byte_cursor c(raw, length);
    T value{};
    read(c, value);
    if (c.ok())
        *out = value;
}

}  // namespace

// Bytes 12 34 56 78 with width 4 become 78 56 34 12. The caller must own width bytes at the
// pointer; a width of 0 or 1 changes nothing.
void flipEndian(uint8_t* bytes, size_t width) {
    if (!bytes)
        return;
    std::reverse(bytes, bytes + width);
}

// Fields up to writeCount take 72 bytes, the encodings bitmap 8, finderInfo 32 and the five forks
// 5 * 80 = 400, together the 512 required. Values are not judged here; is_valid_vol_header does
// that.
j8_result flip_vol_header(const uint8_t* raw, size_t length, HFSPlusVolumeHeader* out) {
    return decode(raw, length, out, kVolumeHeaderSize, __LINE__,
                  [](byte_cursor& c, HFSPlusVolumeHeader& h) {
                      h.signature = c.u16be();
                      h.version = c.u16be();
                      h.attributes = c.u32be();
                      h.lastMountedVersion = c.u32be();
                      h.journalInfoBlock = c.u32be();
                      h.createDate = c.u32be();
                      h.modifyDate = c.u32be();
                      h.backupDate = c.u32be();
                      h.checkedDate = c.u32be();
                      h.fileCount = c.u32be();
                      h.folderCount = c.u32be();
                      h.blockSize = c.u32be();
                      h.totalBlocks = c.u32be();
                      h.freeBlocks = c.u32be();
                      h.nextAllocation = c.u32be();
                      h.rsrcClumpSize = c.u32be();
                      h.dataClumpSize = c.u32be();
                      h.nextCatalogID = c.u32be();
                      h.writeCount = c.u32be();
                      h.encodingsBitmap = c.u64be();
                      for (auto& word : h.finderInfo) word = c.u32be();
                      read(c, h.allocationFile);
                      read(c, h.extentsFile);
                      read(c, h.catalogFile);
                      read(c, h.attributesFile);
                      read(c, h.startupFile);
                  });
}

j8_result flip_node_descriptor(const uint8_t* raw, size_t length, BTNodeDescriptor* out) {
    return decode(raw, length, out, kNodeDescriptorSize, __LINE__,
                  [](byte_cursor& c, BTNodeDescriptor& d) {
                      d.fLink = c.u32be();
                      d.bLink = c.u32be();
                      // Read as signed because leaf nodes are marked -1: the byte FF must compare
                      // equal to kBTLeafNode.
                      d.kind = c.i8();
                      d.height = c.u8();
                      d.numRecords = c.u16be();
                      d.reserved = c.u16be();
                  });
}

// raw must point at the header record itself, past the 14-byte node descriptor. The fields up to
// attributes take 42 bytes and the 16 reserved words 64, giving 106.
j8_result flip_btree_header_record(const uint8_t* raw, size_t length, BTHeaderRec* out) {
    return decode(raw, length, out, kHeaderRecordSize, __LINE__,
                  [](byte_cursor& c, BTHeaderRec& h) {
                      h.treeDepth = c.u16be();
                      h.rootNode = c.u32be();
                      h.leafRecords = c.u32be();
                      h.firstLeafNode = c.u32be();
                      h.lastLeafNode = c.u32be();
                      h.nodeSize = c.u16be();
                      h.maxKeyLength = c.u16be();
                      h.totalNodes = c.u32be();
                      h.freeNodes = c.u32be();
                      h.reserved1 = c.u16be();
                      h.clumpSize = c.u32be();
                      h.btreeType = c.u8();
                      h.keyCompareType = c.u8();
                      h.attributes = c.u32be();
                      for (auto& word : h.reserved3) word = c.u32be();
                  });
}

// Fixed at 12 bytes: the length word and the 10 it normally counts. keyLength is passed on as
// stored, without a check against that 10.
j8_result flip_extent_ket(const uint8_t* raw, size_t length, HFSPlusExtentKey* out) {
    return decode(raw, length, out, kExtentKeySize, __LINE__,
                  [](byte_cursor& c, HFSPlusExtentKey& k) {
                      k.keyLength = c.u16be();
                      k.forkType = c.u8();
                      k.pad = c.u8();
                      k.fileID = c.u32be();
                      k.startBlock = c.u32be();
                  });
}

j8_result flip_catalog_key(const uint8_t* raw, size_t length, HFSPlusCatalogKey* out) {
    // Eight bytes hold the fixed fields and a name count; past them nothing can fail, so
    // the key is written in place (a catalog walk decodes one per record).
    if (!raw || !out || length < 8)
        return bad_argument(__LINE__);
    // The two fixed fields take 6 of the at least 8 bytes present, so neither read can fail and no
    // failure check follows.
    byte_cursor c(raw, length);
    out->keyLength = c.u16be();
    out->parentID = c.u32be();
    // The name ends where the key does.
    byte_cursor name =
        c.sub(c.position(),
              std::min<size_t>(c.remaining(), out->keyLength >= 4 ? out->keyLength - 4u : 0u));
    // keyLength does not count its own two bytes, so the name part is keyLength minus the 4 of
    // parentID: 16 leaves 12 bytes, a count and five units. A keyLength below 4 gives 0; plain
    // unsigned subtraction would wrap to a huge number and let the name run to the end of the
    // buffer. Under two bytes there is not even a count, and the key is accepted with an empty
    // name.
    if (name.size() < 2) {
        out->nodeName.length = 0;
        std::fill(std::begin(out->nodeName.unicode), std::end(out->nodeName.unicode),
                  uint16_t{0});
        return 0;
    }
    // A damaged count is cut to the key's own bytes, while keyLength keeps its stored value, so
    // the two may disagree afterwards.
    read_name(name, out->nodeName.length, out->nodeName.unicode);
    return 0;
}

// The first 32 bytes, three 16-byte groups and two closing words make the 88 that decode_fixed
// needs. A field added to the reader must be matched in kCatalogFolderSize.
j8_result flip_catalog_folder(const uint8_t* raw, size_t length, HFSPlusCatalogFolder* out) {
    return decode_fixed(raw, length, out, kCatalogFolderSize, __LINE__,
                        [](byte_cursor& c, HFSPlusCatalogFolder& f) {
                      f.recordType = c.i16be();
                      f.flags = c.u16be();
                      f.valence = c.u32be();
                      f.folderID = c.u32be();
                      f.createDate = c.u32be();
                      f.contentModDate = c.u32be();
                      f.attributeModDate = c.u32be();
                      f.accessDate = c.u32be();
                      f.backupDate = c.u32be();
                      read(c, f.permissions);
                      read(c, f.userInfo);
                      read(c, f.finderInfo);
                      f.textEncoding = c.u32be();
                      f.reserved = c.u32be();
                  });
}

// The first 88 bytes have the sizes of a folder record's fields; two 80-byte forks follow, giving
// 248. The forks carry only their first eight extents, and further ones are not looked up here.
j8_result flip_catalog_file(const uint8_t* raw, size_t length, HFSPlusCatalogFile* out) {
    return decode_fixed(raw, length, out, kCatalogFileSize, __LINE__,
                        [](byte_cursor& c, HFSPlusCatalogFile& f) {
                      f.recordType = c.i16be();
                      f.flags = c.u16be();
                      f.reserved1 = c.u32be();
                      f.fileID = c.u32be();
                      f.createDate = c.u32be();
                      f.contentModDate = c.u32be();
                      f.attributeModDate = c.u32be();
                      f.accessDate = c.u32be();
                      f.backupDate = c.u32be();
                      read(c, f.permissions);
                      read(c, f.userInfo);
                      read(c, f.finderInfo);
                      f.textEncoding = c.u32be();
                      f.reserved2 = c.u32be();
                      read(c, f.dataFork);
                      read(c, f.resourceFork);
                  });
}

j8_result flip_catalog_thread(const uint8_t* raw, size_t length, HFSPlusCatalogThread* out) {
    // The minimum of 10 covers type, reserved word, parent and name count. No key length bounds
    // the name, so length should end where the record does: a count of 40 in a 30-byte record is
    // cut to (30 - 10) / 2 = 10 units.
    return decode(raw, length, out, 10, __LINE__, [](byte_cursor& c, HFSPlusCatalogThread& t) {
        t.recordType = c.i16be();
        t.reserved = c.i16be();
        t.parentID = c.u32be();
        read_name(c, t.nodeName.length, t.nodeName.unicode);
    });
}

j8_result flip_attr_key(const uint8_t* raw, size_t length, HFSPlusAttrKey* out) {
    // The 14 bytes are the 12 fixed ones and the name count, so a key with an empty name still
    // passes.
    return decode(raw, length, out, 14, __LINE__, [](byte_cursor& c, HFSPlusAttrKey& k) {
        k.keyLength = c.u16be();
        k.pad = c.u16be();
        k.fileID = c.u32be();
        k.startBlock = c.u32be();
        byte_cursor name =
            c.sub(c.position(),
                  std::min<size_t>(c.remaining(), k.keyLength >= 10 ? k.keyLength - 10u : 0u));
        // The 10 subtracted above are pad, fileID and startBlock: a keyLength of 20 leaves 10
        // bytes, a count and four units. The name array needs no clearing on this path, because
        // decode starts from a zeroed value.
        if (name.size() < 2) {
            k.attrNameLen = 0;
            return;
        }
        read_name(name, k.attrNameLen, k.attrName);
    });
}

// Decodes only the 16-byte head. attrSize is not compared with length, so a caller must check it
// against the record before reading the data that starts at raw + 16.
j8_result flip_attr_data(const uint8_t* raw, size_t length, HFSPlusAttrData* out) {
    return decode(raw, length, out, kAttrInlineHeadSize, __LINE__,
                  [](byte_cursor& c, HFSPlusAttrData& d) {
                      d.recordType = c.u32be();
                      d.reserved[0] = c.u32be();
                      d.reserved[1] = c.u32be();
                      d.attrSize = c.u32be();
                  });
}

j8_result flip_attr_fork_data(const uint8_t* raw, size_t length, HFSPlusAttrForkData* out) {
    return decode(raw, length, out, kAttrForkDataSize, __LINE__,
                  [](byte_cursor& c, HFSPlusAttrForkData& d) {
                      d.recordType = c.u32be();
                      d.reserved = c.u32be();
                      read(c, d.theFork);
                  });
}

// Holds eight extents but no sizes, unlike the fork form: 4 + 4 + 64 = 72 bytes.
j8_result flip_attr_extents(const uint8_t* raw, size_t length, HFSPlusAttrExtents* out) {
    return decode(raw, length, out, kAttrExtentsSize, __LINE__,
                  [](byte_cursor& c, HFSPlusAttrExtents& d) {
                      d.recordType = c.u32be();
                      d.reserved = c.u32be();
                      read(c, d.extents);
                  });
}

// Only flags, offset and size are converted; the device signature and the reserved words
// stay in the byte order they were read in.
j8_result flip_journal_info_block(const uint8_t* raw, size_t length, JournalInfoBlock* out) {
    return decode(raw, length, out, kJournalInfoBlockSize, __LINE__,
                  [](byte_cursor& c, JournalInfoBlock& j) {
                      j.flags = c.u32be();
                      // On a little-endian host this read leaves the word's bytes in memory
                      // exactly as on disk; u32be would reverse each group of four.
                      for (auto& word : j.device_signature) word = c.u32le();
                      j.offset = c.u64be();
                      j.size = c.u64be();
                      for (auto& word : j.reserved) word = c.u32le();
                  });
}

// Needs 80 bytes. Like the void functions below it, it goes through decode_plain and gives no sign
// of failure.
void flip_fork_data(const uint8_t* raw, size_t length, HFSPlusForkData* out) {
    decode_plain(raw, length, out);
}
void flip_extent_record(const uint8_t* raw, size_t length, HFSPlusExtentRecord* out) {
    decode_plain(raw, length, out);
}
void flip_extent_descriptor(const uint8_t* raw, size_t length, HFSPlusExtentDescriptor* out) {
    decode_plain(raw, length, out);
}
void flip_bsd_info(const uint8_t* raw, size_t length, HFSPlusBSDInfo* out) {
    decode_plain(raw, length, out);
}
void flip_file_info(const uint8_t* raw, size_t length, FileInfo* out) {
    decode_plain(raw, length, out);
}
void flip_extended_file_info(const uint8_t* raw, size_t length, ExtendedFileInfo* out) {
    decode_plain(raw, length, out);
}
void flip_folder_info(const uint8_t* raw, size_t length, FolderInfo* out) {
    decode_plain(raw, length, out);
}
void flip_extended_folder_info(const uint8_t* raw, size_t length, ExtendedFolderInfo* out) {
    decode_plain(raw, length, out);
}
void flip_point(const uint8_t* raw, size_t length, Point* out) {
    decode_plain(raw, length, out);
}
void flip_rect(const uint8_t* raw, size_t length, Rect* out) {
    decode_plain(raw, length, out);
}

bool is_valid_vol_header(const uint8_t* buffer, uint16_t length) {
    if (!buffer || length < kVolumeHeaderSize)
        return false;
    // length is known to suffice, and only the first 512 bytes are decoded however large the
    // buffer is.
    HFSPlusVolumeHeader header;
    if (flip_vol_header(buffer, kVolumeHeaderSize, &header) != 0)
        return false;
    // The fields are already in host order, so disk bytes 48 2B compare as 0x482B.
    if (header.signature != kHFSPlusSigWord && header.signature != kHFSXSigWord)
        return false;
    // A block size of 0 would put every allocation block at byte 0.
    if (header.blockSize == 0 || header.blockSize % 512 != 0)
        return false;
    if (header.version > 16)
        return false;
    // Zero passes, and the volume's attributes are not consulted about whether a journal exists.
    if (header.journalInfoBlock > header.totalBlocks)
        return false;
    if (header.freeBlocks > header.totalBlocks)
        return false;
    // True means only that these fields agree with each other. The forks and the real size of the
    // device were not looked at, so extents still need their own range checks.
    return true;
}
