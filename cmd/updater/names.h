#pragma once

namespace keldaro::updater {

// The installed programs' file names on Linux. The updater never copies itself over its own
// running file, and it starts the main program again by the path it was given.
inline constexpr char kMainProgramName[] = "Keldaro";
inline constexpr char kUpdaterProgramName[] = "update";

}  // namespace keldaro::updater
