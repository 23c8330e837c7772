#include "app/core/task.hpp"

#include <algorithm>

#include <QCoreApplication>
#include <QMetaObject>

#include "app/core/failure.hpp"

namespace app {
namespace detail {

// The coroutine that runs one top-level step and keeps its outcome.
struct RootFrame {
    struct promise_type {
        RootFrame get_return_object() noexcept {
            return RootFrame{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

struct RootState {
    std::coroutine_handle<> frame;
    std::weak_ptr<ScopeCore> scope;
    TaskScope::ErrorSink sink;
    std::exception_ptr error;
    int running = 0;
    bool finished = false;
    bool cancelled = false;
    bool destroyed = false;
};

struct ScopeCore {
    std::vector<std::shared_ptr<RootState>> roots;
};

namespace {

thread_local std::shared_ptr<RootState> running_root;

RootFrame runRoot(Task<void> step, RootState* state) {
    try {
        co_await std::move(step);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finished = true;
}

void forget(const std::shared_ptr<RootState>& root) {
    if (auto scope = root->scope.lock()) {
        auto& roots = scope->roots;
        roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
    }
}

// Destroys the step's frames once nothing of it runs and it either ended or
// was cancelled; reports the failure of a step that ended on its own.
void settle(const std::shared_ptr<RootState>& root) {
    if (root->running > 0 || root->destroyed) return;
    if (!root->finished && !root->cancelled) return;
    root->destroyed = true;
    root->frame.destroy();
    forget(root);
    if (root->cancelled || !root->error) return;
    std::exception_ptr error = std::exchange(root->error, {});
    TaskScope::ErrorSink sink = std::move(root->sink);
    handleFailure(error, [&](const std::exception& failure) {
        if (sink) sink(failure);
    });
}

}  // namespace

std::shared_ptr<RootState> currentRoot() { return running_root; }

void resumeInRoot(const std::shared_ptr<RootState>& root, std::coroutine_handle<> handle) {
    if (!root || root->destroyed || root->cancelled) return;
    struct Running {
        std::shared_ptr<RootState> previous;
        const std::shared_ptr<RootState>& root;
        explicit Running(const std::shared_ptr<RootState>& r) : previous(running_root), root(r) {
            running_root = root;
            ++root->running;
        }
        ~Running() {
            --root->running;
            running_root = std::move(previous);
        }
    };
    {
        Running running(root);
        handle.resume();
    }
    settle(root);
}

void post(std::function<void()> work) {
    QCoreApplication* loop = QCoreApplication::instance();
    if (loop == nullptr) throw std::logic_error("The app's steps need a running application");
    QMetaObject::invokeMethod(loop, std::move(work), Qt::QueuedConnection);
}

}  // namespace detail

TaskScope::TaskScope(ErrorSink sink) : core_(std::make_shared<detail::ScopeCore>()) { sink_ = std::move(sink); }

TaskScope::~TaskScope() { cancelAll(); }

void TaskScope::start(Task<void> step) {
    auto root = std::make_shared<detail::RootState>();
    root->scope = core_;
    root->sink = sink_;
    detail::RootFrame frame = detail::runRoot(std::move(step), root.get());
    root->frame = frame.handle;
    core_->roots.push_back(root);
    detail::resumeInRoot(root, root->frame);
}

void TaskScope::cancelAll() {
    std::vector<std::shared_ptr<detail::RootState>> roots = std::move(core_->roots);
    core_->roots.clear();
    for (const auto& root : roots) {
        root->cancelled = true;
        root->scope.reset();
        detail::settle(root);
    }
}

std::size_t TaskScope::running() const { return core_->roots.size(); }

Task<void> yieldToEventLoop() {
    Completion<> turn;
    turn.resolver().resolve();
    co_await turn;
}

}  // namespace app
