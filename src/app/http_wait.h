#pragma once

#include <chrono>
#include <string>

namespace keldaro::app {

// True once GET `url` gets any HTTP answer before `limit` passes; each try may take 300 ms, with
// 100 ms between tries.
bool waitForHTTP(const std::string& url, std::chrono::milliseconds limit);

// True once GET `url` answers with a status from 200 to 499 before `limit` passes; each try may
// take 500 ms, with 150 ms between tries.
bool waitForFrontend(const std::string& url, std::chrono::milliseconds limit);

}  // namespace keldaro::app
