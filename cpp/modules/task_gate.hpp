// The pool's task gate: a lock that one worker holds while it runs the interpreter work of a
// task. Native stretches of the task let it go together with the GIL, and take it back before
// the GIL, so a worker coming back from native work waits on the gate (not on the GIL) while
// another task runs Python code. Shared through a capsule made by quilmarest._taskgate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace gate {

inline constexpr const char* kCapsule = "quilmarest.task_gate";

class Gate {
public:
    void acquire() {
        std::unique_lock<std::mutex> l(m_);
        if (held_) {
            const auto t0 = Clock::now();
            cv_.wait(l, [this] { return !held_; });
            stats_.waited += seconds(Clock::now() - t0);
            ++stats_.waits;
        }
        take();
    }
    bool try_acquire() {
        std::lock_guard<std::mutex> l(m_);
        if (held_) return false;
        take();
        return true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
            owner_ = std::thread::id();
            stats_.held += seconds(Clock::now() - since_);
        }
        cv_.notify_one();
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
    // True when the calling thread holds the gate.
    bool held_here() {
        std::lock_guard<std::mutex> l(m_);
        return held_ && owner_ == std::this_thread::get_id();
    }

private:
    using Clock = std::chrono::steady_clock;
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    void take() {  // with m_ held
        held_ = true;
        owner_ = std::this_thread::get_id();
        since_ = Clock::now();
        ++stats_.taken;
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::thread::id owner_;
    Clock::time_point since_;
    Stats stats_;
};

}  // namespace gate
