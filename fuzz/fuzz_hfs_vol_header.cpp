// The HFS+ volume header check and every big-endian record decoder over the input.
#include <cstdint>

#include "HFSPlus/HFSPlusLib/hfs_format.h"

// Runs each decoder on the same bytes from the start of the input, whether or not the others
// accepted them. Most results are dropped; the volume header and the two keys that carry names are
// also checked against limits that a successful decode has to respect.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The check takes a 16-bit length, so the size is capped first; a plain cast would turn 65536
    // into 0.
    const uint16_t length = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
    const bool valid = is_valid_vol_header(data, length);
    HFSPlusVolumeHeader header;
    // The decode comes first in the condition because it fills the header whose fields are then
    // compared, and the limits apply only if the header check passed too.
    if (flip_vol_header(data, size, &header) == 0 && valid &&
        (header.blockSize == 0 || header.freeBlocks > header.totalBlocks))
        __builtin_trap();
    BTNodeDescriptor descriptor;
    flip_node_descriptor(data, size, &descriptor);
    BTHeaderRec record;
    flip_btree_header_record(data, size, &record);
    HFSPlusCatalogKey catalog_key;
    // The name length is read only after a return of 0, which means the key was decoded.
    if (flip_catalog_key(data, size, &catalog_key) == 0 &&
        catalog_key.nodeName.length > kHFSMaxNameUnits)
        __builtin_trap();
    HFSPlusExtentKey extent_key;
    flip_extent_ket(data, size, &extent_key);
    HFSPlusAttrKey attr_key;
    if (flip_attr_key(data, size, &attr_key) == 0 && attr_key.attrNameLen > kHFSMaxNameUnits)
        __builtin_trap();
    HFSPlusCatalogFolder folder;
    flip_catalog_folder(data, size, &folder);
    HFSPlusCatalogFile file;
    flip_catalog_file(data, size, &file);
    HFSPlusCatalogThread thread;
    flip_catalog_thread(data, size, &thread);
    HFSPlusAttrData attr_data;
    flip_attr_data(data, size, &attr_data);
    HFSPlusAttrForkData attr_fork;
    flip_attr_fork_data(data, size, &attr_fork);
    HFSPlusAttrExtents attr_extents;
    flip_attr_extents(data, size, &attr_extents);
    JournalInfoBlock journal;
    flip_journal_info_block(data, size, &journal);
    return 0;
}
