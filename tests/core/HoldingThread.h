#pragma once
// A thread that takes a lock, holds it until Release, then gives it back: the
// "other holder" of the lock tests.

#include <functional>
#include <future>
#include <thread>

class HoldingThread {
public:
    // Runs take on a new thread and returns once it has run.
    HoldingThread(std::function<void()> take, std::function<bool()> give)
        : m_give(std::move(give)) {
        std::promise<void> taken;
        auto ready = taken.get_future();
        m_thread = std::thread([this, take = std::move(take), &taken] {
            take();
            taken.set_value();
            m_release.get_future().wait();
            m_given = m_give();
        });
        ready.wait();
    }
    // Lets the thread give the lock back; the result of give.
    bool Release() {
        m_release.set_value();
        m_thread.join();
        return m_given;
    }
    ~HoldingThread() {
        if (m_thread.joinable())
            Release();
    }

    HoldingThread(const HoldingThread&) = delete;
    HoldingThread& operator=(const HoldingThread&) = delete;

private:
    std::function<bool()> m_give;
    std::promise<void> m_release;
    std::thread m_thread;
    bool m_given = false;
};
