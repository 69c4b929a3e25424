#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// The main queue: work on views is posted here and run, one piece at a time in posting order, by the
// host's main thread. The host binds its main thread once and then runs the queue (runUntil / drain).
class DispatchQueue {
public:
    static DispatchQueue& main();

    void async(std::function<void()> work);
    // Runs the work on the main thread and waits for it; in place when called on the main thread.
    void sync(const std::function<void()>& work);

    // The calling thread becomes the main thread.
    static void bindMainThread();
    static bool isMainThread();

    // Main thread only. Runs everything posted so far, and what that posts, then returns the count.
    std::size_t drain();
    // Main thread only. Runs posted work as it comes, blocking while idle, until done() holds.
    // done() is checked after every piece of work and whenever wake() is called.
    void runUntil(const std::function<bool()>& done);
    // Makes a blocked runUntil() check its condition again.
    void wake();

private:
    bool runOne(std::unique_lock<std::mutex>& lock);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    unsigned long long wakeups_ = 0;
};
