/*
 * Supplies the conversions, the header test and the ordering that the enumerators rely on.
 * Registry text becomes GUIDs, bus types and partition schemes, with a neutral value for protocols
 * and schemes that are not recognised. The sort order and the conversion to a volume record work
 * on the records attached to devices, so those must be in place before a list is sorted.
 */
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "EnumDevice/enum_device.h"
#include "Utility/byte_cursor.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool guid_from_text(const char* text, _GUID& out) {
    if (!text || std::strlen(text) != 36)
        return false;
    uint8_t bytes[16];
    size_t at = 0;
    for (size_t i = 0; i < 36;) {
        // The dashes fall between complete pairs of digits, so a pair never straddles one and the
        // last pair is at 34 and 35. A dash anywhere else fails as a hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        int high = hex_value(text[i]), low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[at++] = static_cast<uint8_t>(high * 16 + low);
        i += 2;
    }
    // Text order to GPT's mixed-endian order: the 32-bit and both 16-bit groups reversed.
    std::reverse(bytes, bytes + 4);
    // For example, "C12A7328-F81F-11D2" ends up as the bytes 28 73 2A C1, 1F F8, D2 11.
    std::swap(bytes[4], bytes[5]);
    std::swap(bytes[6], bytes[7]);
    std::memcpy(out.bytes, bytes, 16);
    return true;
}

int32_t device_id_from_numbers(unsigned major, unsigned minor) {
    // Major 8 and minor 1 give 0x801, which is 2049.
    return static_cast<int32_t>(static_cast<uint32_t>(makedev(major, minor)));
}

uint32_t bus_type_from_protocol(const char* protocol) {
    if (!protocol)
        return BUS_UNKNOWN;
    if (std::strcmp(protocol, "ATA") == 0)
        return BUS_ATA;
    if (std::strcmp(protocol, "SATA") == 0)
        return BUS_SATA;
    // Only this test is by prefix, so longer protocol names that begin with "SCSI" match too. The
    // comparisons are case-sensitive.
    if (std::strncmp(protocol, "SCSI", 4) == 0)
        return BUS_SCSI;
    if (std::strcmp(protocol, "USB") == 0)
        return BUS_USB;
    if (std::strcmp(protocol, "Virtual Interface") == 0)
        return BUS_VIRTUAL;
    return BUS_UNKNOWN;
}

uint32_t pt_scheme_from_content(const char* content) {
    if (!content)
        return PT_SCHEME_NONE;
    if (std::strcmp(content, media_scheme::gpt) == 0)
        return PT_SCHEME_GPT;
    if (std::strcmp(content, media_scheme::mbr) == 0)
        return PT_SCHEME_MBR;
    if (std::strcmp(content, media_scheme::apm) == 0)
        return PT_SCHEME_APM;
    return PT_SCHEME_NONE;
}

// ---- Core Storage header ---------------------------------------------------------------

filevault_header_wapper::filevault_header_wapper(const void* sector, size_t length) {
    // A null sector gives length 0, which is_valid() rejects.
    length_ = sector ? std::min(length, sizeof bytes_) : 0;
    if (length_)
        std::memcpy(bytes_, sector, length_);
    // CRC-32C (Castagnoli), reflected polynomial 0x82F63B78.
    for (uint32_t i = 0; i < 256; ++i) {
        // Each entry is the effect of one byte value after eight single-bit steps, so is_valid()
        // can advance a whole byte per lookup.
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        table_[i] = crc;
    }
}

bool filevault_header_wapper::is_valid() const {
    byte_cursor header(bytes_, length_);
    uint32_t checksum = header.u32le();
    uint32_t seed = header.u32le();
    header.seek(88);
    uint16_t signature = header.u16le();
    // The checksum runs to byte 511; on a shorter sector it would take in the zero padding of the
    // buffer.
    if (!header.ok() || length_ < 512)
        return false;
    // Read little-endian, 0x5343 is the byte 0x43 followed by 0x53, the text "CS". These cheap
    // tests spare most sectors the checksum.
    if (signature != 0x5343 || seed != 0xFFFFFFFFu)
        return false;
    uint32_t crc = 0xFFFFFFFFu;
    // Starting at 8 leaves out the stored checksum and seed, since a checksum cannot cover itself.
    for (size_t i = 8; i < 512; ++i) crc = table_[(crc ^ bytes_[i]) & 0xFF] ^ (crc >> 8);
    return crc == checksum;
}

// ---- ordering --------------------------------------------------------------------------

bool device_sort_algorithm::operator()(i_storage_device_object* left,
                                       i_storage_device_object* right) const {
    if (!left || !right || left->get_type() != right->get_type())
        return false;
    switch (left->get_type()) {
        case DEVICE_DISK: {
            _tagDiskInfomation* a = device_disk_info(left);
            _tagDiskInfomation* b = device_disk_info(right);
            return a && b && std::strcmp(a->bsd_name, b->bsd_name) < 0;
        }
        case DEVICE_PARTITION: {
            _tagPARTITION_INFO* a = device_partition_info(left);
            _tagPARTITION_INFO* b = device_partition_info(right);
            // Numbers compare by value, so 2 comes before 10, and the -1 of a whole-disk partition
            // comes first.
            return a && b && a->pt_index < b->pt_index;
        }
        case DEVICE_VOLUME: {
            _tagVOLUME_INFORMATION* a = device_volume_info(left);
            _tagVOLUME_INFORMATION* b = device_volume_info(right);
            return a && b && a->pt_number < b->pt_number;
        }
        default:
            return false;
    }
}

j8_result convert_ptinfo_2_volinfo(const _tagPARTITION_INFO* partition,
                                   _tagVOLUME_INFORMATION* volume) {
    if (!partition || !volume)
        return J8_RESULT(j8_module_enum_device, j8_kind_bad_argument);
    // Refusing a record already marked with a kind keeps a filled one from being overwritten;
    // nothing has been written at this point.
    if (volume->info_kind != 0)
        return J8_RESULT(j8_module_enum_device, enum_kind_record_not_fresh);
    volume->info_kind = partition->info_kind;
    volume->fs_type = partition->fs_type;
    std::memcpy(volume->fs_label, partition->fs_label, sizeof volume->fs_label);
    // A label that fills the field loses its last byte to the terminator. apm_type below gets
    // none, as it may use its full width.
    volume->fs_label[sizeof volume->fs_label - 1] = 0;
    volume->bytes_per_sector = partition->bytes_per_sector;
    volume->total_sectors = partition->total_sectors;
    volume->device_id = partition->device_id;
    volume->parent_disk = partition->parent_disk;
    volume->pt_number = partition->pt_index;
    volume->type_guid = partition->type_guid;
    volume->pt_guid = partition->pt_guid;
    std::memcpy(volume->apm_type, partition->apm_type, sizeof volume->apm_type);
    volume->start_sector = partition->start_sector;
    std::memcpy(volume->pt_name, partition->pt_name, sizeof volume->pt_name);
    volume->pt_name[sizeof volume->pt_name - 1] = 0;
    // A virtual volume has no registry medium behind it, so its names stay blank and the mount,
    // root and Core Storage flags are 0.
    std::memset(volume->vol_name, 0, sizeof volume->vol_name);
    std::memset(volume->bsd_name, 0, sizeof volume->bsd_name);
    volume->mounted = 0;
    volume->is_root = 0;
    volume->is_filevault = 0;
    return 0;
}
