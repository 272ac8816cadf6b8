#pragma once

#include <nlohmann/json.hpp>

namespace keldaro::test {

// The reference table `name` from tests/data/text-formats.json; fails the test when unreadable.
const nlohmann::json& vectors(const char* name);

// "61 c3 28" -> the bytes.
std::string hexBytes(std::string_view hex);

}  // namespace keldaro::test
