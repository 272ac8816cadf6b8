#include "utils/thread.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

namespace keldaro::utils {

void logEscaped(std::string_view name, std::exception_ptr escaped) noexcept {
  try {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      spdlog::error("[System] thread {} failed: {}", name, e.what());
    } catch (...) {
      spdlog::error("[System] thread {} failed", name);
    }
  } catch (...) {
    // The log itself failed (out of memory): say it where it costs nothing.
    static constexpr char kText[] = "[System] a thread failed and could not be logged\n";
    [[maybe_unused]] auto n = ::write(2, kText, sizeof kText - 1);
  }
}

}  // namespace keldaro::utils
