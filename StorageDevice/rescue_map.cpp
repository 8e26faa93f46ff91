#include "StorageDevice/rescue_map.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Skips blanks; a word runs to the next blank.
std::string_view next_word(std::string_view& line) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    size_t end = line.find_first_of(" \t\r", start);
    std::string_view word = line.substr(start, end == std::string_view::npos ? line.size() - start : end - start);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    return word;
}

// A non-negative C integer literal that fills the whole word.
bool parse_number(std::string_view word, long long& out) {
    if (word.empty() || word.size() > 40 || word[0] == '-' || word[0] == '+')
        return false;
    std::string copy(word);
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(copy.c_str(), &end, 0);
    if (errno != 0 || end != copy.c_str() + copy.size() || value < 0)
        return false;
    out = value;
    return true;
}

}  // namespace

rescue_map::rescue_map(long long size) {
    if (size > 0)
        areas_.push_back({0, size, '?'});
}

bool rescue_map::valid_area_status(char status) {
    return status == '?' || status == '*' || status == '/' || status == '-' || status == '+';
}

bool rescue_map::valid_phase(char status) {
    return valid_area_status(status) || status == 'F' || status == 'G';
}

bool rescue_map::parse(std::string_view text, rescue_map& out, std::string& error) {
    rescue_map map;
    bool have_status_line = false;
    size_t line_number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++line_number;
        std::string_view rest = line;
        std::string_view first = next_word(rest);
        if (first.empty() || first[0] == '#')
            continue;
        std::string_view second = next_word(rest);
        std::string_view third = next_word(rest);
        auto fail = [&](const char* what) {
            error = "line " + std::to_string(line_number) + ": " + what;
            return false;
        };
        if (!next_word(rest).empty())
            return fail("too many fields");
        if (!have_status_line) {
            long long pos = 0, pass = 1;
            if (!parse_number(first, pos) || second.size() != 1 || !valid_phase(second[0]))
                return fail("bad status line");
            if (!third.empty() && (!parse_number(third, pass) || pass < 1 || pass > INT_MAX))
                return fail("bad pass");
            map.current_pos = pos;
            map.current_status = second[0];
            map.current_pass = static_cast<int>(pass);
            have_status_line = true;
            continue;
        }
        long long pos = 0, size = 0;
        if (!parse_number(first, pos) || !parse_number(second, size) || size <= 0 ||
            third.size() != 1 || !valid_area_status(third[0]))
            return fail("bad area line");
        if (pos != map.extent())
            return fail("area does not follow the one before it");
        if (size > LLONG_MAX - pos)
            return fail("area too large");
        if (!map.areas_.empty() && map.areas_.back().status == third[0])
            map.areas_.back().size += size;
        else
            map.areas_.push_back({pos, size, third[0]});
    }
    if (!have_status_line) {
        error = "no status line";
        return false;
    }
    out = std::move(map);
    return true;
}

std::string rescue_map::text(const std::vector<std::string>& header) const {
    std::string result;
    for (const std::string& line : header) result += "# " + line + "\n";
    char line[96];
    result += "# current_pos  current_status  current_pass\n";
    std::snprintf(line, sizeof line, "0x%08llX     %c               %d\n",
                  static_cast<unsigned long long>(current_pos), current_status, current_pass);
    result += line;
    result += "#      pos        size  status\n";
    for (const rescue_area& area : areas_) {
        std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n",
                      static_cast<unsigned long long>(area.pos),
                      static_cast<unsigned long long>(area.size), area.status);
        result += line;
    }
    return result;
}

long long rescue_map::extent() const {
    return areas_.empty() ? 0 : areas_.back().pos + areas_.back().size;
}

void rescue_map::mark(long long pos, long long size, char status) {
    long long limit = extent();
    if (pos < 0 || size <= 0 || pos >= limit)
        return;
    long long end = size > limit - pos ? limit : pos + size;
    std::vector<rescue_area> result;
    result.reserve(areas_.size() + 2);
    auto append = [&result](long long p, long long s, char c) {
        if (s <= 0)
            return;
        if (!result.empty() && result.back().status == c)
            result.back().size += s;
        else
            result.push_back({p, s, c});
    };
    bool placed = false;
    for (const rescue_area& area : areas_) {
        long long area_end = area.pos + area.size;
        if (area_end <= pos || area.pos >= end) {
            if (area.pos >= end && !placed) {
                append(pos, end - pos, status);
                placed = true;
            }
            append(area.pos, area.size, area.status);
            continue;
        }
        append(area.pos, std::max(0LL, pos - area.pos), area.status);
        if (!placed) {
            append(pos, end - pos, status);
            placed = true;
        }
        append(end, area_end - end, area.status);
    }
    if (!placed)
        append(pos, end - pos, status);
    areas_ = std::move(result);
}

void rescue_map::resize(long long size) {
    if (size < 0)
        size = 0;
    long long old = extent();
    if (size > old) {
        if (!areas_.empty() && areas_.back().status == '?')
            areas_.back().size += size - old;
        else
            areas_.push_back({old, size - old, '?'});
        return;
    }
    while (!areas_.empty() && areas_.back().pos >= size) areas_.pop_back();
    if (!areas_.empty())
        areas_.back().size = size - areas_.back().pos;
}

long long rescue_map::bytes_with(char status) const {
    long long total = 0;
    for (const rescue_area& area : areas_)
        if (area.status == status)
            total += area.size;
    return total;
}

bool rescue_map::next_area(char status, long long pos, rescue_area& out) const {
    for (const rescue_area& area : areas_) {
        if (area.status != status || area.pos + area.size <= pos)
            continue;
        out = area;
        if (area.pos < pos) {
            out.size -= pos - area.pos;
            out.pos = pos;
        }
        return true;
    }
    return false;
}
