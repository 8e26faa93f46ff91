#include "tests/cli/cli_test_support.h"

#include <sstream>

namespace vt_cli {

std::string cli_path() {
    return VORLUNE_CLI_PATH;
}

cli_result run_cli(const vt::scratch_dir& work, const std::string& args) {
    static int counter = 0;
    std::string base = (work.path() / ("cli-" + std::to_string(counter++))).string();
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

}  // namespace vt_cli
