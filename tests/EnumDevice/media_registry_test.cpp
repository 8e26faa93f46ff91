// The media registry: its pure pieces (mountinfo, protocols, GUID text, device numbers,
// the Core Storage header test) and the Linux registry on a real loop device.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "EnumDevice/enum_device.h"
#include "EnumDevice/storage_snapshot.h"
#include "tests/fixtures/enum_fixtures.h"

namespace {

// Two functions are checked in sequence: parse_mountinfo turns the text into records, then
// mount_point_of picks one path for a device number. The expected paths thus depend on both the
// parsing and the choice between several mounts of one device.
TEST(mountinfo, finds_mount_points_with_escapes_and_prefers_whole_file_system_mounts) {
    // The doubled backslashes leave \040 and \134 in the text, the octal escapes mountinfo uses
    // for a space and a backslash. "/media/My\040Card\134x" must therefore come out as "/media/My
    // Card\x". The last line has no newline at its end and still has to be parsed.
    const char* text =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 28 259:1 /sub /srv/bind rw - fuseblk /dev/loop0p2 rw\n"
        "41 28 259:1 / /media/My\\040Card\\134x rw - fuseblk /dev/loop0p2 rw\n"
        "broken line\n"
        "42 28 x:1 / /bad rw - ext4 /dev/x rw\n"
        "43 28 8:17 /only /mnt/sub rw - ext4 /dev/sdb1 rw\n"
        "44 28 8:33 / /mnt/card ro,noatime - vfat /dev/sdc1 rw\n"
        "45 28 8:34 / /mnt/odd rwx - vfat /dev/sdc2 rw";
    std::vector<mount_record> mounts = parse_mountinfo(text);
    // Nine lines go in and seven records come out. "broken line" lacks the fields, and "42 28 x:1"
    // has a major number that is not numeric. Both are dropped without stopping the lines after
    // them, so the indexes used below count only the accepted lines.
    ASSERT_EQ(mounts.size(), 7u);
    // The per-mount options decide, not the file system's own (last field).
    const bool read_write[] = {true, true, true, true, true, false, false};
    // Record 5 is mounted "ro,noatime" while its last field says rw, and it must count as
    // read-only. Record 6 has "rwx", which shows that the option is compared as a whole word and
    // not by its first two letters.
    for (size_t i = 0; i < mounts.size(); ++i)
        EXPECT_EQ(mounts[i].read_write, read_write[i]) << mounts[i].mount_point;
    // Device 259:1 is mounted twice, first with root /sub at /srv/bind and later with root / at
    // the card's path; the whole-file-system mount wins although it comes second. 8:17 has a
    // subtree mount and nothing better, so that one is returned. 8:18 is not mounted and gives an
    // empty string.
    struct {
        unsigned major, minor;
        const char* expected;
    } cases[] = {{254, 0, "/"},
                 {259, 1, "/media/My Card\\x"},
                 {8, 17, "/mnt/sub"},
                 {8, 18, ""},
                 {0, 21, "/proc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        EXPECT_EQ(mount_point_of(mounts, c.major, c.minor), c.expected);
    }
    EXPECT_EQ(mounts[2].fs_type, "fuseblk");
    EXPECT_EQ(mounts[2].source, "/dev/loop0p2");
    EXPECT_EQ(mounts[0].fs_type, "proc");
}

// The snapshot is built by hand, so the graph walk of footprint_of is tested without any real
// device. Two disks are modelled, each with a loop device whose image lies on one of its
// partitions, so a walk that crosses to the wrong disk shows up in the "off" sets.
TEST(source_footprint, follows_partitions_holders_slaves_loops_and_mounts) {
    auto number = [](unsigned major_number, unsigned minor_number) {
        return makedev(major_number, minor_number);
    };
    const dev_t sda = number(8, 0), sda1 = number(8, 1), sda2 = number(8, 2);
    const dev_t sdb = number(8, 16), sdb1 = number(8, 17), dm0 = number(253, 0);
    const dev_t loop0 = number(7, 0), loop1 = number(7, 1);
    const dev_t fusefat = number(0, 41), btrfs = number(0, 50), tmpfs = number(0, 30);
    const dev_t fuse_other = number(0, 42), fuse_image = number(0, 43);
    storage_snapshot snapshot;
    // The fields of a block are, in order: its number, its partitions, the devices holding it, the
    // devices below it, whether it is a loop device, and the identity of the file behind the loop.
    // The sda2 and dm0 entries name each other, once as holder and once as slave, so the link can
    // be followed both ways.
    snapshot.blocks = {
        {sda, {sda1, sda2}, {}, {}, false, {}},
        {sda1, {}, {}, {}, false, {}},
        {sda2, {}, {dm0}, {}, false, {}},
        {dm0, {}, {}, {sda2}, false, {}},
        {sdb, {sdb1}, {}, {}, false, {}},
        {sdb1, {}, {}, {}, false, {}},
        // loop0 reads an image stored on sda1; loop1 an image stored on sdb1.
        {loop0, {}, {}, {}, true, storage_identity::of_file(sda1, 12)},
        {loop1, {}, {}, {}, true, storage_identity::of_file(sdb1, 99)},
    };
    // For mounts whose source is a mere word, such as "fusefat", known is false and the identity
    // stays empty. The link to the storage then runs only through the files the daemon has open,
    // passed as the last argument.
    auto mount = [](dev_t device, const char* type, const char* source, bool known,
                    storage_identity identity, std::vector<storage_identity> daemon) {
        storage_mount m;
        m.fs_device = device;
        m.type = type;
        m.source = source;
        m.mount_point = std::string("/mnt/") + type;
        m.source_known = known;
        m.source_identity = identity;
        m.daemon_files = std::move(daemon);
        return m;
    };
    // The btrfs entry has the device number 0:50, which matches no block in the snapshot, so only
    // its source identity ties it to sdb1. The tmpfs entry has neither a known source nor daemon
    // files and must never turn up in a footprint.
    snapshot.mounts = {
        mount(sda1, "ext4", "/dev/sda1", true, storage_identity::of_block(sda1), {}),
        mount(dm0, "ext4", "/dev/dm-0", true, storage_identity::of_block(dm0), {}),
        mount(fusefat, "fuse.fusefat", "fusefat", false, {}, {storage_identity::of_block(loop0)}),
        mount(loop1, "fuseblk", "/dev/loop1", true, storage_identity::of_block(loop1), {}),
        mount(btrfs, "btrfs", "/dev/sdb1", true, storage_identity::of_block(sdb1), {}),
        mount(tmpfs, "tmpfs", "tmpfs", false, {}, {}),
        // A FUSE daemon serving a file that lies on sda1.
        mount(fuse_other, "fuse.fusefat", "fusefat", false, {},
              {storage_identity::of_file(sda1, 77)}),
        // A FUSE daemon serving loop0's image file itself.
        mount(fuse_image, "fuse.fusefat", "fusefat", false, {},
              {storage_identity::of_file(sda1, 12)}),
    };
    // Trace for sda: its partitions sda1 and sda2 are added, dm0 as holder of sda2, loop0 because
    // its image (inode 12) lies on sda1, fusefat because its daemon has loop0 open, and the two
    // other FUSE mounts because they serve files on sda1. Nothing of sdb is reached. The two sets
    // need not name every device; they list the ones that tell right from wrong.
    struct {
        const char* what;
        storage_identity source;
        std::set<dev_t> on, off;
    } cases[] = {
        {"whole disk sda", storage_identity::of_block(sda),
         {sda, sda1, sda2, dm0, loop0, fusefat, fuse_other, fuse_image},
         {sdb, sdb1, loop1, btrfs, tmpfs}},
        {"partition sda2 and the mapping on it", storage_identity::of_block(sda2),
         {sda2, dm0},
         {sda, sda1, loop0, fusefat, tmpfs}},
        {"mapping dm-0 and the partition below it", storage_identity::of_block(dm0),
         {dm0, sda2},
         {sda, sda1}},
        {"image file on sdb1", storage_identity::of_file(sdb1, 99),
         {loop1},
         {sdb1, sdb, btrfs, sda1, tmpfs}},
        {"image file behind loop0 and its fusefat mount", storage_identity::of_file(sda1, 12),
         {loop0, fusefat, fuse_image},
         {sda1, fuse_other}},
        {"loop0, and its image file served by a FUSE daemon", storage_identity::of_block(loop0),
         {loop0, fusefat, fuse_image},
         {sda1, fuse_other}},
        {"loop1, and the fuseblk mount on it", storage_identity::of_block(loop1),
         {loop1},
         {sdb1, btrfs}},
        {"sdb1 under an anonymous btrfs device", storage_identity::of_block(sdb1),
         {sdb1, btrfs, loop1},
         {sdb, sda1}},
    };
    // A mapping leads down to the partition below it, but not on to the whole disk or to sibling
    // partitions: dm0 gives sda2 and neither sda nor sda1. An image file likewise does not pull in
    // the partition that stores it, since other files there, such as inode 77, are separate data.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from loop0 has to give the same result as starting from its image file. A
        // daemon that serves inode 12 directly is therefore found from the block device as well,
        // while the one that serves inode 77 on the same partition is not.
        source_footprint footprint = footprint_of(snapshot, {c.source});
        for (dev_t device : c.on)
            EXPECT_TRUE(footprint.file_systems.count(device))
                << major(device) << ":" << minor(device);
        for (dev_t device : c.off)
            EXPECT_FALSE(footprint.file_systems.count(device))
                << major(device) << ":" << minor(device);
    }
    EXPECT_TRUE(footprint_of(snapshot, {}).file_systems.empty());
}

// What is flushed before a raw read: one mount point per file system stored on the
// source (a bind mount of it is the same file system), none for a source nothing mounts.
TEST(source_footprint, mount_points_to_flush_are_one_per_file_system_on_the_source) {
    auto number = [](unsigned major_number, unsigned minor_number) {
        return makedev(major_number, minor_number);
    };
    const dev_t sda = number(8, 0), sda1 = number(8, 1), sda2 = number(8, 2);
    const dev_t loop0 = number(7, 0), root_fs = number(253, 1);
    storage_snapshot snapshot;
    snapshot.blocks = {
        {sda, {sda1, sda2}, {}, {}, false, {}},
        {sda1, {}, {}, {}, false, {}},
        {sda2, {}, {}, {}, false, {}},
        {root_fs, {}, {}, {}, false, {}},
        // loop0 reads an image file of the root file system.
        {loop0, {}, {}, {}, true, storage_identity::of_file(root_fs, 12)},
    };
    // The source text is the same dummy for every mount here, so a match can come only from the
    // identity or the device number and not from comparing names.
    auto mount = [](dev_t device, const char* point, storage_identity source) {
        storage_mount m;
        m.fs_device = device;
        m.type = "ext4";
        m.source = "/dev/x";
        m.mount_point = point;
        m.source_known = true;
        m.source_identity = source;
        return m;
    };
    // sda1 appears twice under one device number. The expected list holds "/media/a" alone, so the
    // first mount point stands for the file system and the bind mount adds nothing.
    snapshot.mounts = {
        mount(root_fs, "/", storage_identity::of_block(root_fs)),
        mount(sda1, "/media/a", storage_identity::of_block(sda1)),
        mount(sda1, "/srv/bound", storage_identity::of_block(sda1)),  // a bind mount
        mount(loop0, "/mnt/image", storage_identity::of_block(loop0)),
    };
    // The image file has inode 12 on the root file system, and only the file system inside the
    // image is to be flushed: "/mnt/image" is expected and "/" is not. Inode 13 on the same file
    // system backs no loop device and gives an empty list, which shows that the inode is compared
    // as well as the device.
    struct {
        const char* what;
        std::vector<storage_identity> sources;
        std::vector<std::string> points;
    } cases[] = {
        {"whole disk: its mounted partition once", {storage_identity::of_block(sda)}, {"/media/a"}},
        {"partition nothing mounts", {storage_identity::of_block(sda2)}, {}},
        {"image file behind a mounted loop device", {storage_identity::of_file(root_fs, 12)},
         {"/mnt/image"}},
        {"image file nothing mounts", {storage_identity::of_file(root_fs, 13)}, {}},
        {"no source", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mount_points_on(snapshot, c.sources), c.points);
    }
}

TEST(listing_details, serial_pages_bus_words_and_every_mount_point) {
    using namespace std::string_literals;
    // A page has a four-byte header whose last two bytes give the length of the text that follows.
    // In the first case 0x0c is 12: two blanks and ten characters, with the blanks trimmed from
    // the result. The literals are split so that a hex escape does not swallow letters such as
    // "AB", and the s suffix keeps the embedded zero bytes, at which a plain C string would end.
    struct {
        std::string page;
        const char* serial;
    } pages[] = {
        {"\x00\x80\x00\x0c" "  WD-WX12345 "s, "WD-WX12345"},
        {"\x00\x80\x00\x04" "ABCDEFGH"s, "ABCD"},  // the length field bounds the text
        {"\x00\x80\x00\x10" "short"s, ""},         // a length beyond the page
        {"\x00\x80\x00"s, ""},
        {"\x00\x80\x00\x06" "AB\x00" "CD\x01"s, "AB"},
        {"\x00\x80\x00\x05" "A\x1b[2J"s, "A [2J"},  // control bytes never reach a terminal
        {"\x00\x80\x00\x03" "   "s, ""},
    };
    // Incomplete input yields an empty serial and not a partial one: a three-byte page has no full
    // header, and a length of 16 does not fit the five characters of "short". A zero byte inside
    // the text ends the serial, so "AB", zero, "CD" becomes "AB".
    for (const auto& c : pages) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(serial_from_vpd_page80(c.page), c.serial);
    }
    // The protocol names are those that protocol_from_sysfs_path returns in the protocols test,
    // plus "SATA". An empty or unknown name must give an empty word, so a caller can tell that
    // there is no bus to show.
    struct {
        const char* protocol;
        const char* bus;
    } words[] = {{"USB", "usb"},   {"SATA", "sata"},       {"ATA", "ata"},
                 {"SCSI", "scsi"}, {"NVMe", "nvme"},       {"Secure Digital", "mmc"},
                 {"Virtio", "virtio"}, {"Disk Image", "loop"}, {"Virtual Interface", "virtual"},
                 {"", ""},         {"Thunderbolt", ""}};
    for (const auto& c : words) EXPECT_EQ(bus_word_from_protocol(c.protocol), c.bus) << c.protocol;
    // mount_points_of returns a list where mount_point_of makes a choice. The subtree mount at
    // /srv/a is kept, the order of the text is kept, and the repeated /media/STICK is reported
    // once. The 8:18 line checks that other devices are filtered out.
    std::vector<mount_record> mounts = parse_mountinfo(
        "30 1 8:17 /sub /srv/a rw - vfat /dev/sdb1 rw\n"
        "31 1 8:17 / /media/STICK rw - vfat /dev/sdb1 rw\n"
        "32 1 8:17 / /media/STICK rw - vfat /dev/sdb1 rw\n"
        "33 1 8:18 / /other rw - vfat /dev/sdb2 rw\n");
    EXPECT_EQ(mount_points_of(mounts, 8, 17),
              (std::vector<std::string>{"/srv/a", "/media/STICK"}));
    EXPECT_TRUE(mount_points_of(mounts, 8, 19).empty());
}

TEST(protocols, come_from_the_sysfs_device_path) {
    // Several paths match more than one pattern, so the order of the checks matters. The USB and
    // ATA paths both contain host and target directories like the SCSI one, and must still be
    // reported as "USB" and "ATA". For loop, dm and md devices the path holds only "virtual", so
    // the kernel name has to decide.
    struct {
        const char* path;
        const char* name;
        const char* protocol;
        uint32_t bus;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/"
         "sdb",
         "sdb", "USB", BUS_USB},
        {"/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda", "sda",
         "ATA", BUS_ATA},
        {"/sys/devices/pci0000:00/0000:00:10.0/host32/target32:0:0/32:0:0:0/block/sdc", "sdc",
         "SCSI", BUS_SCSI},
        {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1", "NVMe",
         BUS_UNKNOWN},
        {"/sys/devices/platform/soc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "mmcblk0",
         "Secure Digital", BUS_UNKNOWN},
        {"/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "vda", "Virtio", BUS_UNKNOWN},
        {"/sys/devices/virtual/block/loop3", "loop3", "Disk Image", BUS_UNKNOWN},
        {"/sys/devices/virtual/block/dm-0", "dm-0", "Virtual Interface", BUS_VIRTUAL},
        {"/sys/devices/virtual/block/md127", "md127", "Virtual Interface", BUS_VIRTUAL},
        {"/sys/devices/platform/odd/block/xyz", "xyz", "", BUS_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The text result is passed straight on to bus_type_from_protocol, so the two functions
        // have to agree on the spelling. NVMe, Secure Digital, Virtio and Disk Image have a
        // protocol name but no bus constant of their own here and map to BUS_UNKNOWN.
        std::string protocol = protocol_from_sysfs_path(c.path, c.name);
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(bus_type_from_protocol(protocol.c_str()), c.bus);
    }
    // These inputs do not come up in the table above. A longer text that starts with "SCSI" still
    // counts as SCSI, and a null pointer is accepted and gives BUS_UNKNOWN.
    EXPECT_EQ(bus_type_from_protocol("SATA"), BUS_SATA);
    EXPECT_EQ(bus_type_from_protocol("SCSI-over-something"), BUS_SCSI);
    EXPECT_EQ(bus_type_from_protocol(nullptr), BUS_UNKNOWN);
}

TEST(schemes, map_table_types_to_content_and_content_to_schemes) {
    // Each row checks two steps that callers may chain: table type to content text, then content
    // text to scheme constant. "PMBR" deliberately has no content, so a protective MBR alone ends
    // up as PT_SCHEME_NONE and is not taken for a "dos" table.
    struct {
        const char* table;
        const char* content;
        uint32_t scheme;
    } cases[] = {{"gpt", "GUID_partition_scheme", PT_SCHEME_GPT},
                 {"dos", "FDisk_partition_scheme", PT_SCHEME_MBR},
                 {"mac", "Apple_partition_scheme", PT_SCHEME_APM},
                 {"PMBR", "", PT_SCHEME_NONE},
                 {"", "", PT_SCHEME_NONE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(scheme_content_from_table_type(c.table), c.content);
        EXPECT_EQ(pt_scheme_from_content(c.content), c.scheme);
    }
}

TEST(guid_text, turns_into_gpt_on_disk_byte_order) {
    // The first three groups are stored little-endian and the last two in the order of the text.
    // So C12A7328 becomes 28 73 2A C1, F81F becomes 1F F8 and 11D2 becomes D2 11, while BA4B stays
    // BA 4B. The second row shows that lower-case digits are accepted. The refused rows lack the
    // dashes, are one character short or long, hold a non-hex letter, use a wrong separator, or
    // are empty.
    struct {
        const char* text;
        bool ok;
        uint8_t bytes[16];
    } cases[] = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
         true,
         {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9,
          0x3B}},
        {"426f6f74-0000-11aa-aa11-00306543ecac",
         true,
         {0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11, 0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC,
          0xAC}},
        {"C12A7328F81F11D2BA4B00A0C93EC93B", false, {}},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93", false, {}},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93BX", false, {}},
        {"G12A7328-F81F-11D2-BA4B-00A0C93EC93B", false, {}},
        {"C12A7328+F81F-11D2-BA4B-00A0C93EC93B", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        _GUID guid;
        // The marker makes a write visible: if a refused text had already stored its first byte,
        // 0x5A would be gone. Callers can thus keep a default in the GUID and ignore a failed
        // conversion.
        guid.bytes[0] = 0x5A;
        EXPECT_EQ(guid_from_text(c.text, guid), c.ok);
        if (c.ok)
            EXPECT_EQ(0, std::memcmp(guid.bytes, c.bytes, 16));
        else
            EXPECT_EQ(guid.bytes[0], 0x5A) << "a refused text leaves the GUID alone";
    }
    _GUID untouched;
    EXPECT_FALSE(guid_from_text(nullptr, untouched));
}

// Real nodes supply the reference values: st_rdev is the number a device node stands for, st_dev
// the number of the file system a file lies on. The kernel's value is cast to 32 bits because that
// is the width device_id_from_numbers returns, and the two must be comparable as plain integers.
TEST(device_numbers, are_built_as_the_kernel_builds_st_dev) {
    struct stat node {};
    ASSERT_EQ(::stat("/dev/null", &node), 0);
    EXPECT_EQ(device_id_from_numbers(major(node.st_rdev), minor(node.st_rdev)),
              static_cast<int32_t>(node.st_rdev));
    struct stat file {};
    ASSERT_EQ(::stat("/", &file), 0);
    EXPECT_EQ(device_id_from_numbers(major(file.st_dev), minor(file.st_dev)),
              static_cast<int32_t>(file.st_dev));
    // Partition nodes of loop devices have major 259; minors above 255 spread over the
    // upper bits the way makedev spreads them.
    EXPECT_EQ(device_id_from_numbers(259, 3), static_cast<int32_t>(makedev(259, 3)));
    // Worked out: 259 is 0x103, shifted left by 8 it is 0x10300, and the minor 3 fills the low
    // byte. For 7:300 on the next line the minor is 0x12C; 0x2C goes to the low byte and the
    // remaining 0x100 moves up by 12 bits, which gives 0x10072C.
    EXPECT_EQ(device_id_from_numbers(259, 3), 0x10303);
    EXPECT_EQ(device_id_from_numbers(7, 300), static_cast<int32_t>(makedev(7, 300)));
}

// CRC-32C bit by bit, from 0xFFFFFFFF and without final inversion, independent of the
// table-driven one under test.
uint32_t crc32c_bitwise(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied without a branch. The constant is the CRC-32C polynomial in
        // reflected form, which is why the register shifts right and each byte enters at the low
        // end.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return crc;
}

// Writes the value in little-endian order whatever the host's byte order: 0x11223344 is stored as
// 44 33 22 11. There is no bounds check, so the caller must leave four bytes from the given
// offset.
void put32(std::vector<uint8_t>& sector, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) sector[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Builds a header that passes every check; the test then damages one byte of it at a time. Bytes 0
// to 3 hold the checksum, 4 to 7 the seed, 88 and 89 the signature, and the checksum covers bytes
// 8 to 511.
std::vector<uint8_t> core_storage_sector() {
    std::vector<uint8_t> sector(512, 0);
    // A varied filler instead of zeros, so that the checksum depends on real content. The product
    // is cut to eight bits; byte 300, the one damaged later, is 2100 modulo 256, which is 52.
    for (size_t i = 8; i < 512; ++i) sector[i] = static_cast<uint8_t>(i * 7);
    put32(sector, 4, 0xFFFFFFFFu);
    sector[88] = 'C';
    sector[89] = 'S';
    // This has to come last: the signature lies inside the checksummed range, so setting it
    // afterwards would make the checksum wrong. The 504 bytes are the 512 of the sector less the
    // eight that hold checksum and seed.
    put32(sector, 0, crc32c_bitwise(sector.data() + 8, 504));
    return sector;
}

TEST(core_storage_header, is_recognised_by_signature_seed_and_checksum) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The published check value includes the final inversion that the helper leaves out, hence the
    // ~. It is asserted first because an error in the helper would build wrong sectors and make
    // the cases below meaningless.
    ASSERT_EQ(~crc32c_bitwise(check, 9), 0xE3069283u) << "CRC-32C check value";

    // Flipping byte 4 leaves the checksum intact, since the range starts at byte 8, so that case
    // fails only if the seed itself is examined. Byte 88 lies inside the range, so its change
    // damages signature and checksum together.
    struct {
        const char* name;
        size_t flip_at;  // byte changed after the checksum was set; 512: none
        size_t length;
        bool valid;
    } cases[] = {{"valid header", 512, 512, true},
                 {"valid header in a 4096-byte sector", 512, 4096, true},
                 {"damaged byte inside the checksummed range", 300, 512, false},
                 {"signature", 88, 512, false},
                 {"seed", 4, 512, false},
                 {"checksum", 0, 512, false},
                 {"shorter than 512 bytes", 512, 511, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> sector = core_storage_sector();
        // The buffer never gets smaller than 512 bytes, even for the 511 case. There the content
        // is complete and valid, and the length argument alone must lead to refusal. In the 4096
        // case zeros follow, which shows that the checksum covers the first 512 bytes and not the
        // whole sector.
        sector.resize(std::max<size_t>(c.length, 512), 0);
        if (c.flip_at < 512)
            sector[c.flip_at] ^= 0x01;
        EXPECT_EQ(filevault_header_wapper(sector.data(), c.length).is_valid(), c.valid);
    }
    EXPECT_FALSE(filevault_header_wapper(nullptr, 512).is_valid());
}

// ---- the Linux registry on a loop device ---------------------------------------------

class linux_registry : public ::testing::Test {
protected:
    // The image has 131072 sectors of 512 bytes, 64 MiB. Partition 1 runs from 2048 for 81920
    // sectors, so partition 2 starts right behind it at 83968 and ends at 124928, inside the disk.
    // A fatal failure in a helper returns only from that helper; the macro makes SetUp stop too,
    // so no loop device is attached to an image that was not finished.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(vt::make_gpt_disk(
            dir.path(), 131072,
            {vt::gpt_part(1, 2048, 81920, vt::gpt_type::basic_data, "fat32", "VTFAT"),
             vt::gpt_part(2, 83968, 40960, vt::gpt_type::windows_recovery, "exfat", "VTEXFAT")},
            disk));
        ASSERT_NO_FATAL_FAILURE(loop.attach(disk.image, 2));
    }
    // One listing of the registry by kernel name. Other loop devices of the machine come
    // and go meanwhile, so entries are only compared within one listing.
    std::map<std::string, media_entry> listing(i_media_registry& registry) {
        std::map<std::string, media_entry> names;
        for (media_entry entry : registry.match_media()) {
            media_properties properties;
            std::string bsd;
            // An entry whose properties can no longer be read, for instance because its device has
            // just gone, is skipped and not reported as a failure. The tests then assert the
            // presence of their own devices.
            if (registry.copy_properties(entry, properties) &&
                properties.get_text(media_key::bsd_name, bsd))
                names[bsd] = entry;
        }
        return names;
    }
    // Returns -1 for a name that is not listed. Callers test for >= 0, because 0 has to count as a
    // valid entry.
    static media_entry find(const std::map<std::string, media_entry>& names,
                            const std::string& name) {
        auto found = names.find(name);
        return found == names.end() ? -1 : found->second;
    }
    // The order of declaration matters: members are destroyed in reverse, so the loop device goes
    // before the disk layout, and both go before the directory that holds the image file.
    vt::scratch_dir dir{"linux-registry"};
    vt::gpt_disk disk;
    vt::attached_loop loop;
};

// Lets GUID texts be compared without regard to case: the registry's text is raised to upper case
// and then matched against the layout's.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

TEST_F(linux_registry, lists_the_loop_disk_and_its_partitions_with_their_properties) {
    auto registry = create_linux_media_registry();
    std::map<std::string, media_entry> names = listing(*registry);
    // rfind with position 0 is a prefix test: it returns 0 if the name starts with "zram" and npos
    // otherwise. On a machine without such devices the check passes trivially; the sysfs_tree test
    // covers the rule with a made-up zram0.
    for (const auto& [name, entry] : names)
        EXPECT_NE(name.rfind("zram", 0), 0u) << "compressed RAM is no medium";

    media_entry whole = find(names, loop.kernel_name());
    ASSERT_GE(whole, 0) << "the loop disk is listed";
    struct stat node {};
    ASSERT_EQ(::stat(loop.node().c_str(), &node), 0);
    media_properties properties;
    ASSERT_TRUE(registry->copy_properties(whole, properties));
    bool flag = true;
    long long number = 0;
    std::string text;
    // Each check joins the getter's result with the value, because flag, number and text are
    // reused and a missing key could otherwise pass on what an earlier line left there.
    EXPECT_TRUE(properties.get_bool(media_key::whole, flag) && flag);
    EXPECT_TRUE(properties.get_bool(media_key::writable, flag) && !flag) << "attached read-only";
    EXPECT_TRUE(properties.get_number(media_key::size, number) && number == 131072LL * 512);
    EXPECT_TRUE(properties.get_number(media_key::preferred_block_size, number) && number == 512);
    EXPECT_TRUE(properties.get_number(media_key::bsd_major, number) &&
                number == static_cast<long long>(major(node.st_rdev)));
    EXPECT_TRUE(properties.get_number(media_key::bsd_minor, number) &&
                number == static_cast<long long>(minor(node.st_rdev)));
    EXPECT_TRUE(properties.get_text(media_key::content, text) && text == "GUID_partition_scheme");
    EXPECT_FALSE(properties.has(media_key::partition_id));
    EXPECT_EQ(registry->entry_name(whole), "disk.img") << "a loop disk is named by its file";
    EXPECT_TRUE(registry->ancestors(whole).empty());
    EXPECT_TRUE(registry->conforms_to(whole, media_class::media));
    EXPECT_FALSE(registry->conforms_to(whole, media_class::cd));
    media_properties description;
    ASSERT_TRUE(registry->copy_description(loop.kernel_name(), description));
    EXPECT_TRUE(description.get_text(media_key::device_protocol, text) && text == "Disk Image");

    // The expected values come from the layout the image was made with and from the device nodes,
    // not from the registry itself. Partition nodes are looked up separately, since their major
    // number can differ from that of the loop disk.
    for (int i = 0; i < 2; ++i) {
        const vt::gpt_partition_layout& layout = disk.partitions[i];
        SCOPED_TRACE(layout.label);
        media_entry part = find(names, loop.partition_name(layout.number));
        ASSERT_GE(part, 0);
        media_properties p;
        ASSERT_TRUE(registry->copy_properties(part, p));
        EXPECT_TRUE(p.get_bool(media_key::whole, flag) && !flag);
        EXPECT_TRUE(p.get_number(media_key::partition_id, number) && number == layout.number);
        EXPECT_TRUE(p.get_number(media_key::size, number) && number == layout.sectors * 512);
        EXPECT_TRUE(p.get_number(media_key::preferred_block_size, number) && number == 512);
        EXPECT_TRUE(p.get_text(media_key::content, text) && upper(text) == layout.type_guid);
        EXPECT_TRUE(p.get_text(media_key::uuid, text) && upper(text) == layout.unique_guid);
        struct stat pnode {};
        ASSERT_EQ(::stat(("/dev/" + loop.partition_name(layout.number)).c_str(), &pnode), 0);
        EXPECT_TRUE(p.get_number(media_key::bsd_major, number) &&
                    number == static_cast<long long>(major(pnode.st_rdev)));
        std::vector<media_entry> above = registry->ancestors(part);
        // A partition has exactly one ancestor, and it must be the very entry found for the whole
        // disk. This holds only because both come from the same listing.
        ASSERT_EQ(above.size(), 1u);
        EXPECT_EQ(above[0], whole);
        media_properties d;
        ASSERT_TRUE(registry->copy_description(loop.partition_name(layout.number), d));
        EXPECT_TRUE(d.get_text(media_key::volume_name, text) && text == layout.label);
        EXPECT_TRUE(d.get_text(media_key::device_protocol, text) && text == "Disk Image");
        EXPECT_FALSE(d.has(media_key::volume_path)) << "not mounted";
        EXPECT_EQ(registry->device_path(loop.partition_name(layout.number)),
                  "/dev/" + loop.partition_name(layout.number));
    }
    media_properties none;
    EXPECT_FALSE(registry->copy_description("no-such-disk", none));
}

TEST_F(linux_registry, reports_the_mount_point_of_a_mounted_volume) {
    VT_REQUIRE_TOOL("mount.exfat-fuse");
    // The space in the name is intended: mountinfo writes it as an octal escape, so the path
    // matches at the end only if the registry decodes it. It is also why the path is quoted in the
    // shell commands.
    std::filesystem::path mount_point = dir / "mount point";
    std::filesystem::create_directories(mount_point);
    std::string node = "/dev/" + loop.partition_name(2);
    VT_RUN_OK("mount.exfat-fuse -o ro " + node + " " + vt::shell_quote(mount_point.string()));
    auto registry = create_linux_media_registry();
    media_entry part = find(listing(*registry), loop.partition_name(2));
    media_properties description;
    std::string path;
    // The result is stored and not asserted at once. A failed ASSERT returns from the test, which
    // would leave the volume mounted and the loop device busy, so the unmount comes before any
    // check.
    bool described = registry->copy_description(loop.partition_name(2), description);
    vt::run("umount " + vt::shell_quote(mount_point.string()));
    ASSERT_GE(part, 0);
    ASSERT_TRUE(described);
    EXPECT_TRUE(description.get_text(media_key::volume_path, path));
    EXPECT_EQ(path, mount_point.string());
}

// A named device costs the reading of its own disk only: the one-disk registry lists that
// disk and its volumes with the records the machine's list gives them, and the scoped
// snapshot finds the same footprint and mounts to flush as the whole one (a FUSE mount of
// one partition included) without reading the other disks.
TEST_F(linux_registry, one_disk_and_the_scoped_snapshot_agree_with_the_whole_machine) {
    VT_REQUIRE_TOOL("fusefat");
    struct stat whole {}, first {}, second {}, image {};
    ASSERT_EQ(::stat(loop.node().c_str(), &whole), 0);
    ASSERT_EQ(::stat(("/dev/" + loop.partition_name(1)).c_str(), &first), 0);
    ASSERT_EQ(::stat(("/dev/" + loop.partition_name(2)).c_str(), &second), 0);
    ASSERT_EQ(::stat(disk.image.c_str(), &image), 0);
    EXPECT_EQ(whole_disk_of_device(whole.st_rdev), loop.kernel_name());
    EXPECT_EQ(whole_disk_of_device(second.st_rdev), loop.kernel_name());
    // These are the largest numbers the kernel's 12-bit major and 20-bit minor allow, so no device
    // is expected there; the answer is an empty name. The next line checks that a disk name with a
    // path in it is refused with a null registry, so a name cannot lead out of the directory of
    // block devices.
    EXPECT_EQ(whole_disk_of_device(makedev(4095, 1048575)), "") << "a number sysfs lacks";
    EXPECT_EQ(create_linux_disk_registry("../" + loop.kernel_name()), nullptr);

    std::filesystem::path mounted = dir / "fusefat";
    std::filesystem::create_directories(mounted);
    VT_RUN_OK("fusefat -o ro /dev/" + loop.partition_name(1) + " " +
              vt::shell_quote(mounted.string()) + " >/dev/null 2>&1");
    // The records are flattened into strings so that two listings can be compared with a plain
    // EXPECT_EQ, which also prints both sides when they differ. Pointers to the enumerator's
    // objects would not do, as the enumerator lives only inside list_of.
    struct listed {
        std::vector<std::string> disk;
        std::vector<std::vector<std::string>> volumes;
    };
    // Runs the same enumeration over whichever registry it is given and keeps only the record of
    // this test's loop disk. The number of disks seen is returned separately, since that is where
    // the two registries are meant to differ. If init fails the result stays empty and disks keeps
    // its zero, which the assertions after the unmount report.
    auto list_of = [&](std::unique_ptr<i_media_registry> registry, size_t& disks) {
        listed out;
        device_enumerator2 enumerator(std::move(registry));
        if (result_failed(enumerator.init()))
            return out;
        int count = 0;
        // The list calls are made in pairs: with a null buffer the call reports the count, then a
        // vector of that size is filled. The volume list below follows the same pattern.
        enumerator.init_disk_list(nullptr, count);
        disks = static_cast<size_t>(count);
        std::vector<i_storage_device_object*> all(static_cast<size_t>(count));
        enumerator.init_disk_list(all.data(), count);
        for (i_storage_device_object* device : all) {
            _tagDiskInfomation* d = device_disk_info(device);
            if (!d || d->bsd_name != loop.kernel_name())
                continue;
            out.disk = {d->bsd_name, d->media_name, std::to_string(d->bytes_per_sector),
                        std::to_string(d->total_sectors), std::to_string(d->pt_scheme),
                        std::to_string(d->writable), std::to_string(d->bus_type),
                        std::to_string(d->device_id)};
            int n = 0;
            enumerator.enum_vol_device_list(device, nullptr, n);
            std::vector<i_storage_device_object*> volumes(static_cast<size_t>(n));
            enumerator.enum_vol_device_list(device, volumes.data(), n);
            for (i_storage_device_object* volume : volumes) {
                _tagVOLUME_INFORMATION* v = device_volume_info(volume);
                if (!v) {
                    // A placeholder is stored so that a volume lacking its record still counts and
                    // differs from a real record in the comparison.
                    out.volumes.push_back({"a volume without its record"});
                    continue;
                }
                out.volumes.push_back(
                    {v->bsd_name, v->vol_name, v->pt_name, std::to_string(v->fs_type),
                     std::to_string(v->pt_number), std::to_string(v->device_id),
                     std::to_string(v->mounted), std::to_string(v->total_sectors),
                     std::string(reinterpret_cast<const char*>(&v->pt_guid), sizeof v->pt_guid),
                     std::string(reinterpret_cast<const char*>(&v->type_guid), sizeof v->type_guid)});
            }
        }
        return out;
    };
    // Both listings are taken while the FUSE mount is up, so the mounted flag of partition 1 is
    // read in the same state both times.
    size_t machine_disks = 0, own_disks = 0;
    listed machine = list_of(create_linux_media_registry(), machine_disks);
    listed own = list_of(create_linux_disk_registry(loop.kernel_name()), own_disks);

    // The FUSE mount sits on partition 1, so the whole disk, that partition and the image file
    // under the loop device all have to lead to it. Partition 2 shares the disk but not the data
    // and must not.
    struct {
        const char* name;
        std::vector<storage_identity> sources;
        bool on_the_fuse_mount;
    } cases[] = {
        {"the disk", {storage_identity::of_block(whole.st_rdev)}, true},
        {"the mounted partition", {storage_identity::of_block(first.st_rdev)}, true},
        {"the other partition", {storage_identity::of_block(second.st_rdev)}, false},
        {"the image file", {storage_identity::of_file(image.st_dev, image.st_ino)}, true},
    };
    // The whole snapshot and the scoped ones must all be read before the unmount, or they would
    // describe different states. The unmount in turn precedes the assertions, so an early return
    // cannot leave the mount behind.
    storage_snapshot everything = read_storage_snapshot();
    std::vector<storage_snapshot> scoped;
    for (const auto& c : cases) scoped.push_back(read_storage_snapshot_for(c.sources));
    vt::run("umount " + vt::shell_quote(mounted.string()));

    EXPECT_EQ(own_disks, 1u);
    ASSERT_FALSE(machine.disk.empty()) << loop.node() << " is not in the machine's list";
    EXPECT_EQ(own.disk, machine.disk);
    EXPECT_EQ(own.volumes, machine.volumes);
    EXPECT_EQ(own.volumes.size(), 2u);
    // Collects the numbers of the machine's whole disks apart from loop devices; the test's own
    // disk is a loop device and is thus not in the set. Any of these numbers in a scoped snapshot
    // means that an unrelated disk was read.
    std::set<dev_t> other_disks;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block"))
        if (entry.path().filename().string().rfind("loop", 0) != 0) {
            storage_identity id;
            if (identity_of_path("/dev/" + entry.path().filename().string(), id) && id.block)
                other_disks.insert(id.rdev);
        }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The full snapshot serves as the reference: the scoped one may hold fewer blocks, but the
        // footprint and the mount points worked out from it must be identical. The count then
        // checks against the known mount, so two equally wrong answers do not pass.
        source_footprint expected = footprint_of(everything, cases[i].sources);
        source_footprint got = footprint_of(scoped[i], cases[i].sources);
        EXPECT_EQ(got.blocks, expected.blocks);
        EXPECT_EQ(got.file_systems, expected.file_systems);
        std::vector<std::string> points = mount_points_on(scoped[i], cases[i].sources);
        EXPECT_EQ(points, mount_points_on(everything, cases[i].sources));
        EXPECT_EQ(std::count(points.begin(), points.end(), mounted.string()),
                  cases[i].on_the_fuse_mount ? 1 : 0);
        for (const storage_block& block : scoped[i].blocks)
            EXPECT_EQ(other_disks.count(block.number), 0u) << "read another disk";
    }
}

}  // namespace

namespace {

// The Linux registry over a sysfs tree laid out as the kernel lays it out, device nodes
// that are image files (an MBR disk made with sfdisk) and a mountinfo file.
class sysfs_tree : public ::testing::Test {
protected:
    void attribute(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        vt::write_file(file, text.data(), text.size());
    }
    // A block device directory at devices/<path> with its /sys/class/block link.
    std::filesystem::path device(const std::string& path, const std::string& name,
                                 const std::string& numbers, long long size512) {
        // This local dir hides the scratch directory of the same name; root was already derived
        // from that one. The size is written in 512-byte units, as sysfs counts it whatever the
        // logical block size.
        std::filesystem::path dir = root / "devices" / path;
        attribute(dir / "dev", numbers + "\n");
        attribute(dir / "size", std::to_string(size512) + "\n");
        attribute(dir / "ro", "0\n");
        std::filesystem::create_directories(root / "class");
        // The registry is given only the class directory. It has to follow this link to the
        // directory under devices, because the bus is visible only in that longer path.
        std::filesystem::create_symlink(dir, root / "class" / name);
        return dir;
    }
    // root and nodes are initialised from dir, and members are initialised in the order of
    // declaration, so dir has to stay first.
    vt::scratch_dir dir{"sysfs-tree"};
    std::filesystem::path root = dir / "sys";
    std::filesystem::path nodes = dir / "dev";
};

TEST_F(sysfs_tree, applies_the_listing_rules_to_kernel_devices) {
    VT_REQUIRE_TOOL("sfdisk");
    VT_REQUIRE_TOOL("mkfs.fat");
    std::filesystem::create_directories(nodes);
    std::string disk = (nodes / "sdx").string(), first = (nodes / "sdx1").string();
    VT_RUN_OK("truncate -s 16M " + disk);
    // Partition 1 is a primary of type 6, partition 2 an extended one of type 5 from sector 10240
    // to 30720, and the third line lies inside it. Logical partitions are numbered from 5, which
    // is why that one is sdx5 and there is no sdx3.
    VT_RUN_OK(
        "printf 'start=2048, size=8192, type=6\\nstart=10240, size=20480, type=5\\n"
        "start=12288, size=4096, type=83\\n' | sfdisk -q " +
        disk);
    VT_RUN_OK("truncate -s 4M " + first + " && mkfs.fat -F 16 -s 1 -n STICK " + first);
    // Copies the FAT volume to sector 2048 of the disk image, where partition 1 begins, so node
    // and disk agree. Its 4 MiB are exactly the 8192 sectors of the partition. Without notrunc dd
    // would cut the disk image off behind the copied data and lose the logical partition.
    VT_RUN_OK("dd if=" + first + " of=" + disk + " bs=512 seek=2048 conv=notrunc status=none");
    VT_RUN_OK("truncate -s 2M " + (nodes / "sdx5").string());

    std::string usb =
        "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdx";
    std::filesystem::path sdx = device(usb, "sdx", "8:16", 32768);
    // Only the disk gets a queue directory, as in real sysfs; the partitions below have none and
    // must take the block size from here. Vendor and model are padded with blanks that have to
    // vanish for the name "ACME Stick".
    attribute(sdx / "queue" / "logical_block_size", "512\n");
    attribute(sdx / "device" / "vendor", "ACME    \n");
    attribute(sdx / "device" / "model", "Stick           \n");
    // sdx2 is the extended partition, which the kernel exposes with a size of two sectors. It is
    // the entry that must be left out of the listing, although it has a partition number like the
    // others.
    struct {
        const char* name;
        const char* numbers;
        int number;
        long long size;
    } parts[] = {{"sdx1", "8:17", 1, 8192}, {"sdx2", "8:18", 2, 2}, {"sdx5", "8:21", 5, 4096}};
    for (const auto& p : parts) {
        std::filesystem::path part = device(usb + "/" + p.name, p.name, p.numbers, p.size);
        attribute(part / "partition", std::to_string(p.number) + "\n");
    }
    std::filesystem::path sr0 = device(
        "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "sr0", "11:0", 2048);
    // Type 5 is the SCSI device type for CD and DVD drives. It is what the media_class::cd check
    // below relies on, and sdx, which has no type file, must not match.
    attribute(sr0 / "device" / "type", "5\n");
    // zram0 and ram0 have a normal size, so they can be left out only by what they are. loop0 has
    // size 0 and no backing file, whereas loop1 has both and is listed.
    device("virtual/block/zram0", "zram0", "253:0", 8192);
    device("virtual/block/ram0", "ram0", "1:0", 8192);
    device("virtual/block/loop0", "loop0", "7:0", 0);
    std::filesystem::path loop1 = device("virtual/block/loop1", "loop1", "7:1", 2048);
    // The backing file does not exist on disk. The entry name is expected to be the last part of
    // this path, so it has to come from the attribute's text alone.
    attribute(loop1 / "loop" / "backing_file", "/srv/images/card.img\n");
    std::filesystem::path dm = device("virtual/block/dm-0", "dm-0", "254:1", 2048);
    attribute(dir / "mountinfo", "30 1 8:17 / /media/ACME\\040Stick rw - vfat /dev/sdx1 rw\n");

    // The three arguments replace the class directory, the prefix of the device nodes and the
    // mountinfo file. The node prefix needs its closing slash because a device name is appended to
    // it. Nodes exist for sdx, sdx1 and sdx5 but not for loop1, dm-0 or sr0, and those must be
    // listed all the same.
    auto registry = create_linux_media_registry((root / "class").string(), nodes.string() + "/",
                                                (dir / "mountinfo").string());
    std::map<std::string, media_entry> listed;
    for (media_entry entry : registry->match_media()) {
        media_properties properties;
        std::string name;
        ASSERT_TRUE(registry->copy_properties(entry, properties));
        ASSERT_TRUE(properties.get_text(media_key::bsd_name, name));
        listed[name] = entry;
    }
    std::vector<std::string> names;
    // The map is ordered by name, so the comparison does not depend on the order in which
    // match_media returns the entries.
    for (const auto& [name, entry] : listed) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"dm-0", "loop1", "sdx", "sdx1", "sdx5", "sr0"}))
        << "no RAM disks, no unused loop, and no node for the extended partition";

    EXPECT_TRUE(registry->conforms_to(listed["sr0"], media_class::cd));
    EXPECT_FALSE(registry->conforms_to(listed["sdx"], media_class::cd));
    EXPECT_EQ(registry->entry_name(listed["sdx"]), "ACME Stick");
    EXPECT_EQ(registry->entry_name(listed["loop1"]), "card.img");

    // For MBR partitions the content is the type byte as hexadecimal text, so types 6 and 83
    // appear as "0x06" and "0x83". A null pointer means the key must be missing altogether, not
    // present with an empty text. sdx5 is blank and unmounted and so has neither label nor path.
    struct {
        const char* name;
        const char* content;
        const char* protocol;
        const char* label;  // null: no "DAVolumeName"
        const char* mount;  // null: no "DAVolumePath"
    } cases[] = {{"sdx", "FDisk_partition_scheme", "USB", nullptr, nullptr},
                 {"sdx1", "0x06", "USB", "STICK", "/media/ACME Stick"},
                 {"sdx5", "0x83", "USB", nullptr, nullptr},
                 {"loop1", nullptr, "Disk Image", nullptr, nullptr},
                 {"dm-0", nullptr, "Virtual Interface", nullptr, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media_properties properties, description;
        std::string text;
        ASSERT_TRUE(registry->copy_properties(listed[c.name], properties));
        // The getter's result is compared with whether a value is expected, so a surplus key fails
        // just as a missing one does. The text is looked at only when a value is expected, since
        // otherwise it still holds the previous one.
        EXPECT_EQ(properties.get_text(media_key::content, text), c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(text, c.content);
        }
        ASSERT_TRUE(registry->copy_description(c.name, description));
        EXPECT_TRUE(description.get_text(media_key::device_protocol, text) && text == c.protocol);
        EXPECT_EQ(description.get_text(media_key::volume_name, text), c.label != nullptr);
        if (c.label) {
            EXPECT_EQ(text, c.label);
        }
        EXPECT_EQ(description.get_text(media_key::volume_path, text), c.mount != nullptr);
        if (c.mount) {
            EXPECT_EQ(text, c.mount);
        }
    }
    media_properties logical;
    long long number = 0;
    ASSERT_TRUE(registry->copy_properties(listed["sdx5"], logical));
    EXPECT_TRUE(logical.get_number(media_key::partition_id, number) && number == 5);
    EXPECT_TRUE(logical.get_number(media_key::preferred_block_size, number) && number == 512)
        << "a partition takes its disk's logical block size";
    EXPECT_TRUE(logical.get_number(media_key::size, number) && number == 4096LL * 512);
    EXPECT_FALSE(logical.has(media_key::uuid)) << "MBR partitions have no GUID";
    // The parent of a logical partition is the whole disk. The extended partition around it is not
    // listed and must not appear as a step in between.
    EXPECT_EQ(registry->ancestors(listed["sdx5"]), std::vector<media_entry>{listed["sdx"]});
}

}  // namespace
