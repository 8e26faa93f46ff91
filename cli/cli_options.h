#pragma once
// The command line of vorlune-cli: what was asked for, parsed with CLI11.

#include <iosfwd>
#include <optional>
#include <string>

#include "cli/selection.h"

enum class cli_command { none, devices, scan, recover, cat, image };
enum class progress_mode { automatic, bar, plain, none };

struct scan_mode {
    bool deep = false;  // the complete searchers
    bool raw = false;   // the signature search
    // "quick", "deep", "raw" or "deep+raw", as the JSON document names the mode.
    const char* name() const;
};

struct cli_options {
    cli_command command = cli_command::none;
    bool verbose = false;
    bool quiet = false;  // nothing on the terminal but errors (and a --json document)
    bool devices_json = false;
    std::string json_path;  // scan: "" none, "-" standard output, else a file
    scan_mode mode;
    bool deleted_only = false;
    unsigned int type_mask = 127;  // _FILTER_TYPE bits; 127 every class
    std::string match;
    std::string destination;  // recover --to
    bool allow_same_device = false;
    bool report_csv = false;  // recover: report.csv beside report.json
    progress_mode progress = progress_mode::automatic;
    std::string source;
    std::string image_path;  // image: the image file written
    std::string map_path;    // image: the map (default: the image's path + ".map"); scan,
                             // recover, cat: the rescue map of an image source
    int retries = 0;         // image: passes over the bad sectors
    bool show_all = false;  // scan: also list names beginning with a dot
    std::string code_page;  // OEM code page of FAT short names; "" the default (CP437)
    std::string time_zone;  // the zone FAT's local times are read in; "" the machine's
    recover_selection selection;  // recover
    long long cat_id = -1;        // cat
};

// The class bit of a --type word ("pictures" → 2), or 0 for an unknown word.
unsigned int filter_class_of_name(const std::string& name);
// The --type word of a class bit ("pictures" for 2, "other" for anything unknown).
const char* filter_class_name(unsigned int class_bit);

// The map beside an image: OUT.img → OUT.map (OUT.map → OUT.map.map).
std::string default_map_path(const std::string& image_path);

// Parses argv into options. Returns nothing when the command should run; otherwise the
// exit status to end with (0 after --help or --version, 1 for bad usage), the text having
// gone to out or err.
std::optional<int> parse_command_line(int argc, const char* const* argv, cli_options& options,
                                      std::ostream& out, std::ostream& err);
