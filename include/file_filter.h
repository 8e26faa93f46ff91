#pragma once
// The scan filter: the seven file-type classes of a found file, chosen by the extension
// of its name, and the class mask that narrows a scan.

#include <cstdint>
#include <string>

#include "include/FileNode.h"

// The class of a found file as one bit; 127 means every class.
enum _FILTER_TYPE : unsigned int {
    FILTER_EMAIL = 1,
    FILTER_PICTURE = 2,
    FILTER_AUDIO = 4,
    FILTER_VIDEO = 8,
    FILTER_ARCHIVE = 16,
    FILTER_DOCUMENT = 32,
    FILTER_OTHER = 64,
    FILTER_ALL = 127,
};

// The filter's internal identifiers of the classes (2 e-mail … 8 other).
enum FILE_TYPE_ID : unsigned int {
    FILE_TYPE_EMAIL = 2,
    FILE_TYPE_PICTURE = 3,
    FILE_TYPE_AUDIO = 4,
    FILE_TYPE_VIDEO = 5,
    FILE_TYPE_ARCHIVE = 6,
    FILE_TYPE_DOCUMENT = 7,
    FILE_TYPE_OTHER = 8,
};

// Stored by dummy_deprecated and read by nothing.
enum _SCAN_TYPE : unsigned int {
    SCAN_TYPE_QUICK = 0,
    SCAN_TYPE_DEEP = 1,
};

class i_file_filter_object {
public:
    virtual ~i_file_filter_object() = default;
    // Always true: files that are not deleted are shown.
    virtual bool is_show_normal_files() const = 0;
    virtual void dummy_deprecated(_SCAN_TYPE type) = 0;
    // False for null; true for folders, and for files of an allowed class (every class
    // when the mask is 0 or 127).
    virtual bool is_file_node_valid(i_file_object* node) = 0;
    virtual void set_filter_types(unsigned int mask) = 0;
    // The class bit of the node's name; 64 for null or an unknown extension.
    virtual _FILTER_TYPE get_file_node_type(i_file_object* node) = 0;
    // Does nothing for the process-wide filter.
    virtual void j8_release() = 0;
};

// The process-wide filter, built on first use.
i_file_filter_object* create_filter_object();

// The class bit of a FILE_TYPE_ID (64 for anything outside 2…7).
_FILTER_TYPE filter_type_of_file_type_id(unsigned int id);
