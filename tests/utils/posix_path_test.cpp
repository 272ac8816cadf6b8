#include "utils/posix_path.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace keldaro::utils {
namespace {

TEST(PosixPath, CleanMatchesReferenceTable) {
  for (const auto& c : test::vectors("path_clean")) {
    std::string in = c["in"];
    EXPECT_EQ(cleanPath(in), c["out"].get<std::string>()) << "in: " << in;
  }
}

TEST(PosixPath, BaseAndDirMatchReferenceTable) {
  for (const auto& c : test::vectors("path_base_dir")) {
    std::string in = c["in"];
    EXPECT_EQ(baseName(in), c["out"][0].get<std::string>()) << "in: " << in;
    EXPECT_EQ(dirName(in), c["out"][1].get<std::string>()) << "in: " << in;
  }
}

}  // namespace
}  // namespace keldaro::utils
