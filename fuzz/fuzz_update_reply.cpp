// The update server's reply as it comes off the network: the verdict taken from it and the
// marker search under it. A download address is only ever an http(s) address, and the
// content always lies inside the reply between its markers.
#include <string>

#include "UI/update_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    vorlune::update_verdict verdict = vorlune::parse_update_reply(reply);
    if (!verdict.content.empty()) {
        size_t begin = reply.find("J8_BEGIN");
        if (begin == std::string::npos || reply.compare(begin + 8, verdict.content.size(), verdict.content) != 0)
            __builtin_trap();  // the content is what follows the first begin marker
    } else if (verdict.update_valid || !verdict.download_url.empty()) {
        __builtin_trap();  // no content, no verdict
    }
    if (verdict.update_valid != (verdict.content.find("[version]") != std::string::npos))
        __builtin_trap();
    const std::string& url = verdict.download_url;
    if (!url.empty() && url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
        __builtin_trap();  // only web addresses are handed to the browser

    // The marker search with markers taken from the input itself.
    if (size >= 2) {
        size_t cut = data[0] % size;
        std::string begin = reply.substr(0, cut / 2), end = reply.substr(cut / 2, cut - cut / 2);
        std::string out;
        size_t at = vorlune::CUpdateChecker::substring(reply, begin, end, out);
        if (at == std::string::npos ? !out.empty() : reply.find(out) == std::string::npos)
            __builtin_trap();
    }
    return 0;
}
