#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace keldaro::test {

// Sets (or, with null, clears) an environment variable for one test, then puts the old value
// back. Set it before any thread that reads the environment starts: setenv races with readers.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs in the time zone `tz` ("UTC", "Asia/Shanghai", "XXX-8") while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();  // the old TZ back before the library rereads it
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace keldaro::test
