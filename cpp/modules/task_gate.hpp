// The pool's task gate: a lock that one worker holds while it runs the interpreter work of a
// task. Native stretches of the task let it go together with the GIL, and take it back before
// the GIL, so a worker coming back from native work waits on the gate (not on the GIL) while
// another task runs Python code. Shared through a capsule made by quilmarest._taskgate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace gate {

inline constexpr const char* kCapsule = "quilmarest.task_gate";

// One waiter at a time spins for the gate rather than sleeping, for at most kSpin: a thread
// woken from sleep can take a fraction of a millisecond to run again (longer on a virtual
// machine whose idle processors halt), and the gate stays free all that time. The others sleep;
// when the spinner takes the gate it wakes one of them to spin next, while the gate is held.
class Gate {
public:
    void acquire() {
        std::unique_lock<std::mutex> l(m_);
        if (!held_.load(std::memory_order_relaxed)) {
            take();
            return;
        }
        const auto t0 = Clock::now();
        for (;;) {
            if (!spinner_) {
                spinner_ = true;
                l.unlock();
                spin();
                l.lock();
                spinner_ = false;
                if (!held_.load(std::memory_order_relaxed)) break;
            }
            ++sleepers_;
            cv_.wait(l);
            --sleepers_;
            if (!held_.load(std::memory_order_relaxed)) break;
        }
        stats_.waited += seconds(Clock::now() - t0);
        ++stats_.waits;
        take();
        // the next waiter takes the spinner's place while the gate is held
        if (sleepers_ > 0 && !spinner_) cv_.notify_one();
    }
    bool try_acquire() {
        std::lock_guard<std::mutex> l(m_);
        if (held_.load(std::memory_order_relaxed)) return false;
        take();
        return true;
    }
    void release() {
        bool wake;
        {
            std::lock_guard<std::mutex> l(m_);
            held_.store(false, std::memory_order_release);
            owner_.store(std::thread::id(), std::memory_order_relaxed);
            stats_.held += seconds(Clock::now() - since_);
            // a spinning waiter sees the gate free by itself
            wake = !spinner_ && sleepers_ > 0;
        }
        if (wake) cv_.notify_one();
    }
    // How often and how long the gate was held, and how long takers waited for it.
    struct Stats {
        int64_t taken = 0, waits = 0;
        double held = 0.0, waited = 0.0;  // seconds
    };
    Stats stats() {
        std::lock_guard<std::mutex> l(m_);
        return stats_;
    }
    // True when the calling thread holds the gate (only the holder sets its own id there, so
    // the answer needs no lock).
    bool held_here() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kSpin{2000};
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    // Spins (without the lock) until the gate looks free or kSpin has passed.
    void spin() const {
        const auto end = Clock::now() + kSpin;
        for (unsigned k = 1; held_.load(std::memory_order_acquire); ++k) {
            pause();
            if (k % 64 == 0 && Clock::now() > end) return;
        }
    }
    void take() {  // with m_ held
        held_.store(true, std::memory_order_relaxed);
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        since_ = Clock::now();
        ++stats_.taken;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> held_{false};
    std::atomic<std::thread::id> owner_{};
    bool spinner_ = false;  // a waiter spins (with m_)
    int sleepers_ = 0;      // waiters asleep on cv_ (with m_)
    Clock::time_point since_;
    Stats stats_;
};

}  // namespace gate
