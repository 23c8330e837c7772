#pragma once
// An observable state object: screens add listeners and rebuild when the
// object notifies.

#include <functional>
#include <memory>
#include <vector>

namespace app {

class ChangeNotifier {
public:
    using Listener = std::function<void()>;

    ChangeNotifier() = default;
    virtual ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // Returns an id for removeListener (> 0).
    int addListener(Listener listener);
    // A listener removed while a notification runs is not called after its
    // removal; one added meanwhile is called from the next notification on.
    void removeListener(int id);
    bool hasListeners() const noexcept;
    // Removes every listener; a notification that runs calls no more.
    void removeAllListeners();

    // A listener that removes itself when the subscription is destroyed,
    // unless the notifier is gone by then: for holders (dialogs in the root
    // view) that may outlive the notifier.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        friend class ChangeNotifier;
        Subscription(ChangeNotifier* notifier, std::shared_ptr<bool> alive, int id)
            : notifier_(notifier), alive_(std::move(alive)), id_(id) {}
        void reset() noexcept;

        ChangeNotifier* notifier_ = nullptr;
        std::shared_ptr<bool> alive_;
        int id_ = 0;
    };
    Subscription subscribe(Listener listener);

    // Calls every listener in the order added. A listener may destroy the
    // notifier; the remaining listeners are then not called.
    void notifyListeners();

private:
    struct Entry {
        int id;
        Listener listener;
        bool removed = false;
    };
    std::vector<std::shared_ptr<Entry>> listeners_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int next_id_ = 1;
};

}  // namespace app
