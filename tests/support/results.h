#pragma once

#include <utility>

#include "utils/result.h"

namespace keldaro::test {

// The outcome of `r` without its value, for tables of calls that return different types.
template <class T>
Result<void> withoutValue(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace keldaro::test
