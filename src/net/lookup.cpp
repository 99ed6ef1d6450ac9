// Tasks: one look-up task per resolution that has a bound or a stop, on the
// process's group; it shares the answer's slot with its caller, who may have
// stopped waiting by the time it comes.
#include "net/lookup.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "util/tasks.h"

namespace tq::net {

namespace {

struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    AddrList list;
};

LookupAnswer onThisThread(const char* host, const std::string& service, const addrinfo& hints) {
    LookupAnswer answer;
    addrinfo* res = nullptr;
    answer.rc = getaddrinfo(host, service.c_str(), &hints, &res);
    answer.list.reset(res);
    return answer;
}

}  // namespace

LookupAnswer Lookup(const char* host, const std::string& service, const addrinfo& hints, Deadline deadline,
                    std::stop_token stop) {
    LookupAnswer answer;
    if (deadline == Deadline{} && !stop.stop_possible()) return onThisThread(host, service, hints);
    if (stop.stop_requested()) {
        answer.end = LookupAnswer::End::Stopped;
        return answer;
    }
    auto slot = std::make_shared<Slot>();
    std::optional<std::string> name;
    if (host) name = host;
    util::TaskHandle task = util::ProcessTasks().Start("net.Lookup", [slot, name, service, hints] {
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(name ? name->c_str() : nullptr, service.c_str(), &hints, &res);
        std::lock_guard lk(slot->mu);
        slot->rc = rc;
        slot->list.reset(res);
        slot->done = true;
        slot->cv.notify_all();
    });
    std::unique_lock lk(slot->mu);
    // A process group that has been joined runs nothing more.
    if (task.Done() && !slot->done) return onThisThread(host, service, hints);
    auto done = [&] { return slot->done; };
    const bool answered = deadline == Deadline{} ? slot->cv.wait(lk, stop, done)
                                                 : slot->cv.wait_until(lk, stop, deadline, done);
    if (!answered) {
        answer.end = stop.stop_requested() ? LookupAnswer::End::Stopped : LookupAnswer::End::TimedOut;
        return answer;
    }
    answer.rc = slot->rc;
    answer.list = std::move(slot->list);
    return answer;
}

}  // namespace tq::net
