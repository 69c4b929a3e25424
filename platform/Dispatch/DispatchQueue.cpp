#include "Dispatch/DispatchQueue.hpp"

#include <atomic>
#include <exception>
#include <thread>

namespace {

std::atomic<std::thread::id>& mainThreadId() {
    static std::atomic<std::thread::id> id{};
    return id;
}

// Lets main-thread-only calls proceed on the bound thread; a process that never bound one gets the
// first thread that runs the queue, since otherwise nothing could ever run posted work.
bool claimMainThread() {
    std::thread::id none{};
    std::thread::id self = std::this_thread::get_id();
    auto& id = mainThreadId();
    if (id.load() == self) return true;
    return id.compare_exchange_strong(none, self);
}

}  // namespace

DispatchQueue& DispatchQueue::main() {
    static DispatchQueue queue;
    return queue;
}

void DispatchQueue::bindMainThread() { mainThreadId().store(std::this_thread::get_id()); }

bool DispatchQueue::isMainThread() { return mainThreadId().load() == std::this_thread::get_id(); }

void DispatchQueue::async(std::function<void()> work) {
    if (!work) return;
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_all();
}

void DispatchQueue::sync(const std::function<void()>& work) {
    if (!work) return;
    if (isMainThread() || mainThreadId().load() == std::thread::id{}) {
        // In place: the main thread would otherwise wait on itself; with no main thread bound, nobody
        // would ever run it.
        work();
        return;
    }
    struct Completion {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto completion = std::make_shared<Completion>();
    async([&work, completion] {
        try {
            work();
        } catch (...) {
            completion->error = std::current_exception();
        }
        {
            std::lock_guard lock(completion->mutex);
            completion->done = true;
        }
        completion->cv.notify_all();
    });
    std::unique_lock lock(completion->mutex);
    completion->cv.wait(lock, [&] { return completion->done; });
    if (completion->error) std::rethrow_exception(completion->error);
}

bool DispatchQueue::runOne(std::unique_lock<std::mutex>& lock) {
    if (work_.empty()) return false;
    std::function<void()> next = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    try {
        next();
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
    return true;
}

std::size_t DispatchQueue::drain() {
    if (!claimMainThread()) return 0;
    std::size_t count = 0;
    std::unique_lock lock(mutex_);
    while (runOne(lock)) ++count;
    return count;
}

void DispatchQueue::runUntil(const std::function<bool()>& done) {
    if (!claimMainThread()) return;
    std::unique_lock lock(mutex_);
    for (;;) {
        unsigned long long seen = wakeups_;
        lock.unlock();
        bool finished = !done || done();
        lock.lock();
        if (finished) return;
        // A wake() between done() and here bumps the counter, so it is never lost.
        cv_.wait(lock, [&] { return !work_.empty() || wakeups_ != seen; });
        runOne(lock);
    }
}

void DispatchQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
    }
    cv_.notify_all();
}
