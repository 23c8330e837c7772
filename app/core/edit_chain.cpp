#include "app/core/edit_chain.hpp"

namespace app {

struct EditTurn::Waiter {
    Completion<>::Resolver granted;
    bool owner = false;      // the turn was handed to this waiter
    bool abandoned = false;  // its edit's frame went away before the turn came
};

struct EditTurn::Core {
    bool busy = false;
    std::deque<std::shared_ptr<Waiter>> queue;

    void passOn() {
        while (!queue.empty()) {
            std::shared_ptr<Waiter> next = std::move(queue.front());
            queue.pop_front();
            if (next->abandoned) continue;
            next->owner = true;
            next->granted.resolve();
            return;
        }
        busy = false;
    }
};

EditTurn::EditTurn(std::shared_ptr<Core> core, std::shared_ptr<Waiter> waiter, bool owned)
    : core_(std::move(core)), waiter_(std::move(waiter)), owned_(owned) {}

EditTurn& EditTurn::operator=(EditTurn&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        waiter_ = std::move(other.waiter_);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

EditTurn::~EditTurn() { release(); }

void EditTurn::release() noexcept {
    if (!core_) return;
    if (owned_ || (waiter_ && waiter_->owner)) {
        core_->passOn();
    } else if (waiter_) {
        waiter_->abandoned = true;
    }
    core_.reset();
    waiter_.reset();
    owned_ = false;
}

EditChain::EditChain() : core_(std::make_shared<EditTurn::Core>()) {}

bool EditChain::busy() const noexcept { return core_->busy; }

Task<EditTurn> EditChain::turn() {
    std::shared_ptr<EditTurn::Core> core = core_;
    if (!core->busy) {
        core->busy = true;
        co_return EditTurn(core, nullptr, true);
    }
    auto waiter = std::make_shared<EditTurn::Waiter>();
    // Holds the place in the queue; destroyed with this frame if it never
    // gets the turn, and passes the turn on if it got it but never resumed.
    EditTurn place(core, waiter, false);
    Completion<> granted;
    waiter->granted = granted.resolver();
    core->queue.push_back(waiter);
    co_await granted;
    co_return std::move(place);
}

}  // namespace app
