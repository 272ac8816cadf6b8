#pragma once

#include <string>

namespace keldaro::handlers {

// The program version as the API reports it; set once at start-up.
void SetAppVersion(const std::string& version);
std::string getAppVersion();

}  // namespace keldaro::handlers
