// Writes the seed corpus of every fuzz target: for each target a folder
// OUT/<target> with one valid input of each kind it reads, made by our own
// encoders and framed the way the target reads its input (control bytes,
// length-prefixed message lists). The bounded fuzz runs start from these, so
// they begin past the magic, binding and length checks.
//
//   fuzz_seed_corpus OUT
#include <gdk-pixbuf/gdk-pixbuf.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/stores/device_library.hpp"
#include "fuzz/lan_candidate_check.hpp"
#include "app/server/server_client.hpp"
#include "app/update/updater.hpp"
#include "app/stores/identity_session_store.hpp"
#include "app/stores/permission_profiles.hpp"
#include "app/stores/session_history.hpp"
#include "remote/audio/audio_codec.hpp"
#include "remote/audio/audio_packet.hpp"
#include "remote/common/bytes.hpp"
#include "remote/common/text.hpp"
#include "remote/engine/session_capabilities.hpp"
#include "remote/engine/session_control_messages.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/infinity_proof_test_support.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/identity/unattended_access_messages.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/identity/wallpaper_message.hpp"
#include "remote/input/admin_pipe_formats.hpp"
#include "remote/lan/clipboard_channel.hpp"
#include "remote/lan/control_message.hpp"
#include "remote/lan/discovery_datagram.hpp"
#include "remote/lan/display_list_messages.hpp"
#include "remote/lan/network_budget_messages.hpp"
#include "remote/lan/quality_format.hpp"
#include "remote/lan/quality_negotiator.hpp"
#include "remote/lan/remote_cursor_messages.hpp"
#include "remote/lan/signal_message.hpp"
#include "remote/lan/user_action_channel.hpp"
#include "remote/lan/wan_exchange.hpp"
#include "remote/media/avcodec_library.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using remote::Bytes32;
using remote::media::avcodec_library;

Bytes32 filled(std::uint8_t value) {
    Bytes32 out{};
    out.fill(value);
    return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes joined(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The list framing of the channel targets: per message a little-endian
// length (its high byte ORed with `flags`), then the message.
void append_framed(Bytes& out, std::span<const std::uint8_t> message, std::uint8_t flags = 0) {
    out.push_back(static_cast<std::uint8_t>(message.size()));
    out.push_back(static_cast<std::uint8_t>((message.size() >> 8) | flags));
    out.insert(out.end(), message.begin(), message.end());
}

// A P-256 public key from a small private scalar.
remote::identity::PublicKey public_key_of(std::uint8_t scalar) {
    std::array<std::uint8_t, 32> d{};
    d[31] = scalar;
    const remote::identity::SecretBytes record = remote::identity::private_key_record_from_scalar(d);
    remote::identity::PublicKey key{};
    std::copy_n(record.data() + 8, key.size(), key.begin());
    return key;
}

// A small picture file in `type` ("png" or "jpeg").
Bytes picture(const char* type) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 24, 16);
    gdk_pixbuf_fill(pixbuf, 0x3080C0FF);
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr);
    g_object_unref(pixbuf);
    Bytes out;
    if (saved) out.assign(buffer, buffer + size);
    g_free(buffer);
    return out;
}

// A few 64x48 frames through libx264: the sequence header and the access
// units, in Annex B form.
struct H264Stream {
    Bytes sequence_header;
    std::vector<Bytes> units;
};

H264Stream encode_stream() {
    H264Stream stream;
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_library().avcodec_find_encoder_by_name("libx264");
    AVCodecContext* context = codec ? avcodec_library().avcodec_alloc_context3(codec) : nullptr;
    if (!context) return stream;
    context->width = 64;
    context->height = 48;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 30};
    context->gop_size = 4;
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = avcodec_library().av_packet_alloc();
    if (avcodec_library().avcodec_open2(context, codec, nullptr) == 0 && frame && packet) {
        stream.sequence_header.assign(context->extradata, context->extradata + context->extradata_size);
        frame->format = context->pix_fmt;
        frame->width = context->width;
        frame->height = context->height;
        if (av_frame_get_buffer(frame, 0) == 0) {
            for (int i = 0; i <= 5; ++i) {
                const bool flushing = i == 5;
                if (!flushing) {
                    av_frame_make_writable(frame);
                    for (int plane = 0; plane < 3; ++plane) {
                        const int rows = plane == 0 ? frame->height : frame->height / 2;
                        for (int y = 0; y < rows; ++y) {
                            for (int x = 0; x < frame->linesize[plane]; ++x) {
                                frame->data[plane][y * frame->linesize[plane] + x] =
                                    static_cast<std::uint8_t>(plane == 0 ? x * 4 + y + i * 9 : 128 + i);
                            }
                        }
                    }
                    frame->pts = i;
                }
                avcodec_library().avcodec_send_frame(context, flushing ? nullptr : frame);
                while (avcodec_library().avcodec_receive_packet(context, packet) == 0) {
                    stream.units.emplace_back(packet->data, packet->data + packet->size);
                    avcodec_library().av_packet_unref(packet);
                }
            }
        }
    }
    avcodec_library().av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_library().avcodec_free_context(&context);
    return stream;
}

const H264Stream& encode_h264() {
    static const H264Stream stream = encode_stream();
    return stream;
}

remote::lan::SignalMessage signal_message() {
    remote::lan::SignalMessage m;
    m.kind = remote::lan::kSignalOffer;
    m.session_id = filled(0x11);
    m.nonce = filled(0x22);
    m.width = 1920;
    m.height = 1080;
    m.frame_rate = 60;
    m.profile_level_id = 0x42C033;
    m.session_description =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + remote::lan::format_source_fps_attribute(60);
    m.public_key = public_key_of(3);
    return m;
}

using Seeds = std::map<std::string, Bytes>;
using Maker = std::function<Seeds()>;

const std::map<std::string, Maker>& makers() {
    using namespace remote;
    static const std::map<std::string, Maker> table = {
        {"access_settings_fuzz",
         [] {
             identity::AccessSettings plain;
             identity::AccessSettings trusted;
             trusted.password_enabled = true;
             trusted.password_profile = "full";
             trusted.salt.fill(7);
             trusted.derived_key.fill(9);
             trusted.failed_attempts = 2;
             trusted.lockout_until = 1'700'000'000;
             trusted.trusted_devices = {{public_key_of(1), "view"},
                                        {public_key_of(2), "custom-0123456789abcdef0123456789abcdef"}};
             const auto bytes = [](const identity::AccessSettings& s) {
                 const identity::SecretBytes out = identity::serialize_access_settings(s);
                 return Bytes(out.data(), out.data() + out.size());
             };
             return Seeds{{"plain", bytes(plain)}, {"trusted", bytes(trusted)}};
         }},
        {"admin_pipe_formats_fuzz",
         [] {
             // Control bytes with the record's magic and its exact size: the
             // record kind is the byte modulo 5.
             const auto control = [](int kind) {
                 for (int c = 0; c < 256; ++c) {
                     if (c % 5 == kind && (c & 8) && (c & 16) && (c >> 6) % 3 == 1) return std::uint8_t(c);
                 }
                 return std::uint8_t(kind);
             };
             Seeds seeds;
             const input::HelperLaunchRequest launch = input::make_launch_request(input::new_helper_guid());
             const auto launch_bytes = input::record_bytes(launch);
             Bytes request{control(1)};
             request.insert(request.end(), launch_bytes.begin(), launch_bytes.end());
             seeds["launch-request"] = request;
             for (int kind : {0, 2, 3, 4}) {
                 Bytes record{control(kind)};
                 record.resize(1 + 64, 0);
                 record[1 + 4] = 1;  // a first field after the magic
                 seeds["record-" + std::to_string(kind)] = record;
             }
             return seeds;
         }},
        {"allowed_user_file_fuzz",
         [] {
             return Seeds{{"uid", text_bytes("1000\n")}, {"root", text_bytes("0")}};
         }},
        {"annexb_fuzz",
         [] {
             const H264Stream& stream = encode_h264();
             Seeds seeds{{"sequence-header", stream.sequence_header}};
             if (!stream.units.empty()) seeds["key-frame"] = joined({stream.sequence_header, stream.units[0]});
             return seeds;
         }},
        {"app_json_fuzz",
         [] {
             return Seeds{{"object", text_bytes(R"({"a":[1,-2.5,"x\u00e9",true,null],"b":{"c":9007199254740993}})")},
                          {"list", text_bytes("[[],{},\"\",0]")}};
         }},
        {"audio_packet_fuzz",
         [] {
             const audio::SessionBinding binding = filled(0x42);
             std::vector<std::int16_t> samples(audio::kFrameSamples);
             for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t((i * 37) % 2000 - 1000);
             audio::AudioCodec opus(audio::kCodecOpus, true);
             return Seeds{{"pcm", audio::make_pcm_packet(binding, 1, samples)},
                          {"opus", opus.encode(binding, 2, samples)}};
         }},
        {"clipboard_channel_fuzz",
         [] {
             // The viewer side of the target receives a host's grant and text.
             std::vector<Bytes> sent;
             lan::ClipboardChannel host(true, filled(0xC1), {[&](Bytes m) { sent.push_back(std::move(m)); }, {}, {}});
             host.set_policy(true, true, true);
             Bytes viewer{0x00, 0x07};
             for (const Bytes& m : sent) append_framed(viewer, m);
             return Seeds{{"grant-to-viewer", viewer}};
         }},
        {"control_message_fuzz",
         [] {
             lan::RcControlMessage m;
             m.type = lan::kMsgText;
             m.sender_role = 1;
             m.session_id = filled(0x5A);
             m.sequence = 3;
             m.transcript = filled(0x33);
             Bytes input(lan::kControlMessageSize);
             lan::write_control_message(m, input.data());
             const Bytes text = text_bytes("hello");
             input.insert(input.end(), text.begin(), text.end());
             lan::RcControlMessage event;
             event.type = lan::kMsgInputEvent;
             event.event = {2, 100, 200, 1, 1};
             Bytes event_bytes(lan::kControlMessageSize);
             lan::write_control_message(event, event_bytes.data());
             return Seeds{{"text", input}, {"event", event_bytes}};
         }},
        {"device_library_fuzz",
         [] {
             return Seeds{{"defaults", text_bytes(app::serializeDeviceLibrary({}))}};
         }},
        {"app_release_fuzz",
         [] {
             const std::string metadata =
                 R"({"schema":1,"platform":"linux-amd64","channel":"stable","version":"1.2.3","build":45,"size":70000,)"
                 R"("sha256":")" +
                 std::string(64, 'a') + R"(","filename":"zerav-1.2.3-45.run","signature":")" + std::string(128, 'b') +
                 R"("})";
             return Seeds{{"release", text_bytes(metadata)}, {"preferences", text_bytes(R"({"skipBuild":45})")}};
         }},
        {"server_message_fuzz",
         [] {
             const std::string key(128, 'b');
             const std::string incoming = R"({"type":"incoming","sessionId":"s-1","peerCode":"987654321","peerKey":")" +
                                          key + R"(","iceServers":[]})";
             const std::string session = R"({"type":"ready","code":""})"
                                         "\n" +
                                         incoming +
                                         "\n!1connecting\n"
                                         R"({"type":"offer","sessionId":"s-1","payload":"v=0"})"
                                         "\n!1active\n"
                                         R"({"type":"closed","sessionId":"s-1","reason":"signaling_offline"})"
                                         "\n!1failed\n";
             const std::string requested =
                 R"({"type":"ready","code":""})"
                 "\n"
                 R"({"type":"requested","sessionId":"f-2","peerCode":"987654321","peerKey":")" +
                 key +
                 "\"}\n~\n"
                 R"({"type":"error","message":"x"})";
             return Seeds{{"session", text_bytes(session)}, {"requested", text_bytes(requested)}};
         }},
        {"server_registry_fuzz",
         [] {
             app::ServerRegistry registry;
             registry.code = "123456789";
             registry.known["987654321"] = {{"key", std::string(128, 'b')}, {"identity", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}};
             return Seeds{{"empty", text_bytes(app::serverRegistryText(std::string(128, 'a'), {}))},
                          {"registered", text_bytes(app::serverRegistryText(std::string(128, 'a'), registry))}};
         }},
        {"diagnostic_message_fuzz",
         [] {
             return Seeds{{"failure", text_bytes("Connection failed: /home/user/.config/zerav/identity (errno 13)")},
                          {"korean", text_bytes("연결할 수 없습니다. 192.168.1.2:4567")}};
         }},
        {"device_image_fuzz",
         [] {
             return Seeds{{"png", picture("png")}, {"jpeg", picture("jpeg")}};
         }},
        {"discovery_fuzz",
         [] {
             const auto query = lan::encode_discovery_query(filled(9), "123456789");
             const auto reply = lan::encode_discovery_reply(filled(9), "ABCDEFGHIJKLMNOPQRSTUVWXYA", 4567);
             return Seeds{{"query", Bytes(query.begin(), query.end())}, {"reply", Bytes(reply.begin(), reply.end())}};
         }},
        {"display_list_messages_fuzz",
         [] {
             const lan::DisplayDescriptor displays[] = {{0, 1920, 1080, 60}, {1, 2560, 1440, 144}};
             return Seeds{{"two-displays", joined({Bytes{1}, lan::encode_display_list(displays, filled(0x3C))})}};
         }},
        {"h264_decoder_fuzz",
         [] {
             const H264Stream& stream = encode_h264();
             Bytes fresh{1};
             append_framed(fresh, stream.sequence_header);
             for (const Bytes& unit : stream.units) {
                 if (fresh.size() + unit.size() + 2 > 4096) break;
                 append_framed(fresh, unit);
             }
             return Seeds{{"stream", fresh}};
         }},
        {"h264_rtp_fuzz",
         [] {
             // FuzzedDataProvider takes its numbers from the end: the round
             // trip flag, the first sequence number, the payload limit.
             // A short access unit (the smallest frame) keeps each run cheap.
             const H264Stream& stream = encode_h264();
             Bytes unit = stream.sequence_header;
             const auto smallest = std::min_element(stream.units.begin(), stream.units.end(),
                                                    [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
             if (smallest != stream.units.end()) unit.insert(unit.end(), smallest->begin(), smallest->end());
             return Seeds{{"round-trip", joined({unit, Bytes{0x01, 0x90, 0x12, 0x34, 0x01}})}};
         }},
        {"id_token_fuzz",
         [] {
             // The first byte picks the reader: 1 key set, 2 metadata, 3 token answer.
             const std::string jwks =
                 R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","alg":"ES256","use":"sig",)"
                 R"("x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM"}]})";
             const std::string metadata =
                 R"({"issuer":"https://issuer.example","authorization_endpoint":"https://issuer.example/authorize",)"
                 R"("token_endpoint":"https://issuer.example/token","jwks_uri":"https://issuer.example/jwks"})";
             const std::string answer =
                 R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"id_token":"e30.e30.c2ln"})";
             return Seeds{{"jwks", joined({Bytes{1}, text_bytes(jwks)})},
                          {"metadata", joined({Bytes{2}, text_bytes(metadata)})},
                          {"token-answer", joined({Bytes{3}, text_bytes(answer)})}};
         }},
        {"identity_session_fuzz",
         [] {
             const app::SavedSignIn session{"https://issuer.example", "subject-1", "token-1",
                                            std::chrono::system_clock::time_point(std::chrono::hours(499'243))};
             return Seeds{{"saved-session", text_bytes(app::formatSavedSignIn(session))},
                          {"date-offset", text_bytes("2026-12-14T20:30:00.5+01:30")}};
         }},
        {"identity_files_fuzz",
         [] {
             std::vector<identity::RecentDevice> entries = {{public_key_of(1), 1'700'000'000},
                                                            {public_key_of(2), 1'600'000'000}};
             std::sort(entries.begin(), entries.end(), identity::recent_device_before);
             const Bytes key(identity::kUserKeySize, 0x5A);
             const std::uint8_t entropy[] = {'e'};
             const Bytes secret = text_bytes("secret");
             return Seeds{{"recent-devices", identity::serialize_recent_devices(entries)},
                          {"user-blob", identity::seal_user_blob(key, secret, entropy, "seed")},
                          {"device-code", text_bytes(identity::device_code(public_key_of(1)))}};
         }},
        {"identity_key_file_fuzz",
         [] {
             std::array<std::uint8_t, 32> d{};
             d[31] = 5;
             const identity::SecretBytes record = identity::private_key_record_from_scalar(d);
             const Bytes key(identity::kUserKeySize, 0x5A);
             const Bytes blob = identity::seal_user_blob(key, record.span(), identity::device_key_entropy(),
                                                         identity::device_key_description());
             Bytes file = text_bytes("RCID0004");
             ByteWriter(file).u32_le(static_cast<std::uint32_t>(blob.size()));
             file.insert(file.end(), blob.begin(), blob.end());
             return Seeds{{"key-file", file}, {"record", Bytes(record.data(), record.data() + record.size())}};
         }},
        {"input_helper_session_fuzz",
         [] {
             // Per request: a control byte (kind, event type, cut short), four
             // event values, the text length and the text.
             Bytes pointer{0x09};  // kind 3 with event type 1
             for (int i = 0; i < 4; ++i) ByteWriter(pointer).u32_le(i == 0 ? 100 : i == 1 ? 200 : 0);
             pointer.insert(pointer.end(), {0, 0});
             Bytes text{0x02};  // kind 2: text
             for (int i = 0; i < 4; ++i) ByteWriter(text).u32_le(0);
             text.insert(text.end(), {5, 0, 'h', 'e', 'l', 'l', 'o'});
             return Seeds{{"pointer", pointer}, {"text", text}, {"both", joined({pointer, text})}};
         }},
        {"input_service_request_fuzz",
         [] {
             // Bit 4 lays the rest over a well-formed request; bit 2 makes the
             // client an administrator. Raw: a launch request as a client sends it.
             const input::HelperLaunchRequest launch = input::make_launch_request(input::new_helper_guid());
             const auto launch_bytes = input::record_bytes(launch);
             return Seeds{{"laid", Bytes{16 | 4 | 32}},
                          {"raw", joined({Bytes{4 | 32}, Bytes(launch_bytes.begin(), launch_bytes.end())})}};
         }},
        {"loopback_request_fuzz",
         [] {
             return Seeds{{"redirect", text_bytes("GET /callback?code=c0de&state=St4te HTTP/1.1\r\n"
                                                  "Host: 127.0.0.1:43827\r\nUser-Agent: seed\r\n\r\n")},
                          {"refusal", text_bytes("GET /callback?error=access_denied&state=St4te HTTP/1.1\r\n"
                                                 "Host: 127.0.0.1:43827\r\n\r\n")}};
         }},
        {"lan_candidates_fuzz",
         [] {
             // An answer for the offer's session with a key of its own, and
             // the proof that sends the check to the point at infinity; the
             // same answer with a forged proof and with a key off the curve.
             lan::SignalMessage answer = fuzz_lan::candidate_offer();
             answer.kind = lan::kSignalAnswer;
             answer.nonce.fill(0x66);
             answer.session_description = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=recvonly\r\n";
             answer.public_key = identity::testing::point_at_infinity_proof(identity::sha256({})).key;
             const auto infinity = identity::testing::point_at_infinity_proof(fuzz_lan::candidate_digest(answer));
             identity::Signature forged{};
             forged.fill(0x44);
             lan::SignalMessage off_curve = answer;
             off_curve.public_key[63] ^= 1;
             const Bytes described = lan::encode_lan_description(answer);
             return Seeds{
                 {"point-at-infinity-proof", joined({described, lan::encode_lan_proof(infinity.proof)})},
                 {"forged-proof", joined({described, lan::encode_lan_proof(forged)})},
                 {"key-off-the-curve",
                  joined({lan::encode_lan_description(off_curve), lan::encode_lan_proof(infinity.proof)})},
             };
         }},
        {"lan_signaling_fuzz",
         [] {
             identity::Signature proof{};
             proof.fill(0x44);
             const auto proof_bytes = lan::encode_lan_proof(proof);
             return Seeds{
                 {"description-and-proof", joined({lan::encode_lan_description(signal_message()), proof_bytes})}};
         }},
        {"network_budget_messages_fuzz",
         [] {
             const Bytes32 binding = filled(0x77);
             const lan::NetworkFeedback feedback{5, 1000, 58, 57, 1, true};
             const lan::BudgetStatus status{4'000'000, 30, true, false};
             return Seeds{{"feedback", joined({Bytes{1 | 4}, lan::encode_network_feedback(feedback, binding)})},
                          {"status", joined({Bytes{2 | 4}, lan::encode_budget_status(status, binding)})}};
         }},
        {"owner_environment_fuzz",
         [] {
             std::string environment(1, '\x01');  // the environment parser; NUL-ended entries
             for (const char* entry : {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "HOME=/home/u",
                                       "XDG_RUNTIME_DIR=/run/user/1000", "LANG=C.UTF-8"}) {
                 environment += entry;
                 environment.push_back('\0');
             }
             return Seeds{
                 {"environment", text_bytes(environment)},
                 {"status", text_bytes(std::string(1, '\0') + "Name:\tsh\nUid:\t1000\t1000\t1000\t1000\n"
                                                              "Gid:\t1000\t1000\t1000\t1000\nGroups:\t4 27 1000\n")}};
         }},
        {"permission_profiles_fuzz",
         [] {
             return Seeds{{"defaults", text_bytes(app::serializePermissionProfiles({}))}};
         }},
        {"quality_negotiator_fuzz",
         [] {
             // A real viewer's request for the host side, and the host's
             // prepared format for the viewer side.
             const Bytes32 binding = filled(0x5A);
             constexpr std::uint32_t kProfileLevel = 0x42C033;
             std::vector<Bytes> from_viewer;
             std::vector<Bytes> from_host;
             lan::QualityCallbacks viewer_calls;
             viewer_calls.send = [&](Bytes m) { from_viewer.push_back(std::move(m)); };
             lan::QualityCallbacks host_calls;
             host_calls.send = [&](Bytes m) { from_host.push_back(std::move(m)); };
             host_calls.prepare = [&](std::uint32_t choice, std::uint32_t fps) {
                 lan::QualityFormat f = lan::compute_quality_format(1920, 1080, choice, fps);
                 f.profile_level = kProfileLevel;
                 f.sequence_header = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x33, 0, 0, 0, 1, 0x68, 0xCE};
                 return f;
             };
             const auto now = [] { return std::chrono::steady_clock::time_point{}; };
             lan::QualityNegotiator viewer(false, binding, kProfileLevel, viewer_calls, false, now);
             lan::QualityNegotiator host(true, binding, kProfileLevel, host_calls, false, now);
             viewer.request(720, 60, 0);
             for (const Bytes& m : from_viewer) host.receive(m);
             Bytes to_host{0x01, 0x00};
             for (const Bytes& m : from_viewer) append_framed(to_host, m);
             Bytes to_viewer{0x00, 0x00};
             for (const Bytes& m : from_host) append_framed(to_viewer, m);
             return Seeds{{"request-to-host", to_host}, {"prepared-to-viewer", to_viewer}};
         }},
        {"remote_cursor_messages_fuzz",
         [] {
             const lan::RemoteCursor cursor{1, 32768, 100};
             return Seeds{{"cursor", joined({Bytes{1 | 2}, lan::encode_cursor(filled(0xA5), 5, cursor)})}};
         }},
        {"remote_description_fuzz",
         [] {
             // From the end: the flags (template, offer) and the line replaced.
             return Seeds{{"template-offer", joined({text_bytes("a=sendrecv"), Bytes{0x03, 0x0C}})},
                          {"template-answer", joined({text_bytes("a=setup:active"), Bytes{0x05, 0x18}})}};
         }},
        {"sdp_fingerprint_fuzz",
         [] {
             std::string line = "v=0\r\na=fingerprint:sha-256 ";
             for (int i = 0; i < 32; ++i) {
                 static constexpr char kDigits[] = "0123456789ABCDEF";
                 if (i > 0) line += ':';
                 line += kDigits[(i * 7) % 16];
                 line += kDigits[(i * 3) % 16];
             }
             return Seeds{{"fingerprint", text_bytes(line + "\r\n")}};
         }},
        {"session_capabilities_fuzz",
         [] {
             // The mode byte and the profile-level, then an offer and answer
             // split at a NUL, or the "ZAS1" message.
             const Bytes level{0x00, 0x42, 0xC0, 0x33};
             const std::string offer = engine::host_capability_lines(60);
             const std::string answer = engine::viewer_capability_lines(offer);
             return Seeds{{"offer-answer", joined({Bytes{0}, level, text_bytes(offer), Bytes{0}, text_bytes(answer)})},
                          {"audio-authorization",
                           joined({Bytes{1 | 2}, level, engine::encode_audio_authorization(filled(0x61), true)})}};
         }},
        {"session_history_fuzz",
         [] {
             return Seeds{{"empty", text_bytes(app::SessionHistory::writeDocument({}, 30))}};
         }},
        {"session_control_messages_fuzz",
         [] {
             const Bytes32 binding = filled(0x3C);
             Bytes restore;
             engine::encode_host_restore_message(restore, binding, 7);
             Bytes keys;
             engine::encode_system_key_message(keys, binding, {7, 5, 0});
             return Seeds{{"host-restore", joined({Bytes{0}, restore})}, {"system-keys", joined({Bytes{1}, keys})}};
         }},
        {"session_dispatch_fuzz",
         [] {
             // Per message: a control byte (bit 0 to the viewer, bit 1 the
             // magic numbered by bits 2-5 and the binding in front, bit 6
             // through the inbox, bit 7 the inbox not taken yet), a length
             // byte and the message's own fields.
             const Bytes32 binding = filled(0x01);
             const auto fields = [](const Bytes& message) { return Bytes(message.begin() + 36, message.end()); };
             const auto framed = [](std::uint8_t control, const Bytes& body) {
                 return joined({Bytes{control, static_cast<std::uint8_t>(body.size())}, body});
             };
             const auto to_viewer = [](int magic) { return static_cast<std::uint8_t>(1 | 2 | magic << 2); };
             const auto to_host = [](int magic) { return static_cast<std::uint8_t>(2 | magic << 2); };
             Bytes restore;
             engine::encode_host_restore_message(restore, binding, 1);
             Bytes keys;
             engine::encode_system_key_message(keys, binding, {1, 5, 0});
             const lan::DisplayDescriptor displays[] = {{0, 1920, 1080, 60}};
             const lan::NetworkFeedback feedback{1, 1000, 58, 57, 1, true};
             const lan::BudgetStatus status{4'000'000, 30, true, false};
             // A viewer's request to run a program (generation 1, first sequence).
             Bytes request;
             lan::UserActionChannel viewer_channel(false, binding, [&](Bytes bytes) { request = std::move(bytes); },
                                                   {});
             viewer_channel.send_request({true, 1, engine::kSystemKeyRunProgram},
                                         {lan::kUserActionRunProgram, "/bin/true", ""});
             return Seeds{
                 {"cursor", framed(to_viewer(2), fields(lan::encode_cursor(binding, 1, {1, 100, 200})))},
                 // Three cursor messages that merge in the viewer's inbox.
                 {"cursor-run", joined({framed(static_cast<std::uint8_t>(to_viewer(2) | 0xC0),
                                               fields(lan::encode_cursor(binding, 1, {1, 100, 200}))),
                                        framed(static_cast<std::uint8_t>(to_viewer(2) | 0xC0),
                                               fields(lan::encode_cursor(binding, 2, {1, 110, 200}))),
                                        framed(static_cast<std::uint8_t>(to_viewer(2) | 0x40),
                                               fields(lan::encode_cursor(binding, 3, {1, 120, 200})))})},
                 {"budget", joined({framed(to_host(5), fields(lan::encode_network_feedback(feedback, binding))),
                                    framed(to_viewer(4), fields(lan::encode_budget_status(status, binding)))})},
                 {"displays", framed(to_viewer(6), fields(lan::encode_display_list(displays, binding)))},
                 {"host-restore", framed(to_viewer(0), fields(restore))},
                 {"system-keys", framed(to_host(13), fields(keys))},
                 {"audio", framed(to_viewer(1), fields(engine::encode_audio_authorization(binding, true)))},
                 {"user-action", framed(to_host(11), fields(request))}};
         }},
        {"session_core_fuzz",
         [] {
             // The setup byte picks the core and how far the real handshake
             // goes; then received messages with their header made right.
             Bytes text{0x03, 0x41, 0x75, 0x00};
             text.resize(text.size() + lan::kControlMessageSize, 0);
             text[3 + 1 + 6] = lan::kMsgText - 1;  // type byte before the header is made right
             text.push_back('h');
             text.push_back('i');
             return Seeds{{"confirmed-viewer", Bytes{0x03}}, {"text-after-confirm", text}};
         }},
        {"source_fps_attribute_fuzz",
         [] {
             return Seeds{{"sdp", text_bytes(signal_message().session_description)}};
         }},
        {"unattended_access_messages_fuzz",
         [] {
             Seeds seeds;
             const Bytes32 binding = filled(0xA5);
             const std::vector<Bytes> payloads = {{}, {0}, {1}, {0, 0, 0, 0}, {1, 0, 0, 0}, text_bytes("a password")};
             for (const std::uint8_t kind :
                  {identity::kUnattendedHostStatus, identity::kUnattendedPassword, identity::kUnattendedResult}) {
                 for (std::size_t i = 0; i < payloads.size(); ++i) {
                     try {
                         const identity::SecretBytes m =
                             identity::encode_unattended_message(kind, binding, payloads[i]);
                         seeds["kind-" + std::to_string(kind)] = joined({Bytes{0}, m.span()});
                         break;
                     } catch (const std::invalid_argument&) {}
                 }
             }
             return seeds;
         }},
        {"user_action_fuzz",
         [] {
             // A viewer's request for the host side of the target.
             std::vector<Bytes> sent;
             lan::UserActionChannel viewer(false, filled(0xA7), [&](Bytes m) { sent.push_back(std::move(m)); }, {});
             viewer.send_request({true, 7, 0x18}, lan::UserRequest{1, "/usr/bin/true", "-v"});
             Bytes host{0x03, 0x18};
             for (const Bytes& m : sent) append_framed(host, m);
             return Seeds{{"request-to-host", host}};
         }},
        {"wallpaper_message_fuzz",
         [] {
             const Bytes header(identity::kWallpaperMessageHeader.begin(), identity::kWallpaperMessageHeader.end());
             return Seeds{{"pixels", Bytes{0x00, 0x3F, 0x80, 0x10, 0x20, 0x30}}, {"header", header}};
         }},
        {"wan_exchange_fuzz",
         [] {
             const lan::SignalMessage m = signal_message();
             const std::string metadata = lan::wan_description_metadata(m);
             Bytes offer{0x00, static_cast<std::uint8_t>(metadata.size()),
                         static_cast<std::uint8_t>(metadata.size() >> 8)};
             offer.insert(offer.end(), metadata.begin(), metadata.end());
             offer.insert(offer.end(), m.session_description.begin(), m.session_description.end());
             identity::Signature proof{};
             proof.fill(0x44);
             const std::string proof_hex = remote::hex_lower(proof);
             Bytes proof_message{0x82, 0x00, 0x00};
             proof_message.insert(proof_message.end(), proof_hex.begin(), proof_hex.end());
             return Seeds{{"offer", offer}, {"proof", proof_message}};
         }},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    for (const auto& [target, make] : makers()) {
        const fs::path folder = out / target;
        fs::create_directories(folder);
        for (const auto& [name, bytes] : make()) {
            std::ofstream(folder / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    return 0;
}
