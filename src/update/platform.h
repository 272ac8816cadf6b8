#pragma once

// What this build calls itself towards the update service, and the file names the in-app update
// client and the `update` program agree on. Both sides read them from here.

namespace keldaro::update {

// The platform keys sent to the update service and shown by the version route.
inline constexpr char kPlatformOs[] = "linux";
#if defined(__x86_64__)
inline constexpr char kPlatformArch[] = "amd64";
#elif defined(__aarch64__)
inline constexpr char kPlatformArch[] = "arm64";
#else
#error "no update service name for this architecture"
#endif

// The main program's executable, looked for in an unpacked update (case ignored below its top).
inline constexpr char kMainExecutable[] = "Keldaro";
// The updater program, beside the main executable.
inline constexpr char kUpdaterExecutable[] = "update";

// The update work folder beside the executable, and what it holds.
inline constexpr char kWorkDirName[] = "update_temp";
inline constexpr char kZipArchiveName[] = "Keldaro_update.zip";
inline constexpr char kTarArchiveName[] = "Keldaro_update.tar.gz";
inline constexpr char kExtractDirName[] = "extracted";

// Top-level entries of a new tree the updater never copies over the installation (compared in
// lower case; a folder is skipped whole): the updater itself, the settings, the data and the
// work folder.
inline constexpr const char* kUpdaterSkipTopLevel[] = {kUpdaterExecutable, "keldaro-updater", "config.yaml", "data",
                                                      kWorkDirName};
// Entries below "resources" that are skipped the same way.
inline constexpr const char* kUpdaterSkipResources[] = {"resources/config.yaml", "resources/data"};
// Entries whose lower-cased name ends so are never copied.
inline constexpr char kUpdaterSkipSuffix[] = ".bak";

}  // namespace keldaro::update
