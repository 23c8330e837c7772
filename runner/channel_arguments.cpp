#include "runner/channel_arguments.hpp"

#include <stdexcept>

namespace runner {

ChannelArguments::ChannelArguments(const toolkit::EncodableValue& arguments, std::string_view missing_text)
    : map_(arguments.get<toolkit::EncodableMap>()), missing_text_(missing_text) {}

const toolkit::EncodableValue& ChannelArguments::required(std::string_view key) const {
    const toolkit::EncodableValue* value = map_.find_value(key);
    if (value == nullptr) throw std::invalid_argument(std::string(missing_text_) + std::string(key));
    return *value;
}

}  // namespace runner
