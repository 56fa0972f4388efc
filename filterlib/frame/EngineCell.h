#pragma once
// The handle of an exported family: a heap cell that holds the pointer to
// the family's current engine. Queries borrow the engine through the cell,
// a reload puts a new engine in, and an engine is destroyed only when the
// cell has let go of it and the last query that borrowed it has returned.
//
// Borrowing takes a short spin lock around reading the pointer and raising
// the engine's reference count, so a reload can never free an engine in the
// moment between the two. The lock is held for a few instructions only.

#include <atomic>

template <typename Engine> class EngineCell {
public:
    explicit EngineCell(Engine* engine) : m_engine(engine) {}
    ~EngineCell() {
        if (m_engine != nullptr)
            m_engine->Release();
    }
    EngineCell(const EngineCell&) = delete;
    EngineCell& operator=(const EngineCell&) = delete;

    // The current engine with one more reference, or null; the caller gives
    // it back with Engine::Release.
    Engine* Borrow() {
        Lock();
        Engine* engine = m_engine;
        if (engine != nullptr)
            engine->AddRef();
        Unlock();
        return engine;
    }

    // Puts the new engine in (the cell takes over the caller's reference)
    // and lets go of the old one, which the last borrower then destroys.
    void Replace(Engine* engine) {
        Lock();
        Engine* old = m_engine;
        m_engine = engine;
        Unlock();
        if (old != nullptr)
            old->Release();
    }

private:
    void Lock() {
        while (m_lock.exchange(true, std::memory_order_acquire))
            while (m_lock.load(std::memory_order_relaxed))
                __builtin_ia32_pause();
    }
    void Unlock() { m_lock.store(false, std::memory_order_release); }

    Engine* m_engine;
    std::atomic<bool> m_lock{false};
};

// Borrows the engine of a cell for one call.
template <typename Engine> class BorrowedEngine {
public:
    explicit BorrowedEngine(EngineCell<Engine>* cell) : m_engine(cell != nullptr ? cell->Borrow() : nullptr) {}
    ~BorrowedEngine() {
        if (m_engine != nullptr)
            m_engine->Release();
    }
    BorrowedEngine(const BorrowedEngine&) = delete;
    BorrowedEngine& operator=(const BorrowedEngine&) = delete;

    Engine* operator->() const { return m_engine; }
    explicit operator bool() const { return m_engine != nullptr; }

private:
    Engine* m_engine;
};
