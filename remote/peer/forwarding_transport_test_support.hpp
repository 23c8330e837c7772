#pragma once
// A transport that hands every operation to the real one, for tests that
// watch or change one part of it (its handlers, the channels it opens) and
// leave the rest as it is.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/peer/webrtc_transport.hpp"

namespace remote::peer::testing {

class ForwardingTransport : public WebrtcTransport {
public:
    explicit ForwardingTransport(std::shared_ptr<WebrtcTransport> inner) : inner_(std::move(inner)) {}
    void set_handlers(WebrtcTransportHandlers h) override { inner_->set_handlers(std::move(h)); }
    std::shared_ptr<WebrtcVideoTrack> add_video_track(const WebrtcVideoInit& i) override {
        return inner_->add_video_track(i);
    }
    std::shared_ptr<WebrtcDataChannel> create_data_channel(const std::string& label,
                                                           const WebrtcChannelInit& init) override {
        return inner_->create_data_channel(label, init);
    }
    void set_local_offer() override { inner_->set_local_offer(); }
    void set_remote_description(std::string_view sdp, WebrtcSdpType type) override {
        inner_->set_remote_description(sdp, type);
    }
    void set_local_answer() override { inner_->set_local_answer(); }
    std::optional<std::string> local_description() const override { return inner_->local_description(); }
    WebrtcConnectionState state() const override { return inner_->state(); }
    std::optional<std::string> remote_certificate_pem() const override { return inner_->remote_certificate_pem(); }
    std::optional<std::string> local_certificate_pem() const override { return inner_->local_certificate_pem(); }
    std::optional<WebrtcFingerprint> remote_fingerprint() const override { return inner_->remote_fingerprint(); }
    WebrtcStats stats() override { return inner_->stats(); }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<WebrtcTransport> inner_;
};

}  // namespace remote::peer::testing
