#pragma once
// Thread wrapper on which the worker runs its embedding and output threads.
// [controlling-thread] one thread creates, joins and destroys a Thread; only the callable runs on
// the new thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace AL::Threading {

namespace Detail {

// Type-erased callable of a thread.
class thread_data_base {
  public:
    virtual ~thread_data_base() = default;
    virtual void run() = 0;
};

// A member function that takes nothing and returns a pointer (ignored), with its object.
template <class T>
class thread_data final : public thread_data_base {
  public:
    using Function = void* (T::*)();
    thread_data(Function function, T* object) : function_(function), object_(object) {}
    void run() override { (object_->*function_)(); }

  private:
    Function function_;
    T* object_;
};

}  // namespace Detail

class Thread {
  public:
    // Starts the thread at once, running (object->*function)(). A non-empty name is given to the
    // new thread for debuggers. Throws std::system_error (resource_unavailable_try_again) when no
    // thread can be created.
    template <class T>
    Thread(void* (T::*function)(), T* object, const char* name = nullptr)
        : callable_(std::make_unique<Detail::thread_data<T>>(function, object)),
          name_(name != nullptr ? name : "") {
        Start();
    }
    // Joins; a thread that destroys its own Thread object is detached instead of deadlocking.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits for the thread and releases its record; returns at once when none runs.
    // Throws std::system_error: resource_deadlock_would_occur when called on the thread itself,
    // invalid_argument for a record without a thread, no_such_process when the wait fails.
    void Join();

    // True while a thread has been started and not yet joined.
    bool IsRunning() const { return running_ != nullptr; }
    const std::string& Name() const { return name_; }
    // The operating-system id of the thread (platform::currentThreadId() on it), through which
    // another thread sets its scheduling. Read on the new thread before it runs the callable; 0
    // until then and after Join. [any-thread]
    std::uint32_t SystemId() const { return systemId_.load(std::memory_order_acquire); }

  private:
    struct Running {
        std::thread thread;
    };

    void Start();
    static void Entry(Thread* self);

    std::unique_ptr<Detail::thread_data_base> callable_;
    std::unique_ptr<Running> running_;
    std::string name_;
    std::atomic<std::uint32_t> systemId_{0};
};

}  // namespace AL::Threading
