#pragma once
// Enumerators of the machine's disks, partitions and volumes (and, through the same
// interface, of the disks inside an image file). Every device object they hand out carries
// its description record (device_info.h) as user data.

#include <list>

#include "include/storage_device.h"

// Kinds of the device-enumeration module (0x03).
enum j8_enum_kind : unsigned {
    enum_kind_no_disk = 1,           // init(): no disk could be listed and opened
    enum_kind_not_initialised = 2,   // the enumerator has not been initialised
    enum_kind_create_failed = 2,     // an analyzer, device, record or holder could not be made
    enum_kind_record_not_fresh = 3,  // the target volume record was already filled
    enum_kind_array_too_small = 9,   // the caller's array is shorter than the list
};

// Stateless: every operation first empties the list it is given (releasing nothing) and
// appends new device objects, which the caller then owns.
class i_device_enumerator {
public:
    virtual ~i_device_enumerator() = default;
    virtual void init_disk_list(std::list<i_storage_device_object*>& disks) = 0;
    virtual void init_pt_device_list(const i_storage_device_object* disk,
                                     std::list<i_storage_device_object*>& partitions) = 0;
    virtual void enum_vol_device_list(const i_storage_device_object* disk,
                                      std::list<i_storage_device_object*>& volumes) = 0;
};

// Caches the devices it lists between init() and uninit() and owns all of them, including
// the virtual volumes that enum_vol_device_list builds for partitions that have no volume
// of their own: those handed out stay valid until uninit().
//
// The three list operations share one array protocol: with a null out, count is set to the
// number of objects; with count 0, nothing is written; with a count smaller than the list,
// kind 9 and nothing written; otherwise the pointers are written in list order and count is
// set to the number written. Callers ask once for the count and once with an array.
class i_device_enumerator2 {
public:
    virtual ~i_device_enumerator2() = default;
    virtual j8_result init() = 0;
    virtual j8_result uninit() = 0;
    virtual j8_result init_disk_list(i_storage_device_object** out, int& count) = 0;
    virtual j8_result init_pt_device_list(const i_storage_device_object* disk,
                                          i_storage_device_object** out, int& count) = 0;
    virtual j8_result enum_vol_device_list(const i_storage_device_object* disk,
                                           i_storage_device_object** out, int& count) = 0;
};

// Process-wide single instances over the machine's devices, made on first use.
i_device_enumerator* create_device_enumerator();
i_device_enumerator2* create_device_enumerator2();

// Deletes every device of the list and empties it.
void release_devices(std::list<i_storage_device_object*>& devices);
