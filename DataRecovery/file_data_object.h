#pragma once
// The general reader of a found file: its bytes, read through its data runs in the
// allocation units of its partition. Holds no lock; used through its extractor only.

#include <memory>
#include <vector>

#include "Utility/file_node.h"
#include "include/IFileReader.h"
#include "include/data_recovery.h"
#include "include/fs_searcher.h"
#include "include/storage_device.h"

class file_data_object final : public IFileReader {
public:
    static constexpr unsigned int buffer_size = 4194304;
    static constexpr long long largest_unit = 33554432;

    file_data_object() = default;
    // Device, node and run list are not owned; they must outlive the reader.
    signed char j8_open(i_storage_device_object* device, j8_file_node_wapper* node,
                        searched_pt_info* partition);
    void j8_close();

    // Bytes delivered from position on; fewer than asked when the runs end before the
    // file does, 0 on a failed device read or a bad position.
    unsigned int read_data(long long position, char* out, unsigned int length) override;
    IFileReader* clone() override;
    long long get_data_length() const override;
    // Bytes of the file that its runs place somewhere (holes included); what lies past
    // them has no place on the device.
    unsigned long long covered_length() const;
    void j8_release() override { delete this; }

private:
    i_data_run_container* runs_ = nullptr;
    i_storage_device_object* device_ = nullptr;
    j8_file_node_wapper* node_ = nullptr;
    unsigned int unit_size_ = 0;
    unsigned int sectors_per_unit_ = 0;
    long long file_length_ = 0;
    long long first_data_sector_ = 0;
    // Grows the buffer to at least bytes; false when that fails.
    bool ensure_buffer(long long bytes);

    std::unique_ptr<char[]> buffer_;  // for pieces that do not fill whole sectors
    long long buffer_capacity_ = 0;
};

// The stretches of node's data (bytes from the file's start, in order, merged) that lie on
// sectors the device says it cannot serve, placed through the node's runs on partition as
// file_data_object reads them; nothing is read. Bytes past the runs have no place and are
// not listed. False when it cannot be told (no runs, a unit that cannot be, a device that
// does not say).
bool find_unserved_file_ranges(i_storage_device_object* device, j8_file_node_wapper* node,
                               const searched_pt_info& partition,
                               std::vector<file_byte_range>& out);
