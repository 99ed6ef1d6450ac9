// The console progress bar of a file transfer. On a terminal it is redrawn
// in place whenever its text changes; elsewhere (a log file, a pipe) only
// its final state is written, once, as one plain line. One task may start
// and finish it while another advances it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tq::core {

class ProgressBar {
public:
    // `out` receives every text written; `terminal` chooses the redraws.
    ProgressBar(std::function<void(const std::string&)> out, bool terminal);
    // A bar on standard output, redrawn when standard output is a terminal.
    static std::shared_ptr<ProgressBar> ForConsole();

    // Sets the total and shows the bar. Advances made before count.
    void Start(int64_t total);
    void Add(int64_t n);
    void Set(int64_t value);
    // Shows the last state and ends the line; later calls do nothing.
    void Finish();

    // "[####------] 40%": the bar of `value` out of `total` (past the total
    // reads as full; a total of 0 is full at once).
    static std::string Render(int64_t value, int64_t total);

private:
    void drawLocked();

    std::mutex mu_;
    std::function<void(const std::string&)> out_;
    bool terminal_;
    int64_t total_ = 0;
    int64_t value_ = 0;
    bool started_ = false;
    bool finished_ = false;
    std::string shown_;  // the text on the terminal now
};

}  // namespace tq::core
