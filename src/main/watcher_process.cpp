// Tasks: one instance task per started process (start, output copy, wait).
// It records its process in the watcher's instance table and tells the
// starting party through a one-slot queue.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "main/watcher.h"
#include "util/log.h"

namespace tq::main {

namespace {

// The child's output, in pieces of up to 256 bytes as they arrive.
void copyOutput(int fd) {
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(STDOUT_FILENO, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) break;  // our own output is gone; keep draining the child's
            off += w;
        }
    }
}

}  // namespace

void CreateProc(const WatcherConfigPtr& wc, const std::string& index, const std::string& port,
                const StartSignal& started, const std::vector<std::string>& args) {
    util::ChildOptions o;
    o.argv = args;
    o.env = {{"INSTANCE_INDEX", index}};
    o.pipeStdout = true;
    o.inheritStderr = true;
    std::shared_ptr<util::ChildProcess> child;
    try {
        child = util::ChildProcess::Start(o);
    } catch (const std::exception& e) {
        started->send(e.what());
        return;
    }
    CmdInfo info;
    info.Port = port;
    info.RefID = index;
    info.Args = args;
    if (!wc->procList.Record(index, child, info)) child->Signal(SIGTERM);  // the watcher is stopping
    started->send("");
    copyOutput(child->StdoutFd());
    child->Wait();
}

StartSignal StartInstance(const WatcherConfigPtr& wc, const std::string& index, const std::string& port,
                          const std::vector<std::string>& args) {
    auto started = std::make_shared<util::Chan<std::string>>();
    // Closes the queue once the task is over or was never run (a stopping
    // watcher runs no new task), so that a waiter never waits for nothing.
    std::shared_ptr<void> closer(nullptr, [started](void*) { started->close(); });
    wc->tasks->Start("main.CreateProc", [wc, index, port, started, args, closer] {
        CreateProc(wc, index, port, started, args);
    });
    return started;
}

}  // namespace tq::main
