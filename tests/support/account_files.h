#pragma once

#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace keldaro::test {

// Files in a host account's home made on the host side as the account itself would have made
// them: owned by it, so what the account may do over SSH is what it may do with its own files.
// A fixture sets it up with use() once its server knows the account.
class AccountFiles {
 public:
  void use(const std::filesystem::path& home, const std::string& user) {
    home_ = home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    ASSERT_EQ(::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found), 0);
    ASSERT_NE(found, nullptr) << "no account " << user;
    uid_ = pw.pw_uid;
    gid_ = pw.pw_gid;
  }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path at(const std::string& rel) const { return home_ / rel; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  void own(const std::filesystem::path& p) const { ASSERT_EQ(::lchown(p.c_str(), uid_, gid_), 0) << p; }
  // Each missing folder of `rel`, made and owned.
  std::filesystem::path makeDir(const std::string& rel) const {
    std::filesystem::path p = home_;
    for (const auto& part : std::filesystem::path(rel)) {
      if (part.empty()) continue;
      p /= part;
      if (!std::filesystem::exists(std::filesystem::symlink_status(p))) {
        std::filesystem::create_directory(p);
        own(p);
      }
    }
    return p;
  }
  std::filesystem::path plant(const std::string& rel, const std::string& content,
                              std::filesystem::perms mode = std::filesystem::perms(0644)) const {
    std::filesystem::path p = at(rel);
    makeDir(std::filesystem::path(rel).parent_path().string());
    std::ofstream(p, std::ios::binary) << content;
    own(p);  // before the mode: a change of owner clears the set-ID bits
    std::filesystem::permissions(p, mode);
    return p;
  }
  std::filesystem::path link(const std::string& target, const std::string& rel) const {
    std::filesystem::path p = at(rel);
    std::filesystem::create_symlink(target, p);
    own(p);
    return p;
  }
  bool present(const std::string& rel) const { return std::filesystem::exists(std::filesystem::symlink_status(at(rel))); }

 private:
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A mount for the length of a test; detached at the end even while something still uses it.
class ScopedMount {
 public:
  ScopedMount(const std::filesystem::path& source, const std::filesystem::path& target, const char* type,
              unsigned long flags, const std::string& data)
      : target_(target) {
    ok_ = ::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0;
    if (!ok_) error_ = std::strerror(errno);
  }
  ~ScopedMount() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path target_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace keldaro::test
