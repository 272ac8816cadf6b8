#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "utils/result.h"

namespace keldaro::update {

// Told the name of an entry just unpacked and the progress in percent.
using ExtractProgress = std::function<void(const std::string& name, double progress)>;

// Both unpack into `target`, an existing folder, and stop at the first failure; what was
// unpacked before it stays. Every entry must land inside `target` after its name is cleaned
// and nothing is written through a link in the tree; an entry naming `target` itself is
// skipped; a link must point inside `target` by a relative path; modes keep only their
// permission bits. A breach stops with "非法的压缩包路径: " and the entry's name.

// A ZIP archive. Progress after each file, as the entry's number of all entries.
[[nodiscard]] Result<void> extractZip(const std::filesystem::path& archive, const std::filesystem::path& target,
                                      const ExtractProgress& progress);

// A gzip-compressed tar archive: regular files, links and folders (other kinds write nothing).
// Progress after every 20th entry, as that count modulo 100.
[[nodiscard]] Result<void> extractTarGz(const std::filesystem::path& archive, const std::filesystem::path& target,
                                        const ExtractProgress& progress);

}  // namespace keldaro::update
