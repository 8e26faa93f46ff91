#pragma once
// Reader of one found file's content.

#include <cstdint>

class IFileReader {
public:
    virtual ~IFileReader() = default;
    // Bytes delivered into out from position on; 0 on failure.
    virtual unsigned int read_data(long long position, char* out, unsigned int length) = 0;
    virtual IFileReader* clone() = 0;
    virtual long long get_data_length() const = 0;
    virtual void j8_release() = 0;
};
