#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "Utility/byte_cursor.h"

// Microsoft Cabinet (MS-CAB, CFHEADER): "MSCF", reserved1, cbCabinet, reserved2, coffFiles,
// reserved3, versionMinor 3 and versionMajor 1, cFolders, cFiles, flags. cbCabinet is the
// cabinet's size. A signed cabinet (Authenticode) carries a 20-byte header reserve
// (flag cfhdrRESERVE_PRESENT) whose u32 at 4 is the offset of the signature appended
// after the cabinet — cbCabinet — and whose u32 at 8 is the signature's size.
bool cab_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    if (std::memcmp(c.bytes(4).data(), "MSCF", 4) != 0)
        return false;
    const uint32_t reserved1 = c.u32le(), size = c.u32le(), reserved2 = c.u32le();
    c.skip(4);  // coffFiles
    const uint32_t reserved3 = c.u32le();
    const uint16_t version = c.u16le();
    c.skip(4);  // cFolders, cFiles
    const uint16_t flags = c.u16le();
    c.skip(4);  // setID, iCabinet
    const uint16_t header_reserve = c.u16le();
    c.skip(2);  // cbCFFolder, cbCFData
    c.skip(4);
    const uint32_t signature_offset = c.u32le(), signature_size = c.u32le();
    if (!c.ok() || reserved1 || reserved2 || reserved3 || version != 0x0103 || size == 0)
        return false;
    record.extension_index = RAW_TYPE_CAB;
    record.size = size;
    if ((flags & 0x0004) && header_reserve == 20 && signature_offset == size)
        record.size += signature_size;
    return true;
}
