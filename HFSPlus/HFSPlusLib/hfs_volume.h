#pragma once
// An HFS Plus or HFSX volume opened read-only on a device whose sector 0 is the volume's
// first sector: the volume header, the special files (extents overflow, catalog,
// attributes) and their B-trees (TN1150).
//
// The volume owns its trees, special files and record collections, never the device.
// One thread uses a volume at a time.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_btree.h"
#include "include/progress.h"

class i_storage_device_object;
class i_dir_tree_builder;
class hfsfs_journal_wapper;

// Progress of a walk, passed on to the front end's interface (not owned).
class hfsfs_progress_wapper {
public:
    explicit hfsfs_progress_wapper(i_progress_wapper* progress);
    // Reports the finished state once more.
    ~hfsfs_progress_wapper();
    hfsfs_progress_wapper(const hfsfs_progress_wapper&) = delete;
    hfsfs_progress_wapper& operator=(const hfsfs_progress_wapper&) = delete;

    void update_progress();
    i_progress_wapper* progress() const { return progress_; }
    _PROGRESS_INFO& info() { return *info_; }

private:
    i_progress_wapper* progress_;
    std::unique_ptr<_PROGRESS_INFO> info_;
};

// How file nodes find extents beyond the eight of a fork record.
class hfsfs_extents_container {
public:
    virtual ~hfsfs_extents_container() = default;
    virtual j8_result search_deleted_extents(const BTKey* key, HFSPlusSearchResult& result,
                                             hfs_record_ptr* record) = 0;
    virtual j8_result search_btree(int tree, const BTKey* key, HFSPlusSearchResult& result,
                                   hfs_record_ptr* record) = 0;
};

// A special file read through its extents.
class hfsfs_raw_file {
public:
    hfsfs_raw_file(hfsfs_vol_wapper* volume, uint32_t fileId, const HFSPlusForkData& fork);
    virtual ~hfsfs_raw_file() = default;
    // Bytes delivered into buffer from offset on.
    virtual uint64_t read_data(uint64_t offset, uint8_t* buffer, uint64_t length);
    j8_result get_last_err() const { return last_err_; }
    uint32_t file_id() const { return file_id_; }
    // Bytes the extents map (block count × block size).
    uint64_t mapped_bytes() const;

protected:
    uint64_t read_from_disk(uint64_t offset, uint8_t* buffer, uint64_t length);

    std::vector<HFSPlusExtentDescriptor> extents_;
    j8_result last_err_ = 0;
    hfsfs_vol_wapper* volume_;
    uint32_t file_id_;
};

// A key and record pair collected outside the live trees (from the journal).
struct hfs_collected_record {
    hfs_key_ptr key;
    hfs_record_ptr record;
};

class hfsfs_vol_wapper : public hfsfs_extents_container {
public:
    // Opens the volume; the outcome is get_last_err(), which the creator reads first.
    explicit hfsfs_vol_wapper(i_storage_device_object* device);
    ~hfsfs_vol_wapper() override;
    hfsfs_vol_wapper(const hfsfs_vol_wapper&) = delete;
    hfsfs_vol_wapper& operator=(const hfsfs_vol_wapper&) = delete;

    static bool is_valid_vol_header(const uint8_t* buffer, uint16_t length) {
        return ::is_valid_vol_header(buffer, length);
    }

    j8_result get_last_err() const { return last_err_; }
    j8_result read_vol_header();
    const HFSPlusVolumeHeader* vol_header() const { return header_.get(); }
    i_storage_device_object* device() const { return device_; }
    uint32_t block_size() const { return header_ ? header_->blockSize : 0; }
    uint8_t key_compare_type() const { return key_compare_type_; }

    uint64_t read_data(uint64_t byteOffset, void* buffer, uint64_t length);
    // tree 3, 4 or 8; record may be null.
    j8_result search_btree(int tree, const BTKey* key, HFSPlusSearchResult& result,
                           hfs_record_ptr* record) override;
    // Walks the catalog (tree 4 only) into the builder.
    j8_result traverse(int tree, i_dir_tree_builder* builder, hfsfs_progress_wapper* progress);
    uint32_t get_node_belonged_file(uint64_t byteOffset);
    bool is_belonged_2_file(uint32_t fileId, const HFSPlusForkData& fork, uint64_t byteOffset);

    // The size of the named attribute of fileId (0 when absent or not inline data); data
    // receives a copy of its bytes.
    uint32_t get_attr(uint32_t fileId, const char* name, std::vector<uint8_t>* data);

    // The collections of records taken from the journal, looked up by exact key.
    j8_result search_deleted_catalog(const BTKey* key, HFSPlusSearchResult& result,
                                     hfs_record_ptr* record);
    j8_result search_deleted_extents(const BTKey* key, HFSPlusSearchResult& result,
                                     hfs_record_ptr* record) override;
    j8_result search_deleted_attrs(const BTKey* key, HFSPlusSearchResult& result,
                                   hfs_record_ptr* record);
    std::vector<hfs_collected_record>& deleted_catalog() { return deleted_catalog_; }
    std::vector<hfs_collected_record>& deleted_extents() { return deleted_extents_; }
    std::vector<hfs_collected_record>& deleted_attrs() { return deleted_attrs_; }

    // The catalog file record of a hard link's target, "iNode<n>" in the private data
    // folder; false when there is none.
    bool find_hard_link_target(uint32_t inodeNumber, HFSPlusCatalogFile& target);

    hfsfs_catalog_wapper* catalog_tree() const { return catalog_tree_.get(); }
    hfsfs_extents_wapper* extents_tree() const { return extents_tree_.get(); }
    hfsfs_attr_wapper* attr_tree() const { return attr_tree_.get(); }
    hfsfs_raw_file* catalog_file() const { return catalog_file_.get(); }
    // The volume's journal (HFSPlusSearch/hfs_journal.h); without a usable journal it
    // has no header.
    hfsfs_journal_wapper* journal() const { return journal_.get(); }
    // The quick scan: records collected from the journal become deleted nodes, then the
    // live catalog is walked into builder (HFSPlusSearch/hfsfs_deleted_recovery_searcher.cpp).
    j8_result search_deleted_files(i_dir_tree_builder* builder, hfsfs_progress_wapper* progress);

private:
    j8_result open();
    IHFSPlusBTreeOption* tree(int id);

    i_storage_device_object* device_;
    j8_result last_err_ = 0;
    std::unique_ptr<HFSPlusVolumeHeader> header_;
    std::unique_ptr<hfsfs_raw_file> extents_file_;
    std::unique_ptr<hfsfs_extents_wapper> extents_tree_;
    std::unique_ptr<hfsfs_raw_file> attr_file_;
    std::unique_ptr<hfsfs_attr_wapper> attr_tree_;
    std::unique_ptr<hfsfs_raw_file> catalog_file_;
    std::unique_ptr<hfsfs_catalog_wapper> catalog_tree_;
    std::unique_ptr<hfsfs_journal_wapper> journal_;
    std::vector<hfs_collected_record> deleted_catalog_;
    std::vector<hfs_collected_record> deleted_extents_;
    std::vector<hfs_collected_record> deleted_attrs_;
    uint32_t sector_size_ = 0;
    uint8_t key_compare_type_ = 0;
    // Folder id of "\0\0\0\0HFS+ Private Data": 0 not looked up yet, 1 absent.
    uint32_t private_folder_id_ = 0;
};

// The extent descriptors of a fork, overflow records included, until totalBlocks are
// mapped. False when the overflow records run out first (extents holds what was found).
// fileId 3 cannot use overflow records. fork_type is 0x00 (data) or 0xFF (resource).
bool collect_fork_extents(hfsfs_extents_container* container, uint32_t fileId, uint8_t fork_type,
                          const HFSPlusForkData& fork,
                          std::vector<HFSPlusExtentDescriptor>& extents, bool use_deleted);
