#include "toolkit/binary_messenger.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QtGlobal>

namespace toolkit {

namespace detail {

// The part of the hub that outlives it while responders are still held.
struct HubCore : std::enable_shared_from_this<HubCore> {
    class Endpoint final : public BinaryMessenger {
    public:
        Endpoint(HubCore& core, int side) : core_(core), side_(side) {}
        void send(std::string_view channel, MessageBytes message, BinaryReply reply) override {
            core_.send(side_, std::string(channel), std::move(message), std::move(reply));
        }
        void set_message_handler(std::string_view channel, BinaryMessageHandler handler) override {
            core_.set_handler(side_, std::string(channel), std::move(handler));
        }

    private:
        HubCore& core_;
        int side_;
    };

    HubCore() : context(new QObject()), endpoints{Endpoint(*this, 0), Endpoint(*this, 1)} {}

    // Posts work to the hub's thread; dropped once the hub is gone.
    template <class F>
    void post(F&& work) {
        std::lock_guard lock(context_mutex);
        if (context == nullptr) return;
        QMetaObject::invokeMethod(context, std::forward<F>(work), Qt::QueuedConnection);
    }

    void send(int from, std::string channel, MessageBytes message, BinaryReply reply);
    void deliver(int to, const std::string& channel, MessageBytes message, BinaryReply reply);
    void set_handler(int side, std::string channel, BinaryMessageHandler handler) {
        std::lock_guard lock(handler_mutex);
        if (handler) {
            handlers[side][std::move(channel)] = std::make_shared<BinaryMessageHandler>(std::move(handler));
        } else {
            handlers[side].erase(channel);
        }
    }

    std::mutex context_mutex;
    QObject* context;  // lives on the hub's thread; null after the hub is gone

    std::mutex handler_mutex;
    std::map<std::string, std::shared_ptr<BinaryMessageHandler>> handlers[2];

    Endpoint endpoints[2];
};

struct ResponderState {
    std::weak_ptr<HubCore> hub;
    BinaryReply reply;
    std::mutex mutex;
    bool answered = false;

    void answer(MessageBytes bytes) {
        {
            std::lock_guard lock(mutex);
            if (answered) throw std::logic_error("Channel message already answered");
            answered = true;
        }
        auto core = hub.lock();
        if (!core || !reply) return;
        core->post([reply = std::move(reply), bytes = std::move(bytes)]() {
            try {
                reply(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
            } catch (const std::exception& error) {
                qWarning("Channel reply callback raised: %s", error.what());
            }
        });
    }

    ~ResponderState() {
        bool unanswered;
        {
            std::lock_guard lock(mutex);
            unanswered = !answered;
        }
        if (unanswered) {
            try {
                answer({});
            } catch (...) {
                // The empty answer is a best effort for a caller nobody
                // answered; a destructor must not throw.
            }
        }
    }
};

void HubCore::send(int from, std::string channel, MessageBytes message, BinaryReply reply) {
    int to = 1 - from;
    std::weak_ptr<HubCore> self = weak_from_this();
    post([self, to, channel = std::move(channel), message = std::move(message), reply = std::move(reply)]() mutable {
        if (auto core = self.lock()) core->deliver(to, channel, std::move(message), std::move(reply));
    });
}

void HubCore::deliver(int to, const std::string& channel, MessageBytes message, BinaryReply reply) {
    std::shared_ptr<BinaryMessageHandler> handler;
    {
        std::lock_guard lock(handler_mutex);
        auto found = handlers[to].find(channel);
        if (found != handlers[to].end()) handler = found->second;
    }
    auto state = std::make_shared<ResponderState>();
    state->hub = weak_from_this();
    state->reply = std::move(reply);
    BinaryResponder responder(state);
    state.reset();
    if (!handler) {
        responder.send({});
        return;
    }
    try {
        (*handler)(std::span<const std::uint8_t>(message.data(), message.size()), std::move(responder));
    } catch (const std::exception& error) {
        qWarning("Channel handler of \"%s\" raised: %s", channel.c_str(), error.what());
    }
    // `message` is wiped when it goes out of scope.
}

}  // namespace detail

void BinaryResponder::send(MessageBytes reply) const {
    if (!state_) throw std::logic_error("Channel responder is empty");
    state_->answer(std::move(reply));
}

bool BinaryResponder::answered() const noexcept {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

namespace {
std::shared_ptr<detail::HubCore> make_core() {
    if (QCoreApplication::instance() == nullptr) throw std::logic_error("The messenger needs a Qt application");
    return std::make_shared<detail::HubCore>();
}
}  // namespace

MessengerHub::MessengerHub() : core_(make_core()) {}

MessengerHub::~MessengerHub() {
    QObject* context;
    {
        std::lock_guard lock(core_->context_mutex);
        context = std::exchange(core_->context, nullptr);
    }
    // Deleting the context drops every delivery still queued for it.
    delete context;
    std::lock_guard lock(core_->handler_mutex);
    core_->handlers[0].clear();
    core_->handlers[1].clear();
}

BinaryMessenger& MessengerHub::runner() { return core_->endpoints[0]; }
BinaryMessenger& MessengerHub::app() { return core_->endpoints[1]; }

}  // namespace toolkit
