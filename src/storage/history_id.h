#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace keldaro::storage {

// `base`, or base-2, base-3, ... the first that no entry of `list` has. Identifiers are path
// parameters of the delete routes and a delete removes every entry with its identifier, so two
// entries must never share one; the suffix stays within URL-safe characters.
template <class Item>
std::string firstFreeId(const std::vector<Item>& list, const std::string& base) {
  auto taken = [&](const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const Item& e) { return e.id == id; });
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!taken(id)) return id;
  }
}

}  // namespace keldaro::storage
