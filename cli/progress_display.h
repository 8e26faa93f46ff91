#pragma once
// The progress display on standard error: a redrawn bar with percent, speed and time left
// on a terminal, a line every few seconds for logs, or nothing.

#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>
#include <string>

#include "cli/cli_options.h"

struct progress_sample {
    double fraction = -1;               // 0…1 done; negative while unknown
    unsigned long long bytes_done = 0;  // what the speed is computed from
    double speed = -1;                  // bytes per second; negative: bytes_done / elapsed
    std::string detail;                 // "120 files found", the file being copied, …
};

// The speed and time-left texts of the desktop program's units.
std::string format_speed(double bytes_per_second);
// "%02d:%02d:%02d", or "-:-:-" when unknown (negative) or above 363599 s, as the desktop
// program shows it.
std::string format_time_left(double seconds);
// One progress line without bar or terminal controls: "scan 42% 1.20 MB/s 00:00:12 left, …".
std::string format_progress_text(const char* label, const progress_sample& sample,
                                 double elapsed_seconds);
// The bar of a fraction, width characters between brackets.
std::string format_progress_bar(double fraction, int width);

// Whether the stage lines ("opening /dev/sdb …") go to standard error: not with --quiet or
// --progress none, and with auto only on a terminal.
bool stage_lines_shown(const cli_options& options);
// "vorlune-cli: " + text on standard error when stage lines are shown.
void stage_line(const cli_options& options, const std::string& text);

class progress_display {
public:
    // automatic becomes bar when the stream is a terminal and none otherwise.
    progress_display(progress_mode mode, std::FILE* stream, const char* label);
    ~progress_display();
    progress_display(const progress_display&) = delete;
    progress_display& operator=(const progress_display&) = delete;

    // Called often (about ten times a second); draws only when it is time to.
    void update(const progress_sample& sample);
    // Clears the bar (a terminal) or prints the last line (plain). Idempotent.
    void finish(const progress_sample& sample);
    // A line of its own ("vorlune-cli: " + text), above the bar; nothing when silent.
    void note(const std::string& text);
    // The mean speed of the whole run so far, from bytes_done.
    double mean_speed(const progress_sample& sample) const;
    double elapsed_seconds() const { return elapsed(); }
    progress_mode mode() const { return mode_; }

    static constexpr double plain_interval_seconds = 5.0;

private:
    double elapsed() const;
    void draw(const progress_sample& sample);

    progress_mode mode_;
    std::FILE* stream_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    double last_draw_ = -1e9;
    // (elapsed seconds, bytes_done) of the draws of the last seconds, for the current speed.
    std::deque<std::pair<double, unsigned long long>> window_;
    std::string last_text_;
    bool drawn_ = false;
    bool finished_ = false;
};
