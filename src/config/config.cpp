/*
 * Gives Config value equality although two sections sit behind shared pointers: both absent counts
 * as equal, one absent as different, otherwise the pointees are compared.
 */
#include "config/config.h"

namespace keldaro::config {
namespace {

template <class T>
bool samePointee(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

bool operator==(const Config& a, const Config& b) {
  return a.server == b.server && samePointee(a.web, b.web) && a.ssh == b.ssh && a.auth == b.auth &&
         a.log == b.log && samePointee(a.update, b.update) && a.terminal == b.terminal;
}

Config defaultConfig() { return Config{}; }

}  // namespace keldaro::config
