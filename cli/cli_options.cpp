#include "cli_options.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <vector>

#include "exit_status.h"
#include "file_filter.h"

#ifndef VORLUNE_VERSION
#define VORLUNE_VERSION "0"
#endif

namespace {

struct class_word {
    const char* word;
    unsigned int bit;
};
constexpr class_word class_words[] = {
    {"email", FILTER_EMAIL}, {"pictures", FILTER_PICTURE}, {"audio", FILTER_AUDIO},
    {"video", FILTER_VIDEO}, {"archives", FILTER_ARCHIVE}, {"documents", FILTER_DOCUMENT},
    {"other", FILTER_OTHER},
};

struct scan_words {
    bool quick = false;
    bool deep = false;
    bool raw = false;
    bool deleted_only = false;
    bool quiet = false;
    std::string types;
    std::string match;
    std::string progress = "auto";
    std::string source;
};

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
    command->add_option("--match", words.match, "names containing TEXT (case-insensitive)")
        ->type_name("TEXT");
    command->add_option("--progress", words.progress, "progress display on standard error")
        ->type_name("auto|bar|plain|none");
    command->add_flag("-q,--quiet", words.quiet,
                      "print nothing but errors (a --json document is still written)");
    command
        ->add_option("SOURCE", words.source,
                     "disk-image file, block-device node (/dev/sdb), serial:SERIAL of a disk, "
                     "or N / N:M, the position of a disk / volume in the 'devices' list")
        ->required();
}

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
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

constexpr const char* exit_statuses =
    "Exit status: 0 success; 1 bad usage; 2 the source cannot be opened or read; 3 nothing\n"
    "scannable; 4 finished with failures; 130 stopped by the user (Ctrl-C).";

constexpr const char* command_names[] = {"devices", "scan", "recover", "help"};

}  // namespace

const char* scan_mode::name() const {
    if (deep && raw)
        return "deep+raw";
    if (deep)
        return "deep";
    if (raw)
        return "raw";
    return "quick";
}

unsigned int filter_class_of_name(const std::string& name) {
    std::string word = lower_case(name);
    for (const class_word& entry : class_words)
        if (word == entry.word)
            return entry.bit;
    return 0;
}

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
    app.require_subcommand(0, 1);
    app.footer(std::string("'vorlune-cli help COMMAND' shows the options of a command.\n") +
               exit_statuses);
    app.add_flag("-v,--verbose", options.verbose, "engine diagnostics on standard error");

    CLI::App* devices = app.add_subcommand("devices", "list the disks and volumes");
    devices->add_flag("--json", options.devices_json, "as a JSON document");
    devices->footer(exit_statuses);
    devices->fallthrough();

    scan_words scan_args;
    CLI::App* scan = app.add_subcommand("scan", "scan a source and print what was found");
    add_scan_options(scan, scan_args);
    scan->add_option("--json", options.json_path, "write the result document ('-': stdout)")
        ->type_name("FILE|-");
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
    recover->footer(exit_statuses);
    recover->fallthrough();

    std::string help_topic;
    CLI::App* help = app.add_subcommand("help", "show the help of the program or of a command");
    help->add_option("COMMAND", help_topic, "devices, scan, recover or help");

    // A first word that is no option must be a command; CLI11 alone would only say that
    // one is required.
    if (argc > 1 && argv[1][0] != '-') {
        std::string word = argv[1];
        bool known = false;
        for (const char* name : command_names) known = known || word == name;
        if (!known) {
            err << "vorlune-cli: unknown command '" << word
                << "' (commands: devices, scan, recover, help)\n";
            return exit_bad_usage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        int status = app.exit(error, out, err);
        return status == 0 ? exit_success : exit_bad_usage;
    }

    if (help->parsed()) {
        // App::help() would describe the command last parsed, which is "help" itself.
        if (help_topic.empty()) {
            out << app.get_formatter()->make_help(&app, "vorlune-cli", CLI::AppFormatMode::Normal);
            return exit_success;
        }
        for (CLI::App* command : {devices, scan, recover, help}) {
            if (command->get_name() == help_topic) {
                out << command->get_formatter()->make_help(command, "vorlune-cli " + help_topic,
                                                           CLI::AppFormatMode::Normal);
                return exit_success;
            }
        }
        err << "vorlune-cli: unknown command '" << help_topic
            << "' (commands: devices, scan, recover, help)\n";
        return exit_bad_usage;
    }
    scan_words* words = nullptr;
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
    } else {
        err << "vorlune-cli: a command is needed: devices, scan, recover or help\n"
            << "Run 'vorlune-cli help' for more.\n";
        return exit_bad_usage;
    }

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
    options.progress = *progress;
    options.source = words->source;
    if (options.source.empty()) {
        err << "vorlune-cli: SOURCE is empty\n";
        return exit_bad_usage;
    }
    if ((scan->parsed() ? scan : recover)->count("--type") > 0) {
        options.type_mask = 0;
        std::string list = words->types;
        size_t start = 0;
        for (;;) {
            size_t comma = list.find(',', start);
            std::string word = list.substr(start, comma == std::string::npos ? comma : comma - start);
            unsigned int bit = filter_class_of_name(word);
            if (!bit) {
                err << "vorlune-cli: unknown file class '" << word
                    << "' (email, pictures, audio, video, archives, documents, other)\n";
                return exit_bad_usage;
            }
            options.type_mask |= bit;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    if (options.command == cli_command::recover && options.destination.empty()) {
        err << "vorlune-cli: --to needs a folder\n";
        return exit_bad_usage;
    }
    return std::nullopt;
}
