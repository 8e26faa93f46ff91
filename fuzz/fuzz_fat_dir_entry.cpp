// Directory entries, the folder test and the property builder over the input.
#include "FATLib/fatfs_dir_entry.h"
#include "FATLib/fatfs_file_node.h"

// Passes the whole input to the folder test, walks it entry by entry through the name readers,
// then builds a property record from it and destroys that record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    fatfs_folder_analyzer analyzer(static_cast<uint32_t>(size));
    analyzer.analyze_buffer(data);
    // A tail shorter than one entry is skipped, while an entry's size argument runs to the end of
    // the input.
    for (size_t offset = 0; offset + fat_dir_entry_size <= size; offset += fat_dir_entry_size) {
        fatfs_dir_entry entry(data + offset, size - offset);
        entry.is_valid_fdt(true);
        std::string name;
        entry.get_long_name(name);
        entry.get_short_name(name, true);
    }
    fatfs_file_node_wapper* properties =
        fatfs_file_proterties_builder::build_property_from_dir_entry(data, size);
    fatfs_file_node_wapper::destory(properties);
    return 0;
}
