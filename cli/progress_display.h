#pragma once
// The progress display on standard error: a redrawn bar with percent, speed and time left
// on a terminal, a line every few seconds for logs, or nothing.

#include <chrono>
#include <cstdio>
#include <string>

#include "cli_options.h"

struct progress_sample {
    double fraction = -1;               // 0…1 done; negative while unknown
    unsigned long long bytes_done = 0;  // what the speed is computed from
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
    std::string last_text_;
    bool drawn_ = false;
    bool finished_ = false;
};
