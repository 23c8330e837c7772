#include "remote/lan/user_action_channel.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "remote/common/errors.hpp"
#include "remote/lan/control_codec_bytes.hpp"

namespace remote::lan {

namespace {

constexpr std::string_view kRequestMagic = "ZAQ1";
constexpr std::string_view kResultMagic = "ZAR1";
constexpr std::string_view kSettingsPrefix = "ms-settings:";
constexpr std::size_t kBinding = 4;
constexpr std::size_t kGeneration = 36;
constexpr std::size_t kSequence = 44;
constexpr std::size_t kKind = 52;
constexpr std::size_t kTargetLength = 56;
constexpr std::size_t kArgumentsLength = 60;
constexpr std::size_t kResult = 52;

void put_u64(std::uint8_t* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool has_magic(std::span<const std::uint8_t> bytes, std::string_view magic) noexcept {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
}

void check_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("Embedded NUL in remote action");
    if (!remote::is_valid_utf8(text)) throw std::invalid_argument("Invalid UTF-8 in remote action");
}

bool ascii_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// Settings pages with a GNOME Settings panel of the same purpose.
struct PanelMapping {
    std::string_view page;
    std::string_view panel;
};
constexpr std::array<PanelMapping, 21> kPanels{{
    {"about", "info-overview"},
    {"bluetooth", "bluetooth"},
    {"colors", "background"},
    {"dateandtime", "datetime"},
    {"display", "display"},
    {"easeofaccess", "universal-access"},
    {"keyboard", "keyboard"},
    {"mousetouchpad", "mouse"},
    {"network", "network"},
    {"network-ethernet", "network"},
    {"network-status", "network"},
    {"network-wifi", "wifi"},
    {"notifications", "notifications"},
    {"personalization-background", "background"},
    {"powersleep", "power"},
    {"printers", "printers"},
    {"privacy", "privacy"},
    {"regionformatting", "region"},
    {"regionlanguage", "region"},
    {"sound", "sound"},
    {"typing", "keyboard"},
}};

}  // namespace

std::uint32_t user_action_permission_bit(std::uint32_t kind) {
    if (kind == kUserActionRunProgram) return 8;
    if (kind == kUserActionOpenSettings) return 16;
    throw std::invalid_argument("Unknown remote user action");
}

void validate_user_request(const UserRequest& request) {
    if (request.kind != kUserActionRunProgram && request.kind != kUserActionOpenSettings) {
        throw std::invalid_argument("Unknown remote user action");
    }
    if (request.target.empty() || request.target.size() > kMaxUserActionTarget ||
        request.arguments.size() > kMaxUserActionArguments) {
        throw std::invalid_argument("Remote action text exceeds its bound");
    }
    check_text(request.target);
    check_text(request.arguments);
    const std::string_view target = request.target;
    if (request.kind == kUserActionRunProgram) {
        if (target.front() != '/' || target.find_first_of("\"\r\n") != std::string_view::npos) {
            throw std::invalid_argument("Use an absolute executable path on the remote PC");
        }
        return;
    }
    if (!request.arguments.empty() || !target.starts_with(kSettingsPrefix) ||
        !std::all_of(target.begin() + std::ptrdiff_t(kSettingsPrefix.size()), target.end(),
                     [](char c) { return ascii_alnum(c) || c == '-'; })) {
        throw std::invalid_argument("Only a Windows settings page is allowed");
    }
}

std::optional<std::string> settings_panel_for(std::string_view target) {
    if (!target.starts_with(kSettingsPrefix)) return std::nullopt;
    const std::string page = ascii_lower(target.substr(kSettingsPrefix.size()));
    if (page.empty()) return std::string();
    for (const PanelMapping& m : kPanels) {
        if (m.page == page) return std::string(m.panel);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> split_arguments(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) return std::nullopt;
                const char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < text.size()) {
                    const char e = text[i + 1];
                    if (e == '\n') {  // line continuation
                        i += 2;
                        continue;
                    }
                    if (e == '"' || e == '\\' || e == '$' || e == '`') {
                        word.push_back(e);
                        i += 2;
                        continue;
                    }
                }
                word.push_back(d);
                ++i;
            }
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            if (text[i + 1] != '\n') word.push_back(text[i + 1]);
            i += 2;
        } else {
            word.push_back(c);
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::uint32_t execute_user_request(const UserRequest& request, std::string_view settings_program) {
    validate_user_request(request);
    if (request.kind == kUserActionOpenSettings) {
        const std::optional<std::string> panel = settings_panel_for(request.target);
        if (!panel) return kUserActionNoAssociation;
        std::vector<std::string> arguments;
        if (!panel->empty()) arguments.push_back(*panel);
        const SpawnOutcome outcome = spawn_program(std::string(settings_program), arguments);
        // No settings program installed: nothing handles the page.
        if (outcome.result == remote::status::kFileNotFound) return kUserActionNoAssociation;
        return outcome.result;
    }
    const std::optional<std::vector<std::string>> arguments = split_arguments(request.arguments);
    if (!arguments) return remote::status::kInvalidParameter;
    return spawn_program(request.target, *arguments).result;
}

UserActionChannel::UserActionChannel(bool host, const Bytes32& binding, SendCallback send, ExecuteCallback execute)
    : host_(host), binding_(binding), send_(std::move(send)), execute_(std::move(execute)) {}

void UserActionChannel::send_request(const UserActionContext& context, const UserRequest& request) {
    validate_user_request(request);
    if (host_ || pending_) throw std::invalid_argument("Another remote action is pending");
    if (!context.allowed || context.generation == 0 ||
        (context.system_permissions & user_action_permission_bit(request.kind)) == 0) {
        last_result_ = remote::status::kAccessDenied;
        return;
    }
    if (send_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        throw std::invalid_argument("Remote action sequence exhausted");
    }
    ++send_sequence_;
    std::vector<std::uint8_t> out(kUserActionRequestHeaderSize + request.target.size() + request.arguments.size());
    codec::put_magic(out.data(), kRequestMagic);
    std::copy(binding_.begin(), binding_.end(), out.begin() + kBinding);
    put_u64(out.data() + kGeneration, context.generation);
    put_u64(out.data() + kSequence, send_sequence_);
    codec::put_u32(out.data() + kKind, request.kind);
    codec::put_u32(out.data() + kTargetLength, std::uint32_t(request.target.size()));
    codec::put_u32(out.data() + kArgumentsLength, std::uint32_t(request.arguments.size()));
    auto at = std::copy(request.target.begin(), request.target.end(), out.begin() + kUserActionRequestHeaderSize);
    std::copy(request.arguments.begin(), request.arguments.end(), at);
    pending_.emplace(context.generation, send_sequence_);
    last_result_ = remote::status::kSuccess;
    if (send_) send_(std::move(out));
}

void UserActionChannel::receive(const UserActionContext& context, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kUserActionResultSize || bytes.size() > kMaxUserActionRequest ||
        !std::equal(binding_.begin(), binding_.end(), bytes.begin() + kBinding)) {
        throw std::invalid_argument("Invalid remote action session binding");
    }
    const std::uint64_t generation = get_u64(bytes.data() + kGeneration);
    const std::uint64_t sequence = get_u64(bytes.data() + kSequence);
    if (generation == 0 || sequence == 0) {
        throw std::invalid_argument("Invalid remote action generation or sequence");
    }
    if (host_) {
        receive_request(context, bytes, generation, sequence);
        return;
    }
    if (bytes.size() != kUserActionResultSize || !has_magic(bytes, kResultMagic)) {
        throw std::invalid_argument("Unexpected remote action result");
    }
    if (sequence <= last_completed_) return;  // answer to a request already given up
    if (!pending_ || pending_->first != generation || pending_->second != sequence) {
        throw std::invalid_argument("Remote action result does not match request");
    }
    last_completed_ = sequence;
    last_result_ = codec::get_u32(bytes.data() + kResult);
    pending_.reset();
}

void UserActionChannel::receive_request(const UserActionContext& context, std::span<const std::uint8_t> bytes,
                                        std::uint64_t generation, std::uint64_t sequence) {
    if (bytes.size() < kUserActionRequestHeaderSize || !has_magic(bytes, kRequestMagic) ||
        sequence <= last_accepted_) {
        throw std::invalid_argument("Unexpected or replayed remote action request");
    }
    const std::uint32_t target_length = codec::get_u32(bytes.data() + kTargetLength);
    const std::uint32_t arguments_length = codec::get_u32(bytes.data() + kArgumentsLength);
    if (target_length > kMaxUserActionTarget || arguments_length > kMaxUserActionArguments ||
        bytes.size() != kUserActionRequestHeaderSize + std::size_t(target_length) + arguments_length) {
        throw std::invalid_argument("Invalid remote action lengths");
    }
    UserRequest request;
    request.kind = codec::get_u32(bytes.data() + kKind);
    const auto text = bytes.subspan(kUserActionRequestHeaderSize);
    request.target.assign(text.begin(), text.begin() + target_length);
    request.arguments.assign(text.begin() + target_length, text.end());
    validate_user_request(request);
    last_accepted_ = sequence;

    std::uint32_t result = remote::status::kAccessDenied;
    if (context.allowed && generation == context.generation &&
        (context.system_permissions & user_action_permission_bit(request.kind)) != 0) {
        result = execute_ ? execute_(request) : remote::status::kAccessDenied;
    }
    std::vector<std::uint8_t> out(kUserActionResultSize);
    codec::put_magic(out.data(), kResultMagic);
    std::copy(binding_.begin(), binding_.end(), out.begin() + kBinding);
    put_u64(out.data() + kGeneration, generation);
    put_u64(out.data() + kSequence, sequence);
    codec::put_u32(out.data() + kResult, result);
    if (send_) send_(std::move(out));
}

void UserActionChannel::expire_pending() {
    if (!pending_) return;
    last_completed_ = pending_->second;
    pending_.reset();
    last_result_ = remote::status::kTimeout;
}

}  // namespace remote::lan
