#include "runner/lan_arguments.hpp"

#include <stdexcept>

#include "toolkit/channel_contract.hpp"

namespace runner {

std::uint64_t LanArguments::generation() const {
    const std::int64_t generation = required(contract::lan::key::kGeneration).long_value();
    if (generation < 0) throw std::invalid_argument(std::string(kInvalidGenerationText));
    return static_cast<std::uint64_t>(generation);
}

}  // namespace runner
