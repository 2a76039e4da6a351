// What the service families share: the handle registry, the objects' life in the core, the
// dispatch thread, the auxiliary records, and the filling of the host record.

#include "service_core.h"

#include <cstdint>
#include <utility>

namespace host {

// A function-local static, so the first caller builds it, whichever thread or source file that
// call comes from.
HandleRegistry& Registry() {
    static HandleRegistry* registry = new HandleRegistry;  // never destroyed: entries may come at exit
    return *registry;
}

// Turns the bare handle of a C entry into a strong reference to its core. The registry itself
// holds the core only weakly, so null, an unknown handle, a destroyed one and one whose core has
// gone all give null. The returned pointer keeps the core alive for as long as the caller holds
// it.
std::shared_ptr<CServiceContext::Core> CoreOf(void* handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    auto& r = Registry();
    std::lock_guard lock(r.mutex);
    auto it = r.cores.find(handle);
    return it != r.cores.end() ? it->second.lock() : nullptr;
}

CServiceContext::Core::Core(platform::IClock* clock)
    : clock_(clock != nullptr ? *clock : platform::systemClock()), systemClock_(clock == nullptr) {}

// The thread functions hold a strong reference to the core, so the last reference may be dropped
// on one of these threads, which could not join itself. Destroying a std::thread that is still
// joinable would end the process, hence the detach.
CServiceContext::Core::~Core() {
    for (std::thread* t : {&timerThread_, &dispatchThread_, &watchThread_, &netThread_}) {
        if (t->joinable()) {
            t->detach();
        }
    }
}

// Objects go first and threads second, so pending reads and requests are answered before the loops
// are told to stop. The handles are copied because Destroy takes mutex_ itself and erases from
// objects_, which would upset a walk over the map.
void CServiceContext::Core::Shutdown() {
    std::vector<void*> handles;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, object] : objects_) {
            handles.push_back(handle);
        }
    }
    for (void* handle : handles) {
        Destroy(handle);
    }
    {
        // Set under the mutex, so a loop cannot test stop_, find it false and then miss the
        // notification sent below.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    timerWake_.notify_all();
    dispatchWake_.notify_all();
    watchWaker_.wake();
    netWaker_.wake();
    const auto me = std::this_thread::get_id();
    for (std::thread* t : {&timerThread_, &dispatchThread_, &watchThread_, &netThread_}) {
        if (t->joinable()) {
            // A callback may destroy the context, which brings Shutdown onto one of these threads.
            // A join there would be a thread waiting for itself.
            if (t->get_id() == me) {
                t->detach();  // the thread holds the core alive and ends after this callback
            } else {
                t->join();
            }
        }
    }
}

// Removing the map entry decides who cleans up: a second Destroy of the same handle finds nothing
// and returns at once. The local pointer keeps the object alive through the steps that follow.
void CServiceContext::Core::Destroy(void* handle) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) {
            return;
        }
        object = std::move(it->second);
        objects_.erase(it);
        {
            // The registry's mutex is taken inside the core's. Code that needs both must keep this
            // order, or two threads could block each other.
            auto& r = Registry();
            std::lock_guard registryLock(r.mutex);
            r.cores.erase(handle);
        }
        if (object->kind == Kind::Timer) {
            static_cast<Timer&>(*object).armed = false;
        }
    }
    // The watch thread may be blocked on a list that still has this folder. The wake makes it
    // build a new list from objects_.
    if (object->kind == Kind::FsWatch) {
        watchWaker_.wake();
    }
    if (object->kind == Kind::Server) {
        netWaker_.wake();
    }
    // Closed with mutex_ released, because AnswerRead and AnswerHttp lock mutex_ while they hold a
    // pass on this gate.
    object->gate.Close();
    // Nobody else can answer now: whatever is still pending is answered here.
    if (object->kind == Kind::FileRead) {
        std::deque<ReadRequest> pending;
        {
            // The list is swapped out under the lock and answered without it, so a callback may
            // call back into the services.
            std::lock_guard lock(mutex_);
            pending.swap(static_cast<FileRead&>(*object).pending);
        }
        for (const ReadRequest& r : pending) {
            r.callback(r.ctx, 0, nullptr, 0, "read cancelled");
        }
    }
    if (object->kind == Kind::Http) {
        std::deque<HttpPending> pending;
        {
            std::lock_guard lock(mutex_);
            pending.swap(static_cast<Http&>(*object).pending);
        }
        for (const HttpPending& p : pending) {
            // Entry 1 knows only 0 = failed; entry 2 has 2 = cancelled.
            p.callback(p.ctx, p.entry == 1 ? 0 : 2, 0, nullptr, nullptr, 0, "request cancelled");
        }
    }
}

std::size_t CServiceContext::Core::LiveObjects() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

// Call with mutex_ held, or two callers could both find no thread and start one each. The captured
// self keeps the core alive until the loop returns, so it takes stop_ to let the core go.
void CServiceContext::Core::StartDispatchLocked() {
    if (!dispatchThread_.joinable()) {
        dispatchThread_ = std::thread([self = shared_from_this()] { self->DispatchLoop(); });
    }
}

void CServiceContext::Core::DispatchLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        dispatchWake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Stopping wins over queued work: what is left in queue_ is dropped. Shutdown has by then
        // answered the reads among it through Destroy.
        if (stop_) {
            return;
        }
        Work work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Whatever is not Manual is cast to FileRead, so a further kind put in queue_ needs its
        // own branch here.
        if (work.object->kind == Kind::Manual) {
            FireManual(static_cast<Manual&>(*work.object));
        } else {
            AnswerRead(static_cast<FileRead&>(*work.object), work.readId);
        }
        // Without the reset the object would live to the end of the loop body, and its destructor
        // could run with mutex_ held.
        work.object.reset();
        lock.lock();
    }
}

int CServiceContext::Core::RecordAux(AuxCall call) {
    std::lock_guard lock(mutex_);
    auxLog_.push_back(std::move(call));
    return auxAnswer_;
}

void CServiceContext::Core::SetAuxAnswer(int answer) {
    std::lock_guard lock(mutex_);
    auxAnswer_ = answer;
}

std::vector<AuxCall> CServiceContext::Core::AuxCalls() const {
    std::lock_guard lock(mutex_);
    return auxLog_;
}

CServiceContext::CServiceContext() : CServiceContext(Options{}) {}

CServiceContext::CServiceContext(Options options) : core_(std::make_shared<Core>(options.clock)) {}

CServiceContext::~CServiceContext() {
    // Threads and running C entries may hold the core beyond this point, so the shutdown is
    // explicit and does not wait for the last reference.
    core_->Shutdown();
}

int CServiceContext::RecordAux(AuxCall call) {
    return core_->RecordAux(std::move(call));
}

void CServiceContext::SetAuxAnswer(int answer) {
    core_->SetAuxAnswer(answer);
}

std::vector<AuxCall> CServiceContext::AuxCalls() const {
    return core_->AuxCalls();
}

std::size_t CServiceContext::LiveObjects() const {
    return core_->LiveObjects();
}

CServiceContext* Context(void* user) {
    return static_cast<CServiceContext*>(user);
}

// A handle without a core records nothing and gives 0; otherwise the result is the answer last set
// with SetAuxAnswer.
int Aux(void* handle, const char* entry, std::intptr_t value) {
    auto core = CoreOf(handle);
    return core ? core->RecordAux(AuxCall{handle, entry, {}, {value}}) : 0;
}

void AuxTexts(void* handle, const char* entry, const char* a, const char* b) {
    if (auto core = CoreOf(handle)) {
        // Null texts are logged as empty ones, so the log does not tell the two apart.
        core->RecordAux(AuxCall{handle, entry, {a != nullptr ? a : "", b != nullptr ? b : ""}, {}});
    }
}

// Serves as the destroy entry of several families: Core::Destroy picks the cleanup by the object's
// own kind. Null and already destroyed handles are ignored.
void DestroyHandle(void* handle) {
    if (auto core = CoreOf(handle)) {
        core->Destroy(handle);
    }
}

namespace {

// These calls carry no object, so the context comes from user and the record's handle is null.
std::intptr_t ServiceCall(void* user, const char* entry, std::intptr_t a, std::intptr_t b, std::intptr_t c) {
    return user != nullptr ? Context(user)->RecordAux(AuxCall{nullptr, entry, {}, {a, b, c}}) : 0;
}

}  // namespace

// The entries are lambdas without captures, since only those convert to plain function pointers.
// All state must therefore come in through user or a handle.
void FillServiceEntries(HostInfo& info) {
    info.service_call1 = [](void* user, std::intptr_t a, std::intptr_t b, std::intptr_t c) {
        return ServiceCall(user, "service_call1", a, b, c);
    };
    info.service_call2 = [](void* user, std::intptr_t a, std::intptr_t b, std::intptr_t c) {
        return ServiceCall(user, "service_call2", a, b, c);
    };
    FillTimerEntries(info);
    FillManualEventEntries(info);
    FillHttpEntries(info);
    FillFolderWatchEntries(info);
    FillFileReadEntries(info);
    FillServerEntries(info);
    FillEventSocketEntries(info);
}

}  // namespace host
