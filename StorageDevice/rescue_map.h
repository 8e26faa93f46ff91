#pragma once
// The state of a disk copy, in GNU ddrescue's mapfile format (its manual, "Mapfile
// structure"): comment lines start with '#'; the first other line holds the current
// position, the current phase and (optionally) the pass; every further line one area as
// "POS SIZE STATUS". Numbers are C literals (0x... hexadecimal, 0... octal, else decimal).
// Area statuses:
//   '?' not tried   '*' failed in a large read, edges not trimmed
//   '/' trimmed, inside not scraped   '-' bad sector(s)   '+' finished (copied)
// A map read from a file is outside input: every line is checked, and the areas must
// start at 0, follow one another without gaps or overlaps, and not overflow.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct rescue_area {
    long long pos = 0;
    long long size = 0;
    char status = '?';
};

class rescue_map {
public:
    // A map of size bytes, all not tried.
    explicit rescue_map(long long size = 0);

    // Parses the text of a mapfile; false with error set when it is malformed.
    static bool parse(std::string_view text, rescue_map& out, std::string& error);
    // The mapfile text; header lines (each starting "# ") go first.
    std::string text(const std::vector<std::string>& header = {}) const;

    static bool valid_area_status(char status);
    static bool valid_phase(char status);

    // The areas in order, neighbours of equal status merged.
    const std::vector<rescue_area>& areas() const { return areas_; }
    // The end of the last area: the size the map describes.
    long long extent() const;
    // Marks [pos, pos+size) (clipped to the extent) with status.
    void mark(long long pos, long long size, char status);
    // Makes the map describe size bytes: an area past the old end is added as not tried,
    // areas past the new end are cut off.
    void resize(long long size);
    // Bytes in areas of a status.
    long long bytes_with(char status) const;
    // The first area of a status that starts at or after pos; false when there is none.
    bool next_area(char status, long long pos, rescue_area& out) const;

    long long current_pos = 0;
    char current_status = '?';  // the phase: '?', '*', '/', '-', 'F', 'G' or '+'
    int current_pass = 1;

private:
    std::vector<rescue_area> areas_;
};
