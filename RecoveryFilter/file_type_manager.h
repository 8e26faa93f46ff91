#pragma once
// The filter's extension table: each extension it knows, with the FILE_TYPE_ID of its class.

#include <cstdint>

// An open-addressing string table of 2048 slots. Keys are not stored: a key is known by
// its slot and two check hashes, all three from one mixing table. Case-insensitive
// (ASCII).
class CKeHashTable {
public:
    static constexpr unsigned int slot_count = 2048;
    CKeHashTable();
    // False when every slot is used.
    bool insert(const char* key, unsigned int value);
    // False when the key is not held.
    bool find(const char* key, unsigned int* value) const;
    // The hash of a text for kind 0, 1 or 2 (0 picks the slot, 1 and 2 check it).
    uint32_t hash(const char* key, unsigned int kind) const;

private:
    struct slot {
        unsigned int value = 0;
        uint8_t used = 0;
        uint32_t check_a = 0;
        uint32_t check_b = 0;
    };
    slot slots_[slot_count];
    uint32_t mixing_[1280];
};

// The extension table of the filter: every extension of the class lists with its
// FILE_TYPE_ID.
class file_type_manager {
public:
    file_type_manager();
    // Fills the table (the constructor already does; calling it again changes nothing).
    void intialize();
    // The FILE_TYPE_ID of an extension (no dot), 8 for null or unknown.
    unsigned int GetFileTypeID(const char* extension) const;

private:
    bool filled_ = false;
    CKeHashTable table_;
};
