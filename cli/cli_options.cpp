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
    std::vector<std::string> types;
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
    command
        ->add_option("--type", words.types,
                     "file classes: email, pictures, audio, video, archives, documents, other")
        ->delimiter(',')
        ->type_name("CLASS[,CLASS...]");
    command->add_option("--match", words.match, "names containing TEXT (case-insensitive)")
        ->type_name("TEXT");
    command->add_option("--progress", words.progress, "progress display on standard error")
        ->check(CLI::IsMember({"auto", "bar", "plain", "none"}))
        ->type_name("auto|bar|plain|none");
    command
        ->add_option("SOURCE", words.source,
                     "disk-image file, block-device node, or N / N:M from 'devices'")
        ->required();
}

progress_mode progress_of_word(const std::string& word) {
    if (word == "bar")
        return progress_mode::bar;
    if (word == "plain")
        return progress_mode::plain;
    if (word == "none")
        return progress_mode::none;
    return progress_mode::automatic;
}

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
    for (const class_word& entry : class_words)
        if (name == entry.word)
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
    app.require_subcommand(1);
    app.add_flag("-v,--verbose", options.verbose, "engine diagnostics on standard error");

    CLI::App* devices = app.add_subcommand("devices", "list the disks and volumes");
    devices->add_flag("--json", options.devices_json, "as a JSON document");
    devices->fallthrough();

    scan_words scan_args;
    CLI::App* scan = app.add_subcommand("scan", "scan a source and print what was found");
    add_scan_options(scan, scan_args);
    scan->add_option("--json", options.json_path, "write the result document ('-': stdout)")
        ->type_name("FILE|-");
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
    recover->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        int status = app.exit(error, out, err);
        return status == 0 ? exit_success : exit_bad_usage;
    }

    scan_words* words = nullptr;
    if (devices->parsed()) {
        options.command = cli_command::devices;
        return std::nullopt;
    }
    if (scan->parsed()) {
        options.command = cli_command::scan;
        words = &scan_args;
    } else {
        options.command = cli_command::recover;
        words = &recover_args;
    }

    if (words->quick && (words->deep || words->raw)) {
        err << "vorlune-cli: --quick cannot be combined with --deep or --raw\n";
        return exit_bad_usage;
    }
    options.mode.deep = words->deep;
    options.mode.raw = words->raw;
    options.deleted_only = words->deleted_only;
    options.match = words->match;
    options.progress = progress_of_word(words->progress);
    options.source = words->source;
    if (options.source.empty()) {
        err << "vorlune-cli: SOURCE is empty\n";
        return exit_bad_usage;
    }
    if (!words->types.empty()) {
        options.type_mask = 0;
        for (const std::string& word : words->types) {
            unsigned int bit = filter_class_of_name(word);
            if (!bit) {
                err << "vorlune-cli: unknown file class '" << word
                    << "' (email, pictures, audio, video, archives, documents, other)\n";
                return exit_bad_usage;
            }
            options.type_mask |= bit;
        }
    }
    if (options.command == cli_command::recover && options.destination.empty()) {
        err << "vorlune-cli: --to needs a folder\n";
        return exit_bad_usage;
    }
    return std::nullopt;
}
