#pragma once
// Copies a source (disk, partition, volume or image file, opened read-only) to an image
// file, good areas first, keeping a rescue_map of what was read:
//   pass 1        every area not tried, in large reads; a read that fails marks its area
//                 '*' and the copy goes on behind it;
//   pass 2        the failed areas, sector by sector: readable sectors are copied, the rest
//                 marked bad ('-');
//   passes 3...   (retries) the bad sectors read once more each.
// Unreadable areas stay zeros in the image, which has the source's exact size and is
// sparse where the source reads as zeros. The map is saved beside it every few seconds and
// at the end, always after the image data it describes has reached the disk, so a stopped
// run resumes without reading a finished area again (this program's run or ddrescue's).

#include <functional>
#include <string>

#include "rescue_map.h"

struct imager_progress {
    long long size = 0;
    long long rescued = 0;  // bytes in finished areas
    long long bad = 0;      // bytes in bad or failed areas
    long long read_now = 0; // bytes read by this run
    int pass = 1;
    long long position = 0;
};

struct imager_settings {
    int retries = 0;                   // passes over the bad sectors after pass 2
    long long large_read = 4LL << 20;  // bytes per read of pass 1
    double save_interval = 5.0;        // seconds between saves of the map
    std::function<bool()> stop;        // asked between reads: true ends the run
    std::function<void(const imager_progress&)> progress;
    std::string command_line;          // written into the map's header
};

enum class imager_outcome { finished, bad_areas, stopped, failed };

class disk_imager {
public:
    disk_imager() = default;
    ~disk_imager();
    disk_imager(const disk_imager&) = delete;
    disk_imager& operator=(const disk_imager&) = delete;

    // Opens the source read-only (O_DIRECT when it allows it), the image for writing and
    // reads map_path when it exists. False with error() set when something cannot be used.
    bool open(const std::string& source, const std::string& image, const std::string& map_path);
    imager_outcome run(const imager_settings& settings);

    const std::string& error() const { return error_; }
    const rescue_map& map() const { return map_; }
    long long size() const { return size_; }
    bool direct() const { return direct_; }
    bool resumed() const { return resumed_; }
    // A note on the map read (its size did not match the source's); empty when none.
    const std::string& note() const { return note_; }

private:
    // Reads [pos, pos+len) (widened to sectors) into buffer (capacity bytes, aligned for
    // O_DIRECT); null on an error or a short read. bytes_read grows by what arrived.
    const unsigned char* read_into(unsigned char* buffer, long long capacity, long long pos,
                                   long long len, long long& bytes_read);
    // The same into the imager's own buffer, counted in read_now_.
    const unsigned char* read_range(long long pos, long long len);
    // Pass 1: the areas not tried, read in large reads by a thread of its own while this
    // one writes what was read; false when the image cannot be written.
    bool copy_untried(const imager_settings& settings, long long large, bool& stopped);
    bool write_range(long long pos, long long len, const unsigned char* data);
    bool save_map(bool final_save);
    void report(const imager_settings& settings, int pass, long long position);
    // Copies an area sector by sector; status_bad is what an unreadable sector becomes.
    bool scrape(const rescue_area& area, const imager_settings& settings, int pass, bool& stopped);

    int source_fd_ = -1;
    int image_fd_ = -1;
    bool direct_ = false;
    bool resumed_ = false;
    long long size_ = 0;
    long long sector_ = 512;
    long long read_now_ = 0;
    unsigned char* buffer_ = nullptr;
    long long buffer_size_ = 0;
    std::string map_path_;
    std::string source_path_;
    std::string command_line_;
    std::string error_;
    std::string note_;
    rescue_map map_;
    double last_save_ = 0;
};
