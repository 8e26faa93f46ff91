// The HFS Plus volume: header, special files read through their extents and the entry
// points of the three B-trees (TN1150).

#include "HFSPlus/HFSPlusLib/hfs_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "HFSPlus/HFSPlusSearch/hfs_journal.h"
#include "include/j8_log.h"
#include "include/storage_device.h"

namespace {

// Each overflow record maps up to eight more extents; a fork needing more records than
// this is damage (a real file this fragmented would hold half a million extents).
constexpr unsigned kMaxOverflowRecords = 1u << 16;

void log_location(uint64_t offset, uint64_t length, const char* size_label) {
    j8::log("Location%llu%s%llu\n", static_cast<unsigned long long>(offset), size_label,
            static_cast<unsigned long long>(length));
}

BTKey catalog_key(uint32_t parent, const std::u16string& name) {
    BTKey key;
    key.catalog = HFSPlusCatalogKey{};
    key.catalog.parentID = parent;
    const size_t units = std::min<size_t>(name.size(), kHFSMaxNameUnits);
    key.catalog.nodeName.length = static_cast<uint16_t>(units);
    for (size_t i = 0; i < units; ++i) key.catalog.nodeName.unicode[i] = name[i];
    key.catalog.keyLength = static_cast<uint16_t>(6 + 2 * units);
    return key;
}

}  // namespace

// ---- progress ----

hfsfs_progress_wapper::hfsfs_progress_wapper(i_progress_wapper* progress)
    : progress_(progress), info_(std::make_unique<_PROGRESS_INFO>()) {}

hfsfs_progress_wapper::~hfsfs_progress_wapper() {
    info_->state = PROGRESS_FINISHED;
    if (progress_)
        progress_->update_progress(info_.get());
}

// Handed on every 64 records (the receiver takes a lock and the time for each), and at
// the end by the destructor.
void hfsfs_progress_wapper::update_progress() {
    info_->current += 1;
    if (progress_ && info_->current % 64 == 1)
        progress_->update_progress(info_.get());
}

// ---- fork extents ----

bool collect_fork_extents(hfsfs_extents_container* container, uint32_t fileId, uint8_t fork_type,
                          const HFSPlusForkData& fork,
                          std::vector<HFSPlusExtentDescriptor>& extents, bool use_deleted) {
    extents.clear();
    uint64_t left = fork.totalBlocks;
    uint64_t mapped = 0;
    auto take = [&](const HFSPlusExtentRecord& record) {
        for (const auto& extent : record.extents) {
            if (left == 0)
                return;
            if (extent.blockCount == 0)
                continue;
            extents.push_back(extent);
            mapped += extent.blockCount;
            left -= std::min<uint64_t>(extent.blockCount, left);
        }
    };
    take(fork.extents);
    for (unsigned records = 0; left > 0; ++records) {
        // Overflow records are keyed by the blocks mapped so far; the extents file cannot
        // have its own overflow records, and a record that maps nothing ends the chain.
        if (!container || fileId == kHFSExtentsFileID || records >= kMaxOverflowRecords ||
            mapped > 0xFFFFFFFFu)
            return false;
        BTKey key;
        key.extent = HFSPlusExtentKey{};
        key.extent.keyLength = 10;
        key.extent.forkType = fork_type;
        key.extent.fileID = fileId;
        key.extent.startBlock = static_cast<uint32_t>(mapped);
        HFSPlusSearchResult result;
        hfs_record_ptr record;
        container->search_btree(kHFSExtentsFileID, &key, result, &record);
        if ((!result.found || !record) && use_deleted) {
            record.reset();
            result = HFSPlusSearchResult{};
            container->search_deleted_extents(&key, result, &record);
        }
        if (!result.found || !record)
            return false;
        const uint64_t before = mapped;
        take(record->extents);
        if (mapped == before)
            return false;
    }
    return true;
}

// ---- special files ----

hfsfs_raw_file::hfsfs_raw_file(hfsfs_vol_wapper* volume, uint32_t fileId,
                               const HFSPlusForkData& fork)
    : volume_(volume), file_id_(fileId) {
    if (!volume) {
        last_err_ = HFS_ERROR(hfs_kind_bad_argument);
        return;
    }
    if (fork.totalBlocks == 0)
        return;
    if (!collect_fork_extents(volume, fileId, kHFSDataForkType, fork, extents_, false))
        last_err_ = HFS_ERROR(hfs_kind_invalid);
}

uint64_t hfsfs_raw_file::mapped_bytes() const {
    const uint64_t block = volume_ ? volume_->block_size() : 0;
    uint64_t total = 0;
    for (const auto& extent : extents_) total += extent.blockCount * block;
    return total;
}

uint64_t hfsfs_raw_file::read_data(uint64_t offset, uint8_t* buffer, uint64_t length) {
    return read_from_disk(offset, buffer, length);
}

uint64_t hfsfs_raw_file::read_from_disk(uint64_t offset, uint8_t* buffer, uint64_t length) {
    if (length == 0)
        return 0;
    if (!volume_ || !volume_->vol_header()) {
        last_err_ = volume_ ? HFS_PASS(volume_->get_last_err()) : HFS_ERROR(hfs_kind_absent);
        log_location(offset, length, "Size");
        return 0;
    }
    if (extents_.empty() || !buffer) {
        last_err_ = HFS_ERROR(hfs_kind_absent);
        log_location(offset, length, "Size");
        return 0;
    }
    const uint64_t block = volume_->block_size();
    uint64_t delivered = 0;
    uint64_t extent_start = 0;  // file offset of the current extent
    for (const auto& extent : extents_) {
        const uint64_t extent_bytes = extent.blockCount * block;
        const uint64_t position = offset + delivered;
        if (position >= extent_start + extent_bytes) {
            extent_start += extent_bytes;
            continue;
        }
        const uint64_t within = position - extent_start;
        const uint64_t take = std::min(extent_bytes - within, length - delivered);
        const uint64_t got =
            volume_->read_data(extent.startBlock * block + within, buffer + delivered, take);
        delivered += got;
        if (got != take) {
            last_err_ = HFS_ERROR(hfs_kind_short_read);
            log_location(offset, length, "Size");
            return delivered;
        }
        if (delivered == length)
            return delivered;
        extent_start += extent_bytes;
    }
    last_err_ = HFS_ERROR(hfs_kind_invalid);
    log_location(offset, length, "Size");
    return delivered;
}

// ---- the volume ----

hfsfs_vol_wapper::hfsfs_vol_wapper(i_storage_device_object* device) : device_(device) {
    last_err_ = open();
}

hfsfs_vol_wapper::~hfsfs_vol_wapper() {
    // Trees before the files they read.
    catalog_tree_.reset();
    attr_tree_.reset();
    extents_tree_.reset();
}

j8_result hfsfs_vol_wapper::open() {
    if (!device_)
        return HFS_ERROR(hfs_kind_bad_argument);
    const int sector_size = device_->get_sector_size();
    if (sector_size <= 0)
        return HFS_ERROR(hfs_kind_invalid);
    sector_size_ = static_cast<uint32_t>(sector_size);
    if (j8_result code = read_vol_header())
        return HFS_PASS(code);
    // A journal that cannot be used keeps its reason to itself; the volume opens anyway.
    journal_ = std::make_unique<hfsfs_journal_wapper>(this);
    extents_file_ = std::make_unique<hfsfs_raw_file>(this, kHFSExtentsFileID, header_->extentsFile);
    extents_tree_ = std::make_unique<hfsfs_extents_wapper>(this, extents_file_.get());
    attr_file_ =
        std::make_unique<hfsfs_raw_file>(this, kHFSAttributesFileID, header_->attributesFile);
    attr_tree_ = std::make_unique<hfsfs_attr_wapper>(this, attr_file_.get());
    // The catalog is read as it is walked (leaves in groups, hfs_btree.h), never kept
    // whole: its memory does not grow with the volume.
    catalog_file_ =
        std::make_unique<hfsfs_raw_file>(this, kHFSCatalogFileID, header_->catalogFile);
    catalog_tree_ = std::make_unique<hfsfs_catalog_wapper>(this, catalog_file_.get());
    const BTHeaderRec* header = catalog_tree_->get_header_record();
    if (!header)
        return HFS_ERROR(hfs_kind_invalid);
    key_compare_type_ = header->keyCompareType;
    return 0;
}

j8_result hfsfs_vol_wapper::read_vol_header() {
    uint8_t raw[kVolumeHeaderSize];
    if (read_data(kVolumeHeaderOffset, raw, sizeof raw) != sizeof raw)
        return HFS_ERROR(hfs_kind_short_read);
    auto header = std::make_unique<HFSPlusVolumeHeader>();
    if (j8_result code = flip_vol_header(raw, sizeof raw, header.get()))
        return HFS_PASS(code);
    header_ = std::move(header);
    return 0;
}

uint64_t hfsfs_vol_wapper::read_data(uint64_t byteOffset, void* buffer, uint64_t length) {
    auto fail = [&](unsigned kind, uint64_t delivered) {
        last_err_ =
            format_error(make_result(j8_module_hfs, __LINE__, kind), __FILE__, __LINE__, __func__);
        log_location(byteOffset, length, "Size:");
        return delivered;
    };
    if (length == 0)
        return 0;
    if (!device_ || !buffer || sector_size_ == 0)
        return fail(hfs_kind_read_failed, 0);
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t sector = sector_size_;
    uint64_t delivered = 0;
    uint64_t next = byteOffset / sector;
    const uint64_t head = byteOffset % sector;
    std::vector<uint8_t> scratch;
    if (head || length < sector) {
        try {
            scratch.resize(sector);
        } catch (const std::bad_alloc&) {
            return fail(hfs_kind_no_memory, 0);
        }
    }
    if (head) {
        if (!device_->read_sector(scratch.data(), static_cast<long long>(next), 1))
            return fail(hfs_kind_read_failed, 0);
        delivered = std::min(sector - head, length);
        std::memcpy(out, scratch.data() + head, delivered);
        ++next;
    }
    const uint64_t whole = (length - delivered) / sector;
    if (whole) {
        if (!device_->read_sector(out + delivered, static_cast<long long>(next),
                                  static_cast<long long>(whole)))
            return fail(hfs_kind_read_failed, delivered);
        delivered += whole * sector;
        next += whole;
    }
    if (delivered < length) {
        if (scratch.empty())
            scratch.resize(sector);
        if (!device_->read_sector(scratch.data(), static_cast<long long>(next), 1))
            return fail(hfs_kind_read_failed, delivered);
        std::memcpy(out + delivered, scratch.data(), length - delivered);
        delivered = length;
    }
    return delivered;
}

IHFSPlusBTreeOption* hfsfs_vol_wapper::tree(int id) {
    switch (id) {
        case kHFSExtentsFileID:
            return extents_tree_.get();
        case kHFSCatalogFileID:
            return catalog_tree_.get();
        case kHFSAttributesFileID:
            return attr_tree_.get();
        default:
            return nullptr;
    }
}

j8_result hfsfs_vol_wapper::search_btree(int tree_id, const BTKey* key, HFSPlusSearchResult& result,
                                         hfs_record_ptr* record) {
    if (tree_id != kHFSExtentsFileID && tree_id != kHFSCatalogFileID &&
        tree_id != kHFSAttributesFileID)
        return HFS_ERROR(hfs_kind_bad_tree);
    auto* option = static_cast<hfsfs_btree_option_wapper*>(tree(tree_id));
    if (!option)
        return HFS_ERROR(hfs_kind_absent);
    return option->search_btree(key, result, record);
}

j8_result hfsfs_vol_wapper::traverse(int tree_id, i_dir_tree_builder* builder,
                                     hfsfs_progress_wapper* progress) {
    if (tree_id != kHFSCatalogFileID)
        return HFS_ERROR(hfs_kind_bad_tree);
    if (!catalog_tree_)
        return HFS_ERROR(hfs_kind_absent);
    return catalog_tree_->traverse(builder, progress);
}

bool hfsfs_vol_wapper::is_belonged_2_file(uint32_t fileId, const HFSPlusForkData& fork,
                                          uint64_t byteOffset) {
    std::vector<HFSPlusExtentDescriptor> extents;
    if (!collect_fork_extents(this, fileId, kHFSDataForkType, fork, extents, false)) {
        last_err_ = HFS_ERROR(hfs_kind_invalid);
        return false;
    }
    const uint64_t block = block_size();
    for (const auto& extent : extents) {
        const uint64_t first = extent.startBlock * block;
        const uint64_t end = (static_cast<uint64_t>(extent.startBlock) + extent.blockCount) * block;
        if (first <= byteOffset && byteOffset < end)
            return true;
    }
    return false;
}

uint32_t hfsfs_vol_wapper::get_node_belonged_file(uint64_t byteOffset) {
    if (!header_) {
        last_err_ = HFS_ERROR(hfs_kind_absent);
        return 0;
    }
    const std::pair<uint32_t, const HFSPlusForkData*> forks[] = {
        {kHFSCatalogFileID, &header_->catalogFile},
        {kHFSExtentsFileID, &header_->extentsFile},
        {kHFSAttributesFileID, &header_->attributesFile},
        {kHFSAllocationFileID, &header_->allocationFile},
        {kHFSStartupFileID, &header_->startupFile},
    };
    for (const auto& [id, fork] : forks)
        if (is_belonged_2_file(id, *fork, byteOffset))
            return id;
    return 0;
}

namespace {
j8_result find_collected(std::vector<hfs_collected_record>& collection, int tree, const BTKey* key,
                         HFSPlusSearchResult& result, hfs_record_ptr* record,
                         uint8_t compare_type) {
    result.found = 0;
    if (!key)
        return make_result(j8_module_hfs, __LINE__, hfs_kind_bad_argument);
    for (auto& entry : collection) {
        if (!entry.key || !entry.record)
            continue;
        int order = 1;
        if (tree == kHFSCatalogFileID)
            order = hfsfs_catalog_wapper::compare_key(entry.key.get(), key, compare_type);
        else if (tree == kHFSExtentsFileID)
            order = hfsfs_extents_wapper::compare_key(entry.key.get(), key);
        else
            order = hfsfs_attr_wapper::compare_key(entry.key.get(), key);
        if (order != 0)
            continue;
        result.found = 1;
        if (record) {
            if (tree == kHFSCatalogFileID)
                *record = hfsfs_catalog_wapper::clone_record(entry.record.get());
            else if (tree == kHFSExtentsFileID)
                *record = hfsfs_extents_wapper::clone_record(entry.record.get());
            else
                *record = hfsfs_attr_wapper::clone_record(entry.record.get());
        }
        return 0;
    }
    return 0;
}
}  // namespace

j8_result hfsfs_vol_wapper::search_deleted_catalog(const BTKey* key, HFSPlusSearchResult& result,
                                                   hfs_record_ptr* record) {
    return find_collected(deleted_catalog_, kHFSCatalogFileID, key, result, record,
                          key_compare_type_);
}

j8_result hfsfs_vol_wapper::search_deleted_extents(const BTKey* key, HFSPlusSearchResult& result,
                                                   hfs_record_ptr* record) {
    return find_collected(deleted_extents_, kHFSExtentsFileID, key, result, record,
                          key_compare_type_);
}

j8_result hfsfs_vol_wapper::search_deleted_attrs(const BTKey* key, HFSPlusSearchResult& result,
                                                 hfs_record_ptr* record) {
    return find_collected(deleted_attrs_, kHFSAttributesFileID, key, result, record,
                          key_compare_type_);
}

uint32_t hfsfs_vol_wapper::get_attr(uint32_t fileId, const char* name, std::vector<uint8_t>* data) {
    if (!name || !attr_tree_ || !attr_tree_->get_header_record())
        return 0;
    BTKey key;
    key.attr = HFSPlusAttrKey{};
    key.attr.fileID = fileId;
    const size_t units = std::min<size_t>(std::strlen(name), kHFSMaxNameUnits);
    key.attr.attrNameLen = static_cast<uint16_t>(units);
    for (size_t i = 0; i < units; ++i) key.attr.attrName[i] = static_cast<uint8_t>(name[i]);
    key.attr.keyLength = static_cast<uint16_t>(12 + 2 * units);
    HFSPlusSearchResult result;
    hfs_record_ptr record;
    search_btree(kHFSAttributesFileID, &key, result, &record);
    if (!result.found || !record) {
        record.reset();
        search_deleted_attrs(&key, result, &record);
    }
    if (!result.found || !record)
        return 0;
    if (record->attr.recordType != kHFSPlusAttrInlineData) {
        std::fprintf(stderr, "unsupported attribute node format\n");
        return 0;
    }
    if (data)
        *data = record->attr.attrData;
    return static_cast<uint32_t>(record->attr.attrData.size());
}

bool hfsfs_vol_wapper::find_hard_link_target(uint32_t inodeNumber, HFSPlusCatalogFile& target) {
    if (!catalog_tree_ || !catalog_tree_->get_header_record())
        return false;
    if (private_folder_id_ == 0) {
        private_folder_id_ = 1;
        const std::u16string name = std::u16string(4, u'\0') + u"HFS+ Private Data";
        BTKey key = catalog_key(kHFSRootFolderID, name);
        HFSPlusSearchResult result;
        hfs_record_ptr record;
        search_btree(kHFSCatalogFileID, &key, result, &record);
        if (result.found && record && record->catalog.recordType == kHFSPlusFolderRecord &&
            record->catalog.folder.folderID > kHFSRootFolderID)
            private_folder_id_ = record->catalog.folder.folderID;
    }
    if (private_folder_id_ == 1)
        return false;
    const std::string digits = "iNode" + std::to_string(inodeNumber);
    BTKey key = catalog_key(private_folder_id_, std::u16string(digits.begin(), digits.end()));
    HFSPlusSearchResult result;
    hfs_record_ptr record;
    search_btree(kHFSCatalogFileID, &key, result, &record);
    if (!result.found || !record || record->catalog.recordType != kHFSPlusFileRecord)
        return false;
    target = record->catalog.file;
    return true;
}
