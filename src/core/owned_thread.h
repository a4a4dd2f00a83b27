#pragma once
// A thread with an owner, which joins it when it lets the thread go. Where the thread may
// be stuck in a call into a peer that cannot be cut short (a bus, a display or a sound
// server that accepts and never answers), the owner waits a bounded time instead: a thread
// still running then is left to end by itself. That is the one way a thread of ours
// outlives its owner; it must own everything it touches, it is counted here, and the
// process ends without destroying its static objects while one runs (lingering()).
// Every thread of ours is one of these (or a BoundedWorker's, which are too), so running()
// tells how many are alive: none may be once their owners are gone.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace murmurly {

class OwnedThread {
public:
    using Duration = std::chrono::steady_clock::duration;

    OwnedThread() = default;
    // Starts body on a new thread; throws std::system_error when none can be started.
    explicit OwnedThread(std::function<void()> body);
    // The same, the thread named for debuggers and `top -H` (the system keeps its first 15
    // bytes).
    OwnedThread(std::string name, std::function<void()> body);
    // Joins the thread, however long it takes.
    ~OwnedThread();
    OwnedThread(OwnedThread&& other) noexcept = default;
    // Joins the thread held before.
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    bool joinable() const { return thread_.joinable(); }
    // The body has returned (the thread is about to end).
    bool finished() const;
    // Joins the thread, if one is held.
    void join();
    // Joins the thread if its body returns within bound and answers true; otherwise leaves
    // it to end by itself and answers false. From the thread itself, lets it go at once.
    bool join(Duration bound);

    // Threads started here whose body has not returned yet, process-wide; the lingering
    // ones among them.
    static int running();
    // Threads left running past their owner's bound that have not ended yet, process-wide.
    static int lingering();
    // Ends the process with status. Where a thread lingers, the process's static objects
    // are not destroyed under it: output is flushed and the process exits at once.
    [[noreturn]] static void exitProcess(int status);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace murmurly
