/*
 * Runs the command-line program as a child process and turns what it leaves behind into values a
 * test can compare. run_cli is the base: scan_deep adds the parsed JSON report, and recover_deep
 * lists the recovered files with their hashes. Captured output and reports go into the caller's
 * scratch directory under numbered names, so later runs in the same process do not overwrite
 * earlier ones.
 */
#include "tests/cli/cli_test_support.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace vt_cli {

std::string cli_path() {
    return VORLUNE_CLI_PATH;
}

cli_result run_cli(const vt::scratch_dir& work, const std::string& args) {
    static int counter = 0;
    std::string base = (work.path() / ("cli-" + std::to_string(counter++))).string();
    // args is pasted in as shell text, so callers quote their own paths. Standard input is
    // /dev/null, so a prompt meets end of file instead of waiting.
    vt::command_result ran =
        vt::run(vt::shell_quote(cli_path()) + " " + args + " >" + vt::shell_quote(base + ".out") +
                " 2>" + vt::shell_quote(base + ".err") + " </dev/null");
    cli_result result;
    result.status = ran.status;
    std::vector<uint8_t> out = vt::read_file(base + ".out");
    std::vector<uint8_t> err = vt::read_file(base + ".err");
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

deep_scan scan_deep(const vt::scratch_dir& work, const std::string& source) {
    static int counter = 0;
    const vt::fs::path json = work.path() / ("scan-" + std::to_string(counter++) + ".json");
    deep_scan result;
    result.run = run_cli(work, "scan --deep --progress none --json " +
                                   vt::shell_quote(json.string()) + " " + vt::shell_quote(source));
    std::ifstream text(json);
    if (text)
        result.document = nlohmann::json::parse(text, nullptr, false);
    // Malformed JSON comes back as a discarded value, not an exception, and becomes null here so
    // that callers have one ordinary value to test.
    if (result.document.is_discarded())
        result.document = nullptr;
    return result;
}

deep_recovery recover_deep(const vt::scratch_dir& work, const vt::fs::path& out,
                           const std::string& source) {
    static const std::regex at(".* at sector ([0-9]+)\\)$");
    deep_recovery result;
    result.run = run_cli(work, "recover --deep --progress none --to " +
                                   vt::shell_quote(out.string()) + " " + vt::shell_quote(source));
    if (!vt::fs::is_directory(out))
        return result;
    for (const auto& entry : vt::fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file() || entry.path().filename() == "report.json")
            continue;
        vt::fs::path relative = vt::fs::relative(entry.path(), out);
        auto part = relative.begin();
        if (part == relative.end() || ++part == relative.end())
            continue;
        recovered_file file;
        file.volume_folder = part->string();
        std::smatch match;
        // A folder name ending in "at sector 2048)" gives start "2048"; other names leave start
        // untouched.
        if (std::regex_match(file.volume_folder, match, at))
            file.start = match[1].str();
        vt::fs::path inside;
        for (++part; part != relative.end(); ++part) inside /= *part;
        file.relative = inside.generic_string();
        file.sha256 = vt::sha256_file(entry.path());
        result.files.push_back(std::move(file));
    }
    return result;
}

}  // namespace vt_cli
