// Checks of the "one thread at a time" contracts written atop the headers
// (the reading side of a WebSocket connection, a relay's source). A part so
// bound holds a OneThread and wraps each use in TQ_ONE_THREAD(member): a
// second thread inside while the first is ends the process with a line
// naming the part. Debug builds check; release builds compile the uses away.
// Any thread, by definition.
#pragma once

#include <atomic>
#include <thread>

namespace tq::util {

class OneThread {
public:
    explicit OneThread(const char* what) : what_(what) {}
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;

    // Marks the calling thread inside until the end of its scope; a use by
    // the same thread from within (a handler that reads) is no second user.
    class Use {
    public:
        explicit Use(OneThread& t);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        OneThread& t_;
        bool outer_;
    };

private:
    const char* what_;
    std::atomic<std::thread::id> inside_{};
};

}  // namespace tq::util

#ifdef NDEBUG
#define TQ_ONE_THREAD(t) static_cast<void>(0)
#else
#define TQ_ONE_THREAD_JOIN2(a, b) a##b
#define TQ_ONE_THREAD_JOIN(a, b) TQ_ONE_THREAD_JOIN2(a, b)
#define TQ_ONE_THREAD(t) const ::tq::util::OneThread::Use TQ_ONE_THREAD_JOIN(oneThreadUse_, __LINE__)(t)
#endif
