#pragma once
// Serialises the edits of one store: an edit starts when every edit started
// before it has finished, whether that one succeeded or failed.
//
//   Task<void> Store::remove(std::string id) {
//       auto turn = co_await chain_->turn();
//       ... read the current state, write, commit ...
//   }
//
// The turn passes on when its EditTurn is destroyed (the edit's frame ends
// or is destroyed). An edit whose frame is destroyed while it waits leaves
// the queue.

#include <deque>
#include <memory>

#include "app/core/task.hpp"

namespace app {

class EditChain;

class EditTurn {
public:
    EditTurn() = default;
    EditTurn(EditTurn&& other) noexcept = default;
    EditTurn& operator=(EditTurn&& other) noexcept;
    EditTurn(const EditTurn&) = delete;
    EditTurn& operator=(const EditTurn&) = delete;
    ~EditTurn();

private:
    friend class EditChain;
    struct Waiter;
    struct Core;
    EditTurn(std::shared_ptr<Core> core, std::shared_ptr<Waiter> waiter, bool owned);
    void release() noexcept;

    std::shared_ptr<Core> core_;
    std::shared_ptr<Waiter> waiter_;
    bool owned_ = false;
};

class EditChain {
public:
    EditChain();
    // Completes with the turn at once when no edit runs, else when every
    // earlier edit has ended.
    Task<EditTurn> turn();
    bool busy() const noexcept;

private:
    std::shared_ptr<EditTurn::Core> core_;
};

}  // namespace app
