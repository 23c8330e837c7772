#include "app/core/change_notifier.hpp"

#include <algorithm>
#include <utility>

namespace app {

ChangeNotifier::~ChangeNotifier() { *alive_ = false; }

int ChangeNotifier::addListener(Listener listener) {
    const int id = next_id_++;
    listeners_.push_back(std::make_shared<Entry>(Entry{id, std::move(listener)}));
    return id;
}

void ChangeNotifier::removeListener(int id) {
    auto found =
        std::find_if(listeners_.begin(), listeners_.end(), [id](const auto& entry) { return entry->id == id; });
    if (found == listeners_.end()) return;
    (*found)->removed = true;
    listeners_.erase(found);
}

void ChangeNotifier::removeAllListeners() {
    for (const auto& entry : listeners_) entry->removed = true;
    listeners_.clear();
}

ChangeNotifier::Subscription ChangeNotifier::subscribe(Listener listener) {
    return Subscription(this, alive_, addListener(std::move(listener)));
}

ChangeNotifier::Subscription::Subscription(Subscription&& other) noexcept
    : notifier_(std::exchange(other.notifier_, nullptr)), alive_(std::move(other.alive_)), id_(other.id_) {}

ChangeNotifier::Subscription& ChangeNotifier::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        notifier_ = std::exchange(other.notifier_, nullptr);
        alive_ = std::move(other.alive_);
        id_ = other.id_;
    }
    return *this;
}

ChangeNotifier::Subscription::~Subscription() { reset(); }

void ChangeNotifier::Subscription::reset() noexcept {
    if (notifier_ != nullptr && alive_ && *alive_) notifier_->removeListener(id_);
    notifier_ = nullptr;
    alive_.reset();
}

bool ChangeNotifier::hasListeners() const noexcept { return !listeners_.empty(); }

void ChangeNotifier::notifyListeners() {
    const std::shared_ptr<bool> alive = alive_;
    const std::vector<std::shared_ptr<Entry>> snapshot = listeners_;
    for (const auto& entry : snapshot) {
        if (!*alive) return;
        if (entry->removed) continue;
        entry->listener();
    }
}

}  // namespace app
