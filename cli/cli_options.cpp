/*
 * Turns the command line into a checked cli_options. CLI11 splits the words and writes them into
 * local variables or straight into the options; the text values are then converted and checked
 * here, so that most mistakes get a message of the program's own. An empty result tells the caller
 * to run the chosen command, while a status tells it to exit at once, after help as well as after
 * an error. Small tables and helpers translate file classes, progress words and map names.
 */
#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "Utility/unicode_text.h"
#include "cli/exit_status.h"
#include "include/file_filter.h"

#ifndef VORLUNE_VERSION
// Must be a string literal, because it is joined to the program name at compile time for
// --version.
#define VORLUNE_VERSION "0"
#endif

namespace {

struct class_word {
    const char* word;
    unsigned int bit;
};
// Read in both directions: from a typed word to its bit, and from a bit to the word shown. The
// words are in lower case because typed names are lowered before the comparison.
constexpr class_word class_words[] = {
    {"email", FILTER_EMAIL}, {"pictures", FILTER_PICTURE}, {"audio", FILTER_AUDIO},
    {"video", FILTER_VIDEO}, {"archives", FILTER_ARCHIVE}, {"documents", FILTER_DOCUMENT},
    {"other", FILTER_OTHER},
};

// Holds the option values as typed until parsing has succeeded. Scan, recover and cat each have
// their own copy, and the later checks work on the copy of the command that was given. Cat binds
// only some of the fields; the others keep these defaults.
struct scan_words {
    bool quick = false;
    bool deep = false;
    bool raw = false;
    bool deleted_only = false;
    bool quiet = false;
    std::string types;
    std::string match;
    // Has to be a word progress_of_word() knows: the check after parsing runs for cat too, which
    // has no --progress option.
    std::string progress = "auto";
    std::string source;
    std::string code_page;
    std::string time_zone;
    std::string map;
};

// Options every scanning command takes: the code page of FAT short names and the zone of
// FAT's local times.
void add_reading_options(CLI::App* command, scan_words& words) {
    // CLI11 keeps references to the bound fields and fills them during parse(), so words must live
    // until then.
    command->add_option("--codepage", words.code_page,
                        "OEM code page of FAT short names (default CP437)")
        ->type_name("CP");
    command->add_option("--tz", words.time_zone,
                        "time zone FAT's local times were written in (default: this machine's)")
        ->type_name("ZONE");
    command->add_option("--map", words.map,
                        "rescue map of an image file (default: IMG.map beside IMG.img, if there)")
        ->type_name("MAP");
}

// A zone the C library can read: "UTC", or a name of the time-zone database.
bool known_time_zone(const std::string& zone) {
    // These two are accepted without looking at the zone database, so they work on a machine that
    // has none installed.
    if (zone == "UTC" || zone == "GMT")
        return true;
    // Joining an absolute path to the database folder would replace that folder altogether, and
    // ".." could lead out of it; either way a file that is no zone could pass the test below.
    if (zone.empty() || zone[0] == '/' || zone.find("..") != std::string::npos)
        return false;
    std::error_code error;
    // "Europe/Berlin" is a file and passes, while "Europe" alone is a directory and does not. With
    // the error_code overload a failed lookup gives false instead of an exception.
    return std::filesystem::is_regular_file(std::filesystem::path("/usr/share/zoneinfo") / zone,
                                            error);
}

void add_scan_options(CLI::App* command, scan_words& words) {
    command->add_flag("--quick", words.quick,
                      "live and deleted files of each supported volume (the default)");
    command->add_flag("--deep", words.deep, "complete scan: lost FAT, exFAT and HFS+ volumes");
    command->add_flag("--raw", words.raw, "signature search (with --deep: in the same pass)");
    command->add_flag("--deleted-only", words.deleted_only, "deleted files only");
    command->add_option("--type", words.types,
                        "file classes, any case: email, pictures, audio, video, archives, "
                        "documents, other")
        ->type_name("CLASS[,CLASS...]");
    command
        ->add_option("--match", words.match,
                     "names containing TEXT, or below a folder whose name does (any case)")
        ->type_name("TEXT");
    // No word list is attached here; the value is checked after parsing through
    // progress_of_word().
    command->add_option("--progress", words.progress, "progress display on standard error")
        ->type_name("auto|bar|plain|none");
    add_reading_options(command, words);
    command->add_flag("-q,--quiet", words.quiet,
                      "print nothing but errors (a --json document is still written)");
    command
        ->add_option("SOURCE", words.source,
                     "disk-image file, block-device node (/dev/sdb), serial:SERIAL of a disk, "
                     "or N / N:M, the position of a disk / volume in the 'devices' list")
        ->required();
}

// Words must match exactly, in lower case. An unknown word gives no value, and the caller decides
// whether that is an error.
std::optional<progress_mode> progress_of_word(const std::string& word) {
    if (word == "auto")
        return progress_mode::automatic;
    if (word == "bar")
        return progress_mode::bar;
    if (word == "plain")
        return progress_mode::plain;
    if (word == "none")
        return progress_mode::none;
    return std::nullopt;
}

std::string lower_case(std::string text) {
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 text pass through
    // untouched.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Plain text, not built from the exit_ constants: a status that changes has to be changed here by
// hand.
constexpr const char* exit_statuses =
    "Exit status: 0 success; 1 bad usage; 2 the source cannot be opened or read; 3 nothing\n"
    "scannable; 4 finished with failures; 130 stopped by the user (Ctrl-C).";

// Each subcommand registered below needs its name here too, or the check ahead of the parser
// rejects it as unknown.
constexpr const char* command_names[] = {"devices", "scan", "recover", "cat", "image", "help"};

}  // namespace

std::string default_map_path(const std::string& image_path) {
    std::filesystem::path map = std::filesystem::path(image_path).replace_extension(".map");
    // An image itself named disk.map would otherwise get its own path as the map and be
    // overwritten by it; it gets disk.map.map instead. Usually disk.img gives disk.map, and so
    // does a plain disk.
    if (map == std::filesystem::path(image_path))
        return image_path + ".map";
    return map.string();
}

const char* scan_mode::name() const {
    if (deep && raw)
        return "deep+raw";
    if (deep)
        return "deep";
    if (raw)
        return "raw";
    // Quick is the absence of the other two modes; the --quick flag itself is not stored in the
    // mode.
    return "quick";
}

// Returns 0 for an unknown word, which no class in a mask uses, so callers can treat it as
// failure.
unsigned int filter_class_of_name(const std::string& name) {
    std::string word = lower_case(name);
    for (const class_word& entry : class_words)
        if (word == entry.word)
            return entry.bit;
    return 0;
}

// Expects a single bit: a mask of several classes equals no entry and comes out as "other".
const char* filter_class_name(unsigned int class_bit) {
    for (const class_word& entry : class_words)
        if (class_bit == entry.bit)
            return entry.word;
    return "other";
}

std::optional<int> parse_command_line(int argc, const char* const* argv, cli_options& options,
                                      std::ostream& out, std::ostream& err) {
    CLI::App app{"Vorlune: recovers files from disks, partitions, volumes and disk images.",
                 "vorlune-cli"};
    app.set_version_flag("--version", "vorlune-cli " VORLUNE_VERSION);
    // No command at all is let through so that the message near the end can name the choices. The
    // upper limit of one makes CLI11 read "scan" in "help scan" as the argument of help, not as a
    // second command.
    app.require_subcommand(0, 1);
    app.footer(std::string("'vorlune-cli help COMMAND' shows the options of a command.\n") +
               exit_statuses);
    app.add_flag("-v,--verbose", options.verbose, "engine diagnostics on standard error");

    CLI::App* devices = app.add_subcommand("devices", "list the disks and volumes");
    devices->add_flag("--json", options.devices_json, "as a JSON document");
    devices->footer(exit_statuses);
    // Lets options of the main program follow the command, as in "scan -v disk.img".
    devices->fallthrough();

    scan_words scan_args;
    CLI::App* scan = app.add_subcommand("scan", "scan a source and print what was found");
    add_scan_options(scan, scan_args);
    scan->add_option("--json", options.json_path, "write the result document ('-': stdout)")
        ->type_name("FILE|-");
    scan->add_flag("--all", options.show_all, "also list names beginning with a dot");
    scan->footer(exit_statuses);
    scan->fallthrough();

    scan_words recover_args;
    CLI::App* recover = app.add_subcommand("recover", "copy the found files to a folder");
    add_scan_options(recover, recover_args);
    recover->add_option("--to", options.destination, "destination folder")
        ->required()
        ->type_name("DIR");
    recover->add_flag("--report-csv", options.report_csv,
                      "Also write the recovery report as report.csv beside report.json");
    recover->add_flag("--allow-same-device", options.allow_same_device,
                      "allow a destination on the device being scanned");
    // Ids, dates and sizes are taken as text and converted after parsing, so that a bad value gets
    // a message with an example of the right form.
    std::vector<std::string> ids;
    std::string since, until, min_size, max_size;
    recover->add_option("--path", options.selection.paths,
                        "only files at or below PREFIX (a path as scan --json writes it)")
        ->type_name("PREFIX");
    recover->add_option("--id", ids, "only the file or folder of id N (from scan --json)")
        ->type_name("N");
    recover->add_option("--since", since, "only files modified on or after DATE (UTC)")
        ->type_name("DATE");
    recover->add_option("--until", until, "only files modified on or before DATE (UTC)")
        ->type_name("DATE");
    recover->add_option("--min-size", min_size, "only files of at least SIZE bytes (10K, 2M)")
        ->type_name("SIZE");
    recover->add_option("--max-size", max_size, "only files of at most SIZE bytes")
        ->type_name("SIZE");
    recover->footer(exit_statuses);
    recover->fallthrough();

    std::string image_progress = "auto";
    CLI::App* image = app.add_subcommand("image", "copy a source to an image file, keeping a map");
    image->add_option("SOURCE", options.source, "block-device node, disk-image file, or N / N:M")
        ->required();
    image->add_option("OUT.img", options.image_path, "the image file to write")->required();
    // Bound straight to the options, unlike the --map of the scanning commands, which arrives
    // through scan_words.
    image->add_option("--map", options.map_path, "the map file (default: OUT.map beside OUT.img)")
        ->type_name("OUT.map");
    image->add_option("--retries", options.retries, "passes over the bad sectors")
        ->check(CLI::Range(0, 100))
        ->type_name("N");
    // The word list is enforced while parsing, so the fallback to automatic used for this command
    // later is not reached.
    image->add_option("--progress", image_progress, "progress display on standard error")
        ->check(CLI::IsMember({"auto", "bar", "plain", "none"}))
        ->type_name("auto|bar|plain|none");
    image->fallthrough();
    scan_words cat_args;
    std::string cat_id;
    CLI::App* cat = app.add_subcommand("cat", "write one found file's data to standard output");
    cat->add_flag("--quick", cat_args.quick, "live and deleted files (the default)");
    cat->add_flag("--deep", cat_args.deep, "complete scan: lost FAT, exFAT and HFS+ volumes");
    cat->add_flag("--raw", cat_args.raw, "signature search");
    add_reading_options(cat, cat_args);
    cat->add_option("SOURCE", cat_args.source,
                    "disk-image file, block-device node, or N / N:M from 'devices'")
        ->required();
    cat->add_option("ID", cat_id, "the file's id (from scan --json)")->required();
    cat->footer(exit_statuses);
    cat->fallthrough();

    std::string help_topic;
    CLI::App* help = app.add_subcommand("help", "show the help of the program or of a command");
    help->add_option("COMMAND", help_topic, "devices, scan, recover, cat or help");

    // A first word that is no option must be a command; CLI11 alone would only say that
    // one is required.
    if (argc > 1 && argv[1][0] != '-') {
        // Only the very first word is looked at. When an option comes first, as in "-v scn", the
        // wrong command is left to CLI11.
        std::string word = argv[1];
        bool known = false;
        for (const char* name : command_names) known = known || word == name;
        if (!known) {
            err << "vorlune-cli: unknown command '" << word
                << "' (commands: devices, scan, recover, cat, image, help)\n";
            return exit_bad_usage;
        }
    }

    try {
        // CLI11 reports --help and --version by exception as well, so the handler below also
        // serves successful endings.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit() prints the help or the error to the matching stream. CLI11's own error codes are
        // not among the documented statuses, so each nonzero one becomes bad usage.
        int status = app.exit(error, out, err);
        return status == 0 ? exit_success : exit_bad_usage;
    }

    if (help->parsed()) {
        // App::help() would describe the command last parsed, which is "help" itself.
        if (help_topic.empty()) {
            out << app.get_formatter()->make_help(&app, "vorlune-cli", CLI::AppFormatMode::Normal);
            return exit_success;
        }
        // A new command has to be added to this list, or help for it ends in the unknown-command
        // message.
        for (CLI::App* command : {devices, scan, recover, cat, image, help}) {
            if (command->get_name() == help_topic) {
                out << command->get_formatter()->make_help(command, "vorlune-cli " + help_topic,
                                                           CLI::AppFormatMode::Normal);
                return exit_success;
            }
        }
        err << "vorlune-cli: unknown command '" << help_topic
            << "' (commands: devices, scan, recover, cat, image, help)\n";
        return exit_bad_usage;
    }
    // Points to the words of the command that was given. Image and devices return before it is
    // used, and the branches that go on all set it, so it is not null in the checks after them.
    scan_words* words = nullptr;
    if (image->parsed()) {
        options.command = cli_command::image;
        options.progress = progress_of_word(image_progress).value_or(progress_mode::automatic);
        // required() only asks that the argument is present; an empty string "" gets past it.
        if (options.source.empty() || options.image_path.empty()) {
            err << "vorlune-cli: SOURCE and OUT.img must not be empty\n";
            return exit_bad_usage;
        }
        if (options.map_path.empty())
            options.map_path = default_map_path(options.image_path);
        return std::nullopt;
    }
    if (devices->parsed()) {
        options.command = cli_command::devices;
        return std::nullopt;
    }
    if (scan->parsed()) {
        options.command = cli_command::scan;
        words = &scan_args;
    } else if (recover->parsed()) {
        options.command = cli_command::recover;
        words = &recover_args;
    } else if (cat->parsed()) {
        options.command = cli_command::cat;
        words = &cat_args;
        // Stays as set here, because the common assignment of the progress mode further down
        // leaves cat out.
        options.progress = progress_mode::none;
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // look like an error.
        errno = 0;
        long long id = std::strtoll(cat_id.c_str(), &end, 10);
        // Rejects empty text, trailing characters ("12x" stops at the x), numbers beyond the range
        // of long long, and negative ids.
        if (cat_id.empty() || *end || errno || id < 0) {
            err << "vorlune-cli: ID must be a node id from scan --json, not '" << cat_id << "'\n";
            return exit_bad_usage;
        }
        options.cat_id = id;
    } else {
        err << "vorlune-cli: a command is needed: devices, scan, recover, cat or help\n"
            << "Run 'vorlune-cli help' for more.\n";
        return exit_bad_usage;
    }
    if (options.command == cli_command::recover) {
        recover_selection& selection = options.selection;
        // One bad id rejects the whole command line, so a recovery does not start with part of the
        // selection.
        for (const std::string& text : ids) {
            char* end = nullptr;
            errno = 0;
            long long id = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end || errno || id < 0) {
                err << "vorlune-cli: --id needs a node id from scan --json, not '" << text
                    << "'\n";
                return exit_bad_usage;
            }
            selection.ids.push_back(id);
        }
        // Scratch for both dates. A limit is copied to the selection only when its option has
        // text, so a limit that was not asked for stays unset.
        long long seconds = 0;
        if (!since.empty()) {
            if (!parse_selection_time(since, false, seconds)) {
                err << "vorlune-cli: --since needs a date such as 2024-05-01 or "
                       "2024-05-01T10:00:00Z, not '"
                    << since << "'\n";
                return exit_bad_usage;
            }
            selection.since = seconds;
        }
        if (!until.empty()) {
            if (!parse_selection_time(until, true, seconds)) {
                err << "vorlune-cli: --until needs a date such as 2024-05-01 or "
                       "2024-05-01T10:00:00Z, not '"
                    << until << "'\n";
                return exit_bad_usage;
            }
            selection.until = seconds;
        }
        // Used for both sizes in the same way; each is stored only after its text has parsed.
        unsigned long long bytes = 0;
        if (!min_size.empty()) {
            if (!parse_size_text(min_size, bytes)) {
                err << "vorlune-cli: --min-size needs a size such as 1500, 10K or 2MiB, not '"
                    << min_size << "'\n";
                return exit_bad_usage;
            }
            selection.min_size = bytes;
        }
        if (!max_size.empty()) {
            if (!parse_size_text(max_size, bytes)) {
                err << "vorlune-cli: --max-size needs a size such as 1500, 10K or 2MiB, not '"
                    << max_size << "'\n";
                return exit_bad_usage;
            }
            selection.max_size = bytes;
        }
    }
    // The call that tests the name is also the one that sets the code page, so this happens during
    // parsing, before the remaining checks. An empty name skips it and leaves the default in
    // place.
    if (!words->code_page.empty() && !j8::set_oem_code_page(words->code_page)) {
        err << "vorlune-cli: unknown code page '" << words->code_page
            << "' (CP437, CP850, CP852, CP866, CP932, ... as iconv names them)\n";
        return exit_bad_usage;
    }
    options.code_page = words->code_page;
    if (!words->time_zone.empty() && !known_time_zone(words->time_zone)) {
        err << "vorlune-cli: unknown time zone '" << words->time_zone
            << "' (UTC, or a name such as Europe/Berlin)\n";
        return exit_bad_usage;
    }
    // The zone is only checked and passed on; nothing here switches to it.
    options.time_zone = words->time_zone;
    // Replaces the map path even with an empty text. The image command has returned by now, so its
    // own map path is not affected.
    options.map_path = words->map;

    // This conflict is the only use of the quick flag: giving it alone has the same effect as
    // giving no mode.
    if (words->quick && (words->deep || words->raw)) {
        err << "vorlune-cli: --quick cannot be combined with --deep or --raw\n";
        return exit_bad_usage;
    }
    std::optional<progress_mode> progress = progress_of_word(words->progress);
    if (!progress) {
        err << "vorlune-cli: --progress takes auto, bar, plain or none, not '" << words->progress
            << "'\n";
        return exit_bad_usage;
    }
    options.mode.deep = words->deep;
    options.mode.raw = words->raw;
    options.deleted_only = words->deleted_only;
    options.quiet = words->quiet;
    options.match = words->match;
    if (options.command != cli_command::cat)
        options.progress = *progress;
    options.source = words->source;
    if (options.source.empty()) {
        err << "vorlune-cli: SOURCE is empty\n";
        return exit_bad_usage;
    }
    // CLI11's count() throws for an option the command does not have, and cat has no --type. For
    // cat the question therefore goes to recover, which was not parsed and answers 0. Counting,
    // rather than testing for empty text, also catches --type "".
    if ((scan->parsed() ? scan : recover)->count("--type") > 0) {
        // Without --type the preset mask stays; with it the mask starts empty and holds only the
        // classes named.
        options.type_mask = 0;
        std::string list = words->types;
        size_t start = 0;
        for (;;) {
            size_t comma = list.find(',', start);
            // With "audio,video" the first comma is at 5, giving "audio"; the search resumes at 6,
            // finds no comma and takes the rest, "video". A trailing comma leaves an empty last
            // word, which is refused as unknown.
            std::string word = list.substr(start, comma == std::string::npos ? comma : comma - start);
            unsigned int bit = filter_class_of_name(word);
            if (!bit) {
                err << "vorlune-cli: unknown file class '" << word
                    << "' (email, pictures, audio, video, archives, documents, other)\n";
                return exit_bad_usage;
            }
            // Naming a class twice changes nothing, as its bit is already set.
            options.type_mask |= bit;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    // As with SOURCE, required() lets an empty folder name through, so it is caught here.
    if (options.command == cli_command::recover && options.destination.empty()) {
        err << "vorlune-cli: --to needs a folder\n";
        return exit_bad_usage;
    }
    return std::nullopt;
}
