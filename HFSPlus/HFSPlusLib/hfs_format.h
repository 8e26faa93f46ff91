#pragma once
// HFS Plus on-disk structures (Apple Technical Note TN1150, "HFS Plus Volume Format"), kept
// in host order. Device bytes are never overlaid on these structures: each flip_ function
// decodes one big-endian record field by field through the checked byte cursor into its
// host-order form. The field names are TN1150's.

#include <cstddef>
#include <cstdint>

#include "include/j8_result.h"

// Kinds of the HFS+ module (0x05).
enum hfs_kind : unsigned {
    hfs_kind_absent = 2,          // object absent or not initialised
    hfs_kind_bad_tree = 3,        // tree id other than 3, 4 or 8
    hfs_kind_no_memory = 4,       // out of memory
    hfs_kind_bad_argument = 5,    // null argument; index out of range
    hfs_kind_invalid = 6,         // invalid structure
    hfs_kind_cancelled = 0xD,     // stopped through continue_work
    hfs_kind_short_read = 0xE,    // short read of a node or volume header
    hfs_kind_read_failed = 0x501  // device read failed; extents record of a non-leaf node
};

constexpr uint16_t kHFSPlusSigWord = 0x482B;  // 'H+'
constexpr uint16_t kHFSXSigWord = 0x4858;     // 'HX'
constexpr unsigned kHFSMaxNameUnits = 255;
constexpr uint32_t kHFSRootParentID = 1;
constexpr uint32_t kHFSRootFolderID = 2;
constexpr uint32_t kHFSExtentsFileID = 3;
constexpr uint32_t kHFSCatalogFileID = 4;
constexpr uint32_t kHFSAllocationFileID = 6;
constexpr uint32_t kHFSStartupFileID = 7;
constexpr uint32_t kHFSAttributesFileID = 8;

// B-tree node kinds (BTNodeDescriptor.kind).
constexpr int8_t kBTLeafNode = -1;
constexpr int8_t kBTIndexNode = 0;
constexpr int8_t kBTHeaderNode = 1;
constexpr int8_t kBTMapNode = 2;

// Catalog record types.
constexpr int16_t kHFSPlusFolderRecord = 1;
constexpr int16_t kHFSPlusFileRecord = 2;
constexpr int16_t kHFSPlusFolderThreadRecord = 3;
constexpr int16_t kHFSPlusFileThreadRecord = 4;

// Attribute record types.
constexpr uint32_t kHFSPlusAttrInlineData = 0x10;
constexpr uint32_t kHFSPlusAttrForkData = 0x20;
constexpr uint32_t kHFSPlusAttrExtents = 0x30;

// Fork types of an extents key.
constexpr uint8_t kHFSDataForkType = 0x00;
constexpr uint8_t kHFSResourceForkType = 0xFF;

// Catalog key comparison of HFSX (HFSPlusBTHeaderRec.keyCompareType).
constexpr uint8_t kHFSCaseFolding = 0xCF;
constexpr uint8_t kHFSBinaryCompare = 0xBC;

// Sizes of the on-disk forms.
constexpr size_t kVolumeHeaderOffset = 1024;
constexpr size_t kVolumeHeaderSize = 512;
constexpr size_t kNodeDescriptorSize = 14;
constexpr size_t kHeaderRecordSize = 106;
constexpr size_t kCatalogKeyMaxSize = 518;
constexpr size_t kExtentKeySize = 12;
constexpr size_t kAttrKeyMaxSize = 524;
constexpr size_t kCatalogFolderSize = 88;
constexpr size_t kCatalogFileSize = 248;
constexpr size_t kCatalogThreadMaxSize = 520;
constexpr size_t kExtentRecordSize = 64;
constexpr size_t kAttrForkDataSize = 88;
constexpr size_t kAttrExtentsSize = 72;
constexpr size_t kAttrInlineHeadSize = 16;
constexpr size_t kJournalInfoBlockSize = 180;

struct HFSUniStr255 {
    uint16_t length = 0;
    uint16_t unicode[kHFSMaxNameUnits] = {};
};

struct HFSPlusExtentDescriptor {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};

struct HFSPlusExtentRecord {
    HFSPlusExtentDescriptor extents[8];
};

struct HFSPlusForkData {
    uint64_t logicalSize = 0;
    uint32_t clumpSize = 0;
    uint32_t totalBlocks = 0;
    HFSPlusExtentRecord extents;
};

struct HFSPlusVolumeHeader {
    uint16_t signature = 0;
    uint16_t version = 0;
    uint32_t attributes = 0;
    uint32_t lastMountedVersion = 0;
    uint32_t journalInfoBlock = 0;
    uint32_t createDate = 0;
    uint32_t modifyDate = 0;
    uint32_t backupDate = 0;
    uint32_t checkedDate = 0;
    uint32_t fileCount = 0;
    uint32_t folderCount = 0;
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint32_t freeBlocks = 0;
    uint32_t nextAllocation = 0;
    uint32_t rsrcClumpSize = 0;
    uint32_t dataClumpSize = 0;
    uint32_t nextCatalogID = 0;
    uint32_t writeCount = 0;
    uint64_t encodingsBitmap = 0;
    uint32_t finderInfo[8] = {};
    HFSPlusForkData allocationFile;
    HFSPlusForkData extentsFile;
    HFSPlusForkData catalogFile;
    HFSPlusForkData attributesFile;
    HFSPlusForkData startupFile;
};

struct BTNodeDescriptor {
    uint32_t fLink = 0;
    uint32_t bLink = 0;
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t numRecords = 0;
    uint16_t reserved = 0;
};

struct BTHeaderRec {
    uint16_t treeDepth = 0;
    uint32_t rootNode = 0;
    uint32_t leafRecords = 0;
    uint32_t firstLeafNode = 0;
    uint32_t lastLeafNode = 0;
    uint16_t nodeSize = 0;
    uint16_t maxKeyLength = 0;
    uint32_t totalNodes = 0;
    uint32_t freeNodes = 0;
    uint16_t reserved1 = 0;
    uint32_t clumpSize = 0;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0;
    uint32_t attributes = 0;
    uint32_t reserved3[16] = {};
};

struct HFSPlusCatalogKey {
    uint16_t keyLength = 0;
    uint32_t parentID = 0;
    HFSUniStr255 nodeName;
};

struct HFSPlusExtentKey {
    uint16_t keyLength = 0;
    uint8_t forkType = 0;
    uint8_t pad = 0;
    uint32_t fileID = 0;
    uint32_t startBlock = 0;
};

// TN1150 limits attribute names to 127 units; room for 255 keeps damaged keys whole.
struct HFSPlusAttrKey {
    uint16_t keyLength = 0;
    uint16_t pad = 0;
    uint32_t fileID = 0;
    uint32_t startBlock = 0;
    uint16_t attrNameLen = 0;
    uint16_t attrName[kHFSMaxNameUnits] = {};
};

// Any of the three trees' keys; which one is meant travels with the tree.
union BTKey {
    uint16_t keyLength;
    HFSPlusCatalogKey catalog;
    HFSPlusExtentKey extent;
    HFSPlusAttrKey attr;
    BTKey() : catalog() {}
};

struct Point {
    int16_t v = 0;
    int16_t h = 0;
};

struct Rect {
    int16_t top = 0;
    int16_t left = 0;
    int16_t bottom = 0;
    int16_t right = 0;
};

struct HFSPlusBSDInfo {
    uint32_t ownerID = 0;
    uint32_t groupID = 0;
    uint8_t adminFlags = 0;
    uint8_t ownerFlags = 0;
    uint16_t fileMode = 0;
    uint32_t special = 0;  // iNodeNum of a hard link, linkCount of an inode, rawDevice
};

struct FileInfo {
    uint32_t fileType = 0;
    uint32_t fileCreator = 0;
    uint16_t finderFlags = 0;
    Point location;
    uint16_t reservedField = 0;
};

struct ExtendedFileInfo {
    int16_t reserved1[4] = {};
    uint16_t extendedFinderFlags = 0;
    int16_t reserved2 = 0;
    int32_t putAwayFolderID = 0;
};

struct FolderInfo {
    Rect windowBounds;
    uint16_t finderFlags = 0;
    Point location;
    uint16_t reservedField = 0;
};

struct ExtendedFolderInfo {
    Point scrollPosition;
    int32_t reserved1 = 0;
    uint16_t extendedFinderFlags = 0;
    int16_t reserved2 = 0;
    int32_t putAwayFolderID = 0;
};

struct HFSPlusCatalogFolder {
    int16_t recordType = 0;
    uint16_t flags = 0;
    uint32_t valence = 0;
    uint32_t folderID = 0;
    uint32_t createDate = 0;
    uint32_t contentModDate = 0;
    uint32_t attributeModDate = 0;
    uint32_t accessDate = 0;
    uint32_t backupDate = 0;
    HFSPlusBSDInfo permissions;
    FolderInfo userInfo;
    ExtendedFolderInfo finderInfo;
    uint32_t textEncoding = 0;
    uint32_t reserved = 0;
};

struct HFSPlusCatalogFile {
    int16_t recordType = 0;
    uint16_t flags = 0;
    uint32_t reserved1 = 0;
    uint32_t fileID = 0;
    uint32_t createDate = 0;
    uint32_t contentModDate = 0;
    uint32_t attributeModDate = 0;
    uint32_t accessDate = 0;
    uint32_t backupDate = 0;
    HFSPlusBSDInfo permissions;
    FileInfo userInfo;
    ExtendedFileInfo finderInfo;
    uint32_t textEncoding = 0;
    uint32_t reserved2 = 0;
    HFSPlusForkData dataFork;
    HFSPlusForkData resourceFork;
};

struct HFSPlusCatalogThread {
    int16_t recordType = 0;
    int16_t reserved = 0;
    uint32_t parentID = 0;
    HFSUniStr255 nodeName;
};

// One catalog leaf record; recordType says which member is meant.
struct HFSPlusCatalogRecord {
    int16_t recordType = 0;
    HFSPlusCatalogFolder folder;
    HFSPlusCatalogFile file;
    HFSPlusCatalogThread thread;
};

struct HFSPlusAttrForkData {
    uint32_t recordType = 0;
    uint32_t reserved = 0;
    HFSPlusForkData theFork;
};

struct HFSPlusAttrExtents {
    uint32_t recordType = 0;
    uint32_t reserved = 0;
    HFSPlusExtentRecord extents;
};

// The head of an inline attribute; its attrSize bytes of data follow in HFSPlusAttrRecord.
struct HFSPlusAttrData {
    uint32_t recordType = 0;
    uint32_t reserved[2] = {};
    uint32_t attrSize = 0;
};

struct JournalInfoBlock {
    uint32_t flags = 0;
    uint32_t device_signature[8] = {};
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t reserved[32] = {};
};

// Reverses width bytes in place.
void flipEndian(uint8_t* bytes, size_t width);

// Each flip_ decodes the big-endian on-disk form at raw (length bytes available) into out.
// A null pointer, or too few bytes, gives a kind-5 code; the structures whose conversion
// the volume relies on return 0 on success. Names of catalog keys, threads and attribute
// keys read '/' (0x002F) as ':' (0x003A), their POSIX form, and are cut to what the
// record's bytes and 255 units allow.
j8_result flip_vol_header(const uint8_t* raw, size_t length, HFSPlusVolumeHeader* out);
j8_result flip_node_descriptor(const uint8_t* raw, size_t length, BTNodeDescriptor* out);
j8_result flip_btree_header_record(const uint8_t* raw, size_t length, BTHeaderRec* out);
j8_result flip_extent_ket(const uint8_t* raw, size_t length, HFSPlusExtentKey* out);
j8_result flip_catalog_key(const uint8_t* raw, size_t length, HFSPlusCatalogKey* out);
j8_result flip_catalog_folder(const uint8_t* raw, size_t length, HFSPlusCatalogFolder* out);
j8_result flip_catalog_file(const uint8_t* raw, size_t length, HFSPlusCatalogFile* out);
j8_result flip_catalog_thread(const uint8_t* raw, size_t length, HFSPlusCatalogThread* out);
j8_result flip_attr_key(const uint8_t* raw, size_t length, HFSPlusAttrKey* out);
j8_result flip_attr_data(const uint8_t* raw, size_t length, HFSPlusAttrData* out);
j8_result flip_attr_fork_data(const uint8_t* raw, size_t length, HFSPlusAttrForkData* out);
j8_result flip_attr_extents(const uint8_t* raw, size_t length, HFSPlusAttrExtents* out);
j8_result flip_journal_info_block(const uint8_t* raw, size_t length, JournalInfoBlock* out);
void flip_fork_data(const uint8_t* raw, size_t length, HFSPlusForkData* out);
void flip_extent_record(const uint8_t* raw, size_t length, HFSPlusExtentRecord* out);
void flip_extent_descriptor(const uint8_t* raw, size_t length, HFSPlusExtentDescriptor* out);
void flip_bsd_info(const uint8_t* raw, size_t length, HFSPlusBSDInfo* out);
void flip_file_info(const uint8_t* raw, size_t length, FileInfo* out);
void flip_extended_file_info(const uint8_t* raw, size_t length, ExtendedFileInfo* out);
void flip_folder_info(const uint8_t* raw, size_t length, FolderInfo* out);
void flip_extended_folder_info(const uint8_t* raw, size_t length, ExtendedFolderInfo* out);
void flip_point(const uint8_t* raw, size_t length, Point* out);
void flip_rect(const uint8_t* raw, size_t length, Rect* out);

// TN1150's sanity checks of a volume header, on the first 512 bytes at buffer: signature
// H+ or HX, blockSize a multiple of 512, version at most 16, journalInfoBlock and
// freeBlocks within totalBlocks.
bool is_valid_vol_header(const uint8_t* buffer, uint16_t length);
