#pragma once
// The 1 GiB image file the read benchmarks share: VORLUNE_BENCH_IMAGE, or a file of random
// bytes made once in /tmp.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorlune_bench {

// The image's path; empty when it cannot be made.
inline std::string image_path() {
    if (const char* path = getenv("VORLUNE_BENCH_IMAGE"))
        return path;
    const std::string path = "/tmp/vorlune_bench_1g.img";
    if (access(path.c_str(), R_OK) != 0) {
        const std::string make =
            "head -c 1073741824 /dev/urandom > " + path + ".part && mv " + path + ".part " + path;
        if (system(make.c_str()) != 0)
            return std::string();
    }
    return path;
}

// The size of a file in bytes, 0 when it cannot be opened.
inline long long file_bytes(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    long long size = lseek(fd, 0, SEEK_END);
    close(fd);
    return size;
}

}  // namespace vorlune_bench
