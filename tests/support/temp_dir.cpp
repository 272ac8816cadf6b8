/*
 * Gives tests a scratch folder on disk and a temporary switch of the working folder, each undone
 * by its destructor, which discards filesystem errors because a throw there would end the process.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

namespace keldaro::test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in this buffer, so path_ has to be taken from it afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "keldaro-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto full = path_ / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace keldaro::test
