#include "app/change_notifier.hpp"

#include <algorithm>

namespace app {

ChangeNotifier::~ChangeNotifier() { *alive_ = false; }

int ChangeNotifier::addListener(Listener listener) {
    const int id = next_id_++;
    listeners_.push_back(std::make_shared<Entry>(Entry{id, std::move(listener)}));
    return id;
}

void ChangeNotifier::removeListener(int id) {
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [id](const auto& entry) { return entry->id == id; });
    if (found == listeners_.end()) return;
    (*found)->removed = true;
    listeners_.erase(found);
}

void ChangeNotifier::removeAllListeners() {
    for (const auto& entry : listeners_) entry->removed = true;
    listeners_.clear();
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
