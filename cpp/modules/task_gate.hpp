// The pool's task gate: a lock that one worker holds while it runs the interpreter work of a
// task. Native stretches of the task let it go together with the GIL, and take it back before
// the GIL, so a worker coming back from native work waits on the gate (not on the GIL) while
// another task runs Python code. Shared through a capsule made by quilmarest._taskgate.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace gate {

inline constexpr const char* kCapsule = "quilmarest.task_gate";

class Gate {
public:
    void acquire() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return !held_; });
        held_ = true;
        owner_ = std::this_thread::get_id();
    }
    bool try_acquire() {
        std::lock_guard<std::mutex> l(m_);
        if (held_) return false;
        held_ = true;
        owner_ = std::this_thread::get_id();
        return true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
            owner_ = std::thread::id();
        }
        cv_.notify_one();
    }
    // True when the calling thread holds the gate.
    bool held_here() {
        std::lock_guard<std::mutex> l(m_);
        return held_ && owner_ == std::this_thread::get_id();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::thread::id owner_;
};

}  // namespace gate
