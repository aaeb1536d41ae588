// Overwriting secrets (tokens, codes, passwords, audio) before their memory is given back. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace framework {

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;
// Overwrites the whole reserved capacity with zeros and leaves the container empty.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);
// Wipes every text inside a JSON value (a request that carried a secret); the texts are left empty. Keeps
// its own stack of pending values, so any depth of nesting is fine.
void wipe_strings(nlohmann::json& value);

}  // namespace framework
