/*
 * Reads reference tables for tests from a JSON file, parsed once per process, and decodes hex
 * text.
 */
#include "support/vectors.h"

#include <fstream>

#include <gtest/gtest.h>

namespace keldaro::test {

const nlohmann::json& vectors(const char* name) {
  static const nlohmann::json all = [] {
    std::ifstream in(KELDARO_VECTORS_FILE);
    if (!in) return nlohmann::json();
    // With exceptions off, bad JSON yields a discarded value, which is_object() below rejects like
    // a missing file's null.
    return nlohmann::json::parse(in, nullptr, false);
  }();
  static const nlohmann::json empty;
  if (!all.is_object() || !all.contains(name)) {
    ADD_FAILURE() << "vector table " << name << " missing from " << KELDARO_VECTORS_FILE;
    return empty;
  }
  return all[name];
}

std::string hexBytes(std::string_view hex) {
  std::string out;
  // The high digit awaiting its partner, or -1: "61" stores 6, then pushes 6*16+1 = 97.
  int acc = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (acc < 0) {
      acc = v;
    } else {
      out.push_back(char(acc * 16 + v));
      acc = -1;
    }
  }
  return out;
}

}  // namespace keldaro::test
