/*
 * Draws a transfer's progress as a line of text, passing it to an output function. Start, Add, Set
 * and Finish change the counters under one mutex, and drawLocked turns them into text through
 * Render. The output function is called with that mutex held, so it must not call back into the
 * bar.
 */
#include "core/client_agent/client_agent_files_progress.h"

#include <unistd.h>

#include <algorithm>

namespace tq::core {

namespace {

constexpr int kWidth = 40;

void writeStdout(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the rest is offered again.
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) return;  // a closed console takes nothing
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

ProgressBar::ProgressBar(std::function<void(const std::string&)> out, bool terminal)
    : out_(std::move(out)), terminal_(terminal) {}

std::shared_ptr<ProgressBar> ProgressBar::ForConsole() {
    return std::make_shared<ProgressBar>(writeStdout, ::isatty(STDOUT_FILENO) == 1);
}

std::string ProgressBar::Render(int64_t value, int64_t total) {
    // A total of 0 or less becomes 1 of 1, which avoids dividing by zero. Otherwise 50 of 200
    // fills 50 * 40 / 200 = 10 cells and reads 25%, rounded down.
    const int64_t done = total <= 0 ? 1 : std::clamp<int64_t>(value, 0, total);
    const int64_t of = total <= 0 ? 1 : total;
    const int filled = static_cast<int>(done * kWidth / of);
    const int percent = static_cast<int>(done * 100 / of);
    return "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " + std::to_string(percent) + "%";
}

void ProgressBar::Start(int64_t total) {
    std::lock_guard lk(mu_);
    if (started_ || finished_) return;
    started_ = true;
    total_ = total;
    if (terminal_) out_("\n\n");
    drawLocked();
}

void ProgressBar::Add(int64_t n) {
    std::lock_guard lk(mu_);
    // Counts even before Start, when drawLocked still shows nothing.
    value_ += n;
    drawLocked();
}

void ProgressBar::Set(int64_t value) {
    std::lock_guard lk(mu_);
    value_ = value;
    drawLocked();
}

void ProgressBar::Finish() {
    std::lock_guard lk(mu_);
    // A download whose size never came finishes an unstarted bar, and uploadPipe may finish twice;
    // both write nothing here.
    if (!started_ || finished_) return;
    finished_ = true;
    if (terminal_) {
        drawLocked();
        out_("\n");
    } else {
        out_(Render(value_, total_) + "\n");
    }
}

void ProgressBar::drawLocked() {
    if (!terminal_ || !started_ || finished_) return;
    // With a total of 1000, values 101 to 109 all give 4 cells and 10%, so those steps cost no
    // output.
    std::string text = Render(value_, total_);
    if (text == shown_) return;  // a redraw only when it shows something new
    shown_ = text;
    out_("\r" + text);
}

}  // namespace tq::core
