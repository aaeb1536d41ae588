// Overwriting secrets (tokens, codes, passwords, audio) before their memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework {

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);
// Overwrites the whole reserved capacity with zeros and leaves the container empty.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);
// Wipes every text inside a JSON value (a request that carried a secret), at any depth; the texts are left
// empty.
void wipe_strings(nlohmann::json& value);

}  // namespace framework
