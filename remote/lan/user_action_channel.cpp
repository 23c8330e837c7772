#include "remote/lan/user_action_channel.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "remote/common/errors.hpp"
#include "remote/common/bytes.hpp"

namespace remote::lan {

namespace {

constexpr std::string_view kRequestMagic = "ZAQ1";
constexpr std::string_view kResultMagic = "ZAR1";
constexpr std::string_view kSettingsPrefix = "ms-settings:";

// Both messages start with magic, binding, generation u64 and sequence u64
// (little-endian). A request goes on with kind, target length and arguments
// length (u32 each), then the target and the arguments; a result with the
// result code (u32).
void write_start(ByteWriter& out, std::string_view magic, const Bytes32& binding, std::uint64_t generation,
                 std::uint64_t sequence) {
    out.text(magic);
    out.bytes(binding);
    out.u64_le(generation);
    out.u64_le(sequence);
}

void check_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw std::invalid_argument(std::string(kUserActionEmbeddedNulText));
    if (!remote::is_valid_utf8(text)) throw std::invalid_argument(std::string(kUserActionInvalidUtf8Text));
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
    throw std::invalid_argument(std::string(kUserActionUnknownText));
}

void validate_user_request(const UserRequest& request) {
    if (request.kind != kUserActionRunProgram && request.kind != kUserActionOpenSettings) {
        throw std::invalid_argument(std::string(kUserActionUnknownText));
    }
    if (request.target.empty() || request.target.size() > kMaxUserActionTarget ||
        request.arguments.size() > kMaxUserActionArguments) {
        throw std::invalid_argument(std::string(kUserActionTextBoundText));
    }
    check_text(request.target);
    check_text(request.arguments);
    const std::string_view target = request.target;
    if (request.kind == kUserActionRunProgram) {
        if (target.front() != '/' || target.find_first_of("\"\r\n") != std::string_view::npos) {
            throw std::invalid_argument(std::string(kUserActionAbsolutePathText));
        }
        return;
    }
    if (!request.arguments.empty() || !target.starts_with(kSettingsPrefix) ||
        !std::all_of(target.begin() + std::ptrdiff_t(kSettingsPrefix.size()), target.end(),
                     [](char c) { return ascii_alnum(c) || c == '-'; })) {
        throw std::invalid_argument(std::string(kUserActionSettingsPageText));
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
    if (host_ || pending_) throw std::invalid_argument(std::string(kUserActionPendingText));
    if (!context.allowed || context.generation == 0 ||
        (context.system_permissions & user_action_permission_bit(request.kind)) == 0) {
        last_result_ = remote::status::kAccessDenied;
        return;
    }
    if (send_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        throw std::invalid_argument(std::string(kUserActionSequenceExhaustedText));
    }
    ++send_sequence_;
    std::vector<std::uint8_t> out;
    out.reserve(kUserActionRequestHeaderSize + request.target.size() + request.arguments.size());
    ByteWriter writer(out);
    write_start(writer, kRequestMagic, binding_, context.generation, send_sequence_);
    writer.u32_le(request.kind);
    writer.u32_le(std::uint32_t(request.target.size()));
    writer.u32_le(std::uint32_t(request.arguments.size()));
    writer.text(request.target);
    writer.text(request.arguments);
    pending_.emplace(context.generation, send_sequence_);
    last_result_ = remote::status::kSuccess;
    if (send_) send_(std::move(out));
}

void UserActionChannel::receive(const UserActionContext& context, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kUserActionResultSize || bytes.size() > kMaxUserActionRequest) {
        throw std::invalid_argument(std::string(kUserActionInvalidBindingText));
    }
    ByteReader reader(bytes, kUserActionInvalidBindingText);
    const auto magic_bytes = reader.bytes(4);
    const std::string_view magic(reinterpret_cast<const char*>(magic_bytes.data()), magic_bytes.size());
    if (!reader.match(binding_)) throw std::invalid_argument(std::string(kUserActionInvalidBindingText));
    const std::uint64_t generation = reader.u64_le();
    const std::uint64_t sequence = reader.u64_le();
    if (generation == 0 || sequence == 0) {
        throw std::invalid_argument(std::string(kUserActionInvalidCounterText));
    }
    if (host_) {
        receive_request(context, magic == kRequestMagic, reader, generation, sequence);
        return;
    }
    const std::uint32_t result = reader.u32_le();
    if (!reader.at_end() || magic != kResultMagic) {
        throw std::invalid_argument(std::string(kUserActionUnexpectedResultText));
    }
    if (sequence <= last_completed_) return;  // answer to a request already given up
    if (!pending_ || pending_->first != generation || pending_->second != sequence) {
        throw std::invalid_argument(std::string(kUserActionMismatchText));
    }
    last_completed_ = sequence;
    last_result_ = result;
    pending_.reset();
}

void UserActionChannel::receive_request(const UserActionContext& context, bool request_magic, ByteReader& reader,
                                        std::uint64_t generation, std::uint64_t sequence) {
    // A message too short for a request header is the same fault as a wrong magic.
    const bool whole_header = reader.position() + reader.remaining() >= kUserActionRequestHeaderSize;
    if (!whole_header || !request_magic || sequence <= last_accepted_) {
        throw std::invalid_argument(std::string(kUserActionUnexpectedRequestText));
    }
    UserRequest request;
    request.kind = reader.u32_le();
    const std::uint32_t target_length = reader.u32_le();
    const std::uint32_t arguments_length = reader.u32_le();
    if (target_length > kMaxUserActionTarget || arguments_length > kMaxUserActionArguments ||
        reader.remaining() != std::size_t(target_length) + arguments_length) {
        throw std::invalid_argument(std::string(kUserActionInvalidLengthsText));
    }
    const auto target = reader.bytes(target_length);
    const auto arguments = reader.rest();
    request.target.assign(target.begin(), target.end());
    request.arguments.assign(arguments.begin(), arguments.end());
    validate_user_request(request);
    last_accepted_ = sequence;

    std::uint32_t result = remote::status::kAccessDenied;
    if (context.allowed && generation == context.generation &&
        (context.system_permissions & user_action_permission_bit(request.kind)) != 0) {
        result = execute_ ? execute_(request) : remote::status::kAccessDenied;
    }
    std::vector<std::uint8_t> out;
    out.reserve(kUserActionResultSize);
    ByteWriter writer(out);
    write_start(writer, kResultMagic, binding_, generation, sequence);
    writer.u32_le(result);
    if (send_) send_(std::move(out));
}

void UserActionChannel::expire_pending() {
    if (!pending_) return;
    last_completed_ = pending_->second;
    pending_.reset();
    last_result_ = remote::status::kTimeout;
}

}  // namespace remote::lan
