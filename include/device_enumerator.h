#pragma once
// The array enumerator of disks, partitions and volumes. The caller asks twice: once with a
// null array for the count, once with an array of that size. Implemented by the machine's
// enumerator and by the image enumerator (dmgReaderLib/image_device_enum.h).

#include "j8_result.h"

class i_storage_device_object;

// Kinds of the device-enumeration module (0x03).
enum j8_enum_kind : unsigned {
    enum_kind_no_disk = 1,          // nothing to list (or the source cannot be opened)
    enum_kind_not_initialised = 2,  // init() has not run
    enum_kind_short_array = 9,      // the caller's array is smaller than the list
};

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
