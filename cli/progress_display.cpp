/*
 * Turns progress samples into a redrawn terminal bar or plain lines, and prints one-off stage
 * lines to stderr. The constructor settles the mode once; after that, update() throttles samples
 * and hands the due ones to draw(), which smooths the speed, formats the text and records what was
 * shown and when. finish(), note() and the destructor rely on that record to know whether a bar
 * must be erased first. Negative numbers mean "unknown" throughout and come out as dashes.
 */
#include "cli/progress_display.h"

#include <unistd.h>

#include <cmath>

#include "cli/text_output.h"

std::string format_speed(double bytes_per_second) {
    // The negated test also catches NaN, for which every comparison is false.
    if (!(bytes_per_second >= 0) || std::isinf(bytes_per_second))
        return "-";
    return capacity_text(static_cast<unsigned long long>(bytes_per_second)) + "/s";
}

std::string format_time_left(double seconds) {
    // 363599 s is 100:59:59, the longest time shown; hours above 99 simply take a third digit.
    if (!(seconds >= 0) || seconds > 363599)
        return "-:-:-";
    long total = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                  total % 60);
    return text;
}

std::string format_progress_bar(double fraction, int width) {
    if (width < 1)
        width = 1;
    // Capping the fraction before scaling keeps filled within width; otherwise width - filled
    // would go negative and become a huge size_t below. At width 24, 0.5 gives 12 marks and 0.99
    // gives 23, so the bar is full only at 1.
    int filled = fraction > 0 ? static_cast<int>(std::min(fraction, 1.0) * width) : 0;
    std::string bar;
    bar.reserve(static_cast<size_t>(width) + 2);
    bar.append(1, '[').append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-').append(1, ']');
    return bar;
}

std::string format_progress_text(const char* label, const progress_sample& sample,
                                 double elapsed_seconds) {
    std::string text = label;
    double fraction = sample.fraction;
    if (fraction >= 0) {
        fraction = std::min(fraction, 1.0);
        char percent[16];
        // Truncated, not rounded: 0.999 shows 99%.
        std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100));
        text += percent;
    } else {
        text += "   -%";
    }
    double speed = sample.speed >= 0          ? sample.speed
                   : elapsed_seconds > 0 ? sample.bytes_done / elapsed_seconds
                                         : -1;
    text += "  " + format_speed(speed);
    // As the desktop program: no estimate before 1 % or before any time has passed.
    double left = -1;
    // Assumes the rest runs at the average pace so far: 30 s at 0.25 gives 120 - 30 = 90 s, shown
    // as 00:01:30.
    if (fraction >= 0.01 && elapsed_seconds > 0)
        left = elapsed_seconds / fraction - elapsed_seconds;
    text += "  " + format_time_left(left) + " left";
    if (!sample.detail.empty())
        text += ", " + sample.detail;
    return text;
}

progress_display::progress_display(progress_mode mode, std::FILE* stream, const char* label)
    : mode_(mode), stream_(stream), label_(label), start_(std::chrono::steady_clock::now()) {
    // The stream is tested before fileno(), which needs a real one.
    if (mode_ == progress_mode::automatic)
        mode_ = (stream_ && isatty(fileno(stream_))) ? progress_mode::bar : progress_mode::none;
    if (!stream_)
        mode_ = progress_mode::none;
}

progress_display::~progress_display() {
    if (mode_ == progress_mode::bar && drawn_ && !finished_)
        std::fputs("\r\x1b[K", stream_);
}

double progress_display::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress_display::draw(const progress_sample& given) {
    double now = elapsed();
    // The speed over the last few seconds: a device that slows down shows it soon, and the
    // pieces in which a slow device delivers do not make the figure jump.
    progress_sample sample = given;
    if (sample.speed < 0) {
        constexpr double window = 5.0;
        // A byte count that goes backwards would make the speed negative, so the window starts
        // again.
        if (window_.empty() || sample.bytes_done < window_.back().second)
            window_.clear();
        window_.emplace_back(now, sample.bytes_done);
        while (window_.size() > 2 && now - window_[1].first >= window) window_.pop_front();
        // The front is now the newest sample at least 5 s old, if there is one: with samples at 0,
        // 2, 4 and 6 s and now 7.5 s, the one at 0 goes and the span is 5.5 s. Under half a
        // second, as on the first draw, the mean since the start stands in.
        double span = now - window_.front().first;
        sample.speed = span >= 0.5 ? double(sample.bytes_done - window_.front().second) / span
                                   : mean_speed(sample);
    }
    std::string text = format_progress_text(label_.c_str(), sample, now);
    if (mode_ == progress_mode::bar) {
        std::string bar = format_progress_bar(sample.fraction, 24);
        std::fprintf(stream_, "\r%s %s\x1b[K", bar.c_str(), text.c_str());
    } else {
        std::fprintf(stream_, "%s\n", text.c_str());
    }
    std::fflush(stream_);
    drawn_ = true;
    last_draw_ = now;
    last_text_ = text;
}

void progress_display::update(const progress_sample& sample) {
    if (finished_ || mode_ == progress_mode::none)
        return;
    double interval = mode_ == progress_mode::bar ? 0.2 : plain_interval_seconds;
    // Samples arriving between draws are dropped and never enter the speed window.
    if (!drawn_ || elapsed() - last_draw_ >= interval)
        draw(sample);
}

void progress_display::finish(const progress_sample& sample) {
    if (finished_ || mode_ == progress_mode::none) {
        finished_ = true;
        return;
    }
    if (mode_ == progress_mode::bar) {
        // A run shorter than the first redraw still shows its bar once, at its end.
        if (!drawn_)
            draw(sample);
        // The bar is erased, not left standing, so later output starts on an empty line.
        std::fputs("\r\x1b[K", stream_);
    } else if (format_progress_text(label_.c_str(), sample, elapsed()) != last_text_) {
        draw(sample);
    }
    std::fflush(stream_);
    finished_ = true;
}

double progress_display::mean_speed(const progress_sample& sample) const {
    double now = elapsed();
    return now > 0 ? double(sample.bytes_done) / now : -1;
}

// Still prints after finish(), when there is no bar left to erase.
void progress_display::note(const std::string& text) {
    if (mode_ == progress_mode::none || !stream_)
        return;
    if (mode_ == progress_mode::bar && drawn_ && !finished_)
        std::fputs("\r\x1b[K", stream_);
    std::fprintf(stream_, "vorlune-cli: %s\n", text.c_str());
    std::fflush(stream_);
    last_draw_ = -1e9;  // redraw the bar below the line at the next update
}

// Quiet wins over an explicitly chosen mode; only the automatic mode depends on stderr being a
// terminal.
bool stage_lines_shown(const cli_options& options) {
    if (options.quiet || options.progress == progress_mode::none)
        return false;
    if (options.progress == progress_mode::automatic)
        return isatty(STDERR_FILENO) != 0;
    return true;
}

void stage_line(const cli_options& options, const std::string& text) {
    if (!stage_lines_shown(options))
        return;
    std::fprintf(stderr, "vorlune-cli: %s\n", text.c_str());
    std::fflush(stderr);
}
