#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace keldaro::test {

// One member of a test archive.
struct ArchiveEntry {
  enum class Kind { File, Folder, Link, HardLink };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // a file's data
  mode_t mode = 0644;
  std::string target;   // a link's target
};

// Writes `entries` in order as a gzip-compressed tar (pax) or a ZIP made by a Unix tool.
void writeTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);
void writeZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);
// A ZIP as a DOS tool makes it: stored files with no Unix mode at all.
void writeDosZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& files);

// An `update` stand-in: records its arguments ("<itself>.args", one a line), its working folder
// ("<itself>.cwd") and its open descriptors ("<itself>.fds", number and what each names), then ends.
inline constexpr char kRecordingUpdater[] = R"sh(#!/bin/sh
for a in "$@"; do echo "$a"; done > "$0.args"
pwd > "$0.cwd"
for f in /proc/$$/fd/*; do echo "${f##*/} $(readlink "$f")"; done > "$0.fds"
)sh";

}  // namespace keldaro::test
