#pragma once
// Asynchronous steps of the app: C++20 coroutines on the Qt event loop.
//
// A Task<T> is a lazy coroutine: it starts when awaited (`co_await step()`)
// and hands its value or failure to the awaiting coroutine. Top-level steps
// run inside a TaskScope, which owns them: destroying the scope destroys
// every step still waiting, with all the frames it awaits, and a reply or
// timer that arrives later finds a dead guard and resumes nothing. A step
// started without being awaited hands an ordinary failure (app/core/failure.hpp)
// to the scope's error sink; any other exception is a programming fault and
// propagates out of the event loop.
//
// Every wait resumes from the event loop, never inside the call that
// started it: a Completion posts the resumption even when it was settled
// before the step began to wait.
//
// Everything here runs on the GUI thread.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace app {

template <class T = void>
class Task;

namespace detail {

// One top-level step of a TaskScope.
struct RootState;
struct ScopeCore;

// The top-level step running on this thread, or null outside any step.
std::shared_ptr<RootState> currentRoot();
// Resumes `handle` (a frame of `root`'s step) unless the step was destroyed,
// then finishes the step when it completed.
void resumeInRoot(const std::shared_ptr<RootState>& root, std::coroutine_handle<> handle);
// Runs `work` later on the event loop of the GUI thread.
void post(std::function<void()> work);

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
            std::coroutine_handle<> next = done.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    auto operator co_await() && noexcept {
        struct Awaiter {
            Handle handle;
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
                handle.promise().continuation = caller;
                return handle;
            }
            T await_resume() { return handle.promise().take(); }
        };
        return Awaiter{handle_};
    }

private:
    void reset() noexcept {
        if (handle_) std::exchange(handle_, {}).destroy();
    }
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Owner of top-level steps. The error sink receives the ordinary failure of
// a step that ended with one; it may destroy the scope.
class TaskScope {
public:
    using ErrorSink = std::function<void(const std::exception& failure)>;

    explicit TaskScope(ErrorSink sink = {});
    // Destroys every step that still waits. A step that is running right
    // now (the scope is destroyed from inside it) is destroyed as soon as it
    // next waits or ends, and its outcome is dropped.
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Starts the step at once; it runs until its first wait before start
    // returns. Without a sink an ordinary failure is dropped.
    void start(Task<void> step);
    // Destroys every step that still waits, as the destructor does.
    void cancelAll();
    // Steps started and not yet ended.
    std::size_t running() const;

private:
    std::shared_ptr<detail::ScopeCore> core_;
    ErrorSink sink_;
};

// A value that arrives later, awaited once by one step. The resolver may
// outlive the completion: settling it then does nothing.
template <class T = void>
class Completion {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        bool settled = false;
        bool alive = true;
        std::coroutine_handle<> waiter;
        std::shared_ptr<detail::RootState> root;

        void schedule(const std::shared_ptr<State>& self) {
            detail::post([self] {
                if (!self->alive || !self->waiter) return;
                std::coroutine_handle<> waiter = std::exchange(self->waiter, {});
                detail::resumeInRoot(self->root, waiter);
            });
        }
    };

public:
    class Resolver {
    public:
        Resolver() = default;

        template <class U = Stored>
        requires(!std::is_void_v<T>) void resolve(U&& value) const {
            if (!open()) return;
            state_->value.emplace(std::forward<U>(value));
            settle();
        }
        void resolve() const requires std::is_void_v<T> {
            if (!open()) return;
            state_->value.emplace();
            settle();
        }
        void fail(std::exception_ptr error) const {
            if (!open()) return;
            state_->error = std::move(error);
            settle();
        }
        // True while a step may still receive the value.
        bool open() const noexcept { return state_ && state_->alive && !state_->settled; }

    private:
        friend class Completion;
        explicit Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void settle() const {
            state_->settled = true;
            if (state_->waiter) state_->schedule(state_);
        }
        std::shared_ptr<State> state_;
    };

    Completion() : state_(std::make_shared<State>()) {}
    ~Completion() { state_->alive = false; }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    Resolver resolver() const { return Resolver(state_); }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        state_->root = detail::currentRoot();
        if (!state_->root) throw std::logic_error("A step waits outside of any task scope");
        state_->waiter = waiter;
        if (state_->settled) state_->schedule(state_);
    }
    T await_resume() {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    std::shared_ptr<State> state_;
};

// Resumes on the event loop's next turn.
Task<void> yieldToEventLoop();

}  // namespace app
