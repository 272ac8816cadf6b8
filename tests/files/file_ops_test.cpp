/*
 * Tests the remote file operations, from pure text rules up to saves whose connection is cut
 * halfway. The first tests need no server. The fixture then starts an SSH server, connects a
 * manager to it and passes the session id to each operation; because the account's home is on the
 * local disk, results are checked there directly and not through the code under test. Saving gets
 * the most cover: it must keep the same inode, restore the old content after a failed write and
 * leave no backup behind unless the way back is gone. Two derived fixtures add a relay that can
 * drop the connection and a server that allows a single session.
 */
#include "files/file_ops.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ssh/manager.h"
#include "support/account_files.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/vectors.h"
#include "support/wait.h"
#include "utils/time_text.h"

namespace keldaro::files {
namespace {

using namespace ssh;

namespace fs = std::filesystem;
using test::SshServer;

// ---- text rules ----

TEST(FileModeText, MatchesTheReferenceTable) {
  const auto& table = test::vectors("file_mode_text");
  // An empty table would let the loop pass without comparing anything.
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    EXPECT_EQ(fileModeText(c["st_mode"].get<uint32_t>()), c["text"].get<std::string>()) << "st_mode " << c["st_mode"];
  }
}

TEST(ResolvePath, ExpandsOnlyTheHomeForms) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  };
  // Only a lone "~" or a leading "~/" is replaced, and the rest of the path is kept byte for byte,
  // so "~/" gives "/home/u/" with its slash. A home of "/" must not double the slash: "~/x"
  // becomes "/x". With no home known the result stays relative, "./x".
  const Case cases[] = {
      {"~", "/home/u", "/home/u"},
      {"~/", "/home/u", "/home/u/"},
      {"~/logs", "/home/u", "/home/u/logs"},
      {"~/a/../b", "/home/u", "/home/u/a/../b"},  // not cleaned: the server resolves it
      {"~root", "/home/u", "~root"},
      {"~root/x", "/home/u", "~root/x"},
      {"x/~/y", "/home/u", "x/~/y"},
      {"~~", "/home/u", "~~"},
      {"/etc", "/home/u", "/etc"},
      {"rel", "/home/u", "rel"},
      {"", "/home/u", ""},
      {"~/x", "/", "/x"},
      {"~", "", "."},  // no home known: the login directory, never "/"
      {"~/x", "", "./x"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath(c.path, c.home), c.want) << c.path << " at " << c.home;
}

TEST(SearchCommand, NormalisesTheRootAndQuotesBothWords) {
  struct Case {
    const char* root;
    const char* pattern;
    bool regex;
    const char* want;
  };
  // Slashes at the end go and those inside stay, so "/var//log//" becomes "/var//log". Quoting
  // alone does not help with "-delete", "!" or "(": find would still take them as part of its
  // expression, so they get "./" in front, while "!x" is no operator and stays. A single quote is
  // written by closing the quotes, escaping it and opening them again. The quoted "~" reaches find
  // as a literal name.
  const Case cases[] = {
      {"/", "*.log", false, R"(find '/' -iname '*.log' -printf '%y\t%p\n' 2>/dev/null)"},
      {"///", "*.log", false, R"(find '/' -iname '*.log' -printf '%y\t%p\n' 2>/dev/null)"},
      {"", "x", false, R"(find '/' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"/var/log/", "x", false, R"(find '/var/log' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"/var//log//", "x", false, R"(find '/var//log' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"-delete", "x", false, R"(find './-delete' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"-delete/", "x", false, R"(find './-delete' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"!", "x", false, R"(find './!' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"(", "x", false, R"(find './(' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"!x", "x", false, R"(find '!x' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"~", "x", false, R"(find '~' -iname 'x' -printf '%y\t%p\n' 2>/dev/null)"},
      {"/srv/it's", "a'b", false, R"(find '/srv/it'\''s' -iname 'a'\''b' -printf '%y\t%p\n' 2>/dev/null)"},
      {"/srv", ".*\\.txt", true, R"(find '/srv' -regex '.*\.txt' -printf '%y\t%p\n' 2>/dev/null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchCommand(c.root, c.pattern, c.regex), c.want) << c.root;
}

TEST(FileInfoJson, KeysInOrderAndLinkTargetOnlyForLinks) {
  // The time is written in the local zone, so the expected "Z" holds only while the zone is fixed
  // to UTC.
  test::ScopedTimeZone utc("UTC");
  FileInfo plain{.Name = "a.txt", .Size = 12, .Mode = "-rw-r--r--",
                 .ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909))};
  EXPECT_EQ(toJson(plain).dump(),
            R"({"name":"a.txt","size":12,"mode":"-rw-r--r--","modTime":"2025-03-01T14:05:09Z","isDir":false,"isSymlink":false})");
  FileInfo link = plain;
  link.IsSymlink = true;
  link.LinkTarget = "/srv/target";
  EXPECT_EQ(toJson(link)["linkTarget"], "/srv/target");
  // The six keys of a plain file plus linkTarget.
  EXPECT_EQ(toJson(link).size(), 7u);
  EXPECT_EQ(toJson(SearchFileResult{.Path = "/srv/x", .IsDir = true}).dump(), R"({"path":"/srv/x","isDir":true})");
}

TEST(FileInfoJson, ModTimeIsInTheLocalZoneToTheSecond) {
  // In a POSIX TZ string the sign counts westward, so "XXX-8" means eight hours ahead of UTC and
  // belongs to +0800.
  struct Zone {
    const char* offset;  // as the reference table writes it
    const char* tz;
  };
  const Zone zones[] = {{"+0800", "XXX-8"}, {"+0000", "UTC"}};
  const auto& table = test::vectors("time_formats");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    std::string in = c["in"];
    const char* tz = nullptr;
    for (const auto& z : zones) {
      if (in.ends_with(z.offset)) tz = z.tz;
    }
    // A row whose offset has no entry in zones stops the test here, before a null name could reach
    // ScopedTimeZone.
    ASSERT_NE(tz, nullptr) << in;
    // The time goes in with its fraction and must come out as out[0], which shows that toJson cuts
    // to whole seconds. The instant is fixed by the offset in the text; the zone set below only
    // affects how it is written.
    auto parsed = utils::parseRfc3339(c["out"][1].get<std::string>());  // the form with the fraction
    ASSERT_TRUE(parsed) << in;
    test::ScopedTimeZone zone(tz);
    EXPECT_EQ(toJson(FileInfo{.ModTime = parsed->at})["modTime"], c["out"][0]) << in;
  }
}

// ---- against a real host ----

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  // lstat gives the inode of a link itself, not of its target. 0 stands for a file that cannot be
  // examined.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One descriptor, closed with the test.
struct ScopedFd {
  explicit ScopedFd(int fd) : fd(fd) {}
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number a second time, and by then it might belong to another file.
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  const int fd;
};

// Everything from offset 0 of an open descriptor.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so the whole file is
    // read wherever the descriptor stands. An error ends the loop just like the end of the file.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The file's access ACL as getfacl prints it, with the command's complaint when it fails.
std::string aclText(const fs::path& p) {
  // Without the header the text holds only the ACL entries, so the output before and after a save
  // can be compared directly. When getfacl fails, its complaint takes the place of the ACL and
  // shows up in the failed comparison.
  test::ChildProcess getfacl({.argv = {"getfacl", "--omit-header", "--absolute-names", p.string()}});
  auto status = getfacl.wait(std::chrono::seconds(10));
  if (status != 0) return "getfacl failed: " + getfacl.err();
  return getfacl.out();
}

// The value of extended attribute `name`, or "<errno text>" when it cannot be read.
std::string xattrOf(const fs::path& p, const char* name) {
  char buf[256];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  // This includes a value longer than the buffer, which getxattr refuses with ERANGE instead of
  // cutting it.
  if (n < 0) return std::string("<") + std::strerror(errno) + ">";
  return std::string(buf, static_cast<size_t>(n));
}

// Records the names created in one folder from construction on (inotify), so that a test sees a
// file that came and went again.
class CreatedNames {
 public:
  // IN_MOVED_TO also catches files that are renamed into the folder. The descriptor does not
  // block, so take() ends once the queue is empty instead of waiting for another event.
  explicit CreatedNames(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ok_ = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
  }
  ~CreatedNames() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The names created since the last call (the host's operations are done once SaveFile returns).
  std::vector<std::string> take() {
    std::vector<std::string> names;
    // The events are read in place through a pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return names;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // A length of 0 means the event carries no name. The name ends at its first NUL, so the
        // padding counted in len is not copied.
        if (e->len > 0) names.emplace_back(e->name);
        // Events vary in size: the next one starts after the fixed part plus len bytes of name and
        // padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

// The processes of account `uid` that serve an SFTP session: the test server runs internal-sftp,
// forked once per session as "sshd: <user>@internal-sftp".
std::vector<pid_t> sftpServersOf(uid_t uid) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Process folders in /proc have purely numeric names; the other entries are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // The owner of the folder tells whose process it is. A process may end between the listing and
    // this call; stat then fails and the entry is skipped.
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string cmdline = test::readFile(e.path() / "cmdline");
    if (cmdline.find("internal-sftp") != std::string::npos || cmdline.find("sftp-server") != std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// Detaches a mount at the end of a test, before the account's home goes.
class FileOpsTest : public ::testing::Test, protected test::AccountFiles {
 protected:
  void SetUp() override { start({}); }
  // Takes the server options so that a derived fixture can start with other settings and still get
  // the same connected session.
  void start(SshServer::Options options) {
    server_ = SshServer::start(std::move(options));
    ASSERT_TRUE(server_);
    use(server_->homeDir(), server_->user());
    // Root passes permission checks, so the tests on read-only files and folders would prove
    // nothing with such an account.
    ASSERT_NE(uid(), 0u);
    auto cfg = std::make_shared<config::Config>();
    cfg->ssh.keepAlive = false;
    // Host keys are recorded in the test's own folder, so a run neither depends on nor changes the
    // known_hosts file of the person running it.
    manager_ = NewManager(cfg, ManagerOptions{.knownHostsFile = dir_.path() / "known_hosts"});
    auto client = manager_->Connect(ConnectRequest{.Host = server_->host(), .Port = server_->port(),
                                                   .Username = server_->user(), .Password = server_->password()});
    ASSERT_TRUE(client) << client.error().message();
    id_ = (*client)->ID;
    // The tests on "~" compare with home(), so the client must have found the same directory.
    ASSERT_EQ((*client)->HomeDir(), home().string());
  }

  // The names in `rel`, for checking that nothing else appeared or went.
  std::set<std::string> namesIn(const std::string& rel) const { return test::namesIn(at(rel)); }

  test::LogCapture log_;  // first, so that it outlives every thread that logs
  test::TempDir dir_;
  std::unique_ptr<SshServer> server_;
  // Members are destroyed in reverse order, so the manager lets go of its connections while
  // server_ still exists.
  std::shared_ptr<SSHManager> manager_;
  std::string id_;
};

TEST_F(FileOpsTest, AwkwardNamesReachTheCommandsAsOneLiteralArgument) {
  // Names that a shell would expand, split or run, and names that a tool would take for options.
  // Each goes through create, copy, rename, mkdir, chmod, search and remove, so one operation that
  // forgets to quote is enough to fail.
  const char* names[] = {"it's", "$HOME", "`touch pwned1`", "$(touch pwned2)", "two  blanks", "-rf", "-n x", "semi;colon", "*"};
  // In the login directory itself, so that a leading "-" is the first character the command sees.
  const auto before = namesIn(".");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string base = name;
    ASSERT_TRUE(CreateFile(*manager_, id_, base)) << name;
    EXPECT_TRUE(fs::is_regular_file(at(base)));
    plant(base, "body");
    ASSERT_TRUE(Copy(*manager_, id_, base, base + ".copy"));
    EXPECT_EQ(test::readFile(at(base + ".copy")), "body");
    ASSERT_TRUE(Rename(*manager_, id_, base + ".copy", base + ".moved"));
    EXPECT_FALSE(present(base + ".copy"));
    EXPECT_EQ(test::readFile(at(base + ".moved")), "body");
    ASSERT_TRUE(CreateDir(*manager_, id_, base + ".d"));
    ASSERT_TRUE(CreateDir(*manager_, id_, base + ".d/sub"));
    EXPECT_TRUE(fs::is_directory(at(base + ".d/sub")));
    // The mode is checked on the subfolder, which only the recursive form reaches.
    ASSERT_TRUE(Chmod(*manager_, id_, base + ".d", 0700, true));
    EXPECT_EQ(test::fileMode(at(base + ".d/sub")), 0700u);

    // The name serves as a glob here, and "*" matches everything in the home, so the test looks
    // for the file among the hits instead of expecting just one.
    auto hits = SearchFiles(*manager_, id_, home().string(), name, false);
    ASSERT_TRUE(hits) << hits.error().message();
    bool found = false;
    for (const auto& h : *hits) found = found || h.Path == at(base).string();
    EXPECT_TRUE(found);

    for (const char* suffix : {"", ".moved", ".d"}) ASSERT_TRUE(Remove(*manager_, id_, base + suffix));
    EXPECT_FALSE(present(base));
    EXPECT_FALSE(present(base + ".moved"));
    EXPECT_FALSE(present(base + ".d"));
    // Compared after each name, so a stray file or a "*" that removed too much is caught in the
    // round that caused it.
    EXPECT_EQ(namesIn("."), before) << "something else was made or left";
  }
  // Nothing ran as a command and no option was taken from a name.
  EXPECT_FALSE(present("pwned1"));
  EXPECT_FALSE(present("pwned2"));
}

TEST_F(FileOpsTest, ListingShowsLinksWithTheirTargets) {
  makeDir("box/target");
  plant("box/target/inner", "12345");
  plant("box/plain.txt", "abc");
  link("target", "box/to-dir");
  link("missing-dir/file", "box/dangling");  // unresolvable: the server cannot canonicalise it
  link("plain.txt", "box/to-file");

  auto listed = ListFiles(*manager_, id_, "box");
  ASSERT_TRUE(listed) << listed.error().message();
  // Collected by name because the order of a listing is not part of what is tested.
  std::map<std::string, FileInfo> byName;
  for (const auto& f : *listed) byName[f.Name] = f;
  ASSERT_EQ(byName.size(), 5u);

  const auto& toDir = byName["to-dir"];
  EXPECT_TRUE(toDir.IsSymlink);
  // Two sources meet in one entry: the folder flag comes from the target, while the mode is that
  // of the link, shown by its leading L. The target is the resolved absolute path, not the text
  // "target" stored in the link.
  EXPECT_TRUE(toDir.IsDir);
  EXPECT_EQ(toDir.Mode, "Lrwxrwxrwx");
  EXPECT_EQ(toDir.LinkTarget, fs::canonical(at("box/target")).string());

  const auto& dangling = byName["dangling"];
  EXPECT_TRUE(dangling.IsSymlink);
  EXPECT_FALSE(dangling.IsDir);
  // With nothing to follow, the entry falls back to the link itself: 16 bytes, the length of
  // "missing-dir/file". LinkTarget is then the stored text as it is.
  EXPECT_EQ(dangling.Size, static_cast<int64_t>(std::string("missing-dir/file").size()));  // the link's own size
  EXPECT_EQ(dangling.LinkTarget, "missing-dir/file");

  const auto& toFile = byName["to-file"];
  // The size is that of the target, the 3 bytes of "abc"; the link's own size would be 9, the
  // length of "plain.txt".
  EXPECT_EQ(toFile.Size, 3);
  EXPECT_FALSE(toFile.IsDir);

  const auto& plain = byName["plain.txt"];
  EXPECT_FALSE(plain.IsSymlink);
  EXPECT_EQ(plain.Mode, "-rw-r--r--");
  EXPECT_EQ(plain.Size, 3);
  EXPECT_FALSE(toJson(plain).contains("linkTarget"));
  struct stat st {};
  ASSERT_EQ(::stat(at("box/plain.txt").c_str(), &st), 0);
  // Whole seconds only: the listing carries no fraction, so the one the file system keeps is left
  // out of the comparison.
  EXPECT_EQ(plain.ModTime, std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime)));

  const auto& dir = byName["target"];
  EXPECT_TRUE(dir.IsDir);
  EXPECT_EQ(dir.Mode, "drwxr-xr-x");

  // Stat follows the link to the directory.
  auto stat = Stat(*manager_, id_, "box/to-dir");
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(stat->Name, "to-dir");
  EXPECT_TRUE(stat->IsDir);
  // Unlike the listing, Stat describes only what the link leads to, so neither the link flag nor a
  // target is set.
  EXPECT_FALSE(stat->IsSymlink);
  EXPECT_EQ(stat->Mode, "drwxr-xr-x");
  EXPECT_TRUE(stat->LinkTarget.empty());
  auto statFile = Stat(*manager_, id_, "box/to-file");
  ASSERT_TRUE(statFile);
  EXPECT_EQ(statFile->Size, 3);
  EXPECT_EQ(statFile->Mode, "-rw-r--r--");
}

TEST_F(FileOpsTest, ListingOfTheLoginDirectoryAndHomeForms) {
  plant("top.txt", "x");
  plant("logs/app.log", "x");
  plant("~root/only-literal", "x");  // a folder literally named "~root" in the login directory
  makeDir("empty");
  // A failed listing is recorded and returned as an empty set, so the comparisons below still run.
  auto names = [&](const std::string& path) {
    std::set<std::string> out;
    auto listed = ListFiles(*manager_, id_, path);
    EXPECT_TRUE(listed) << path << ": " << listed.error().message();
    if (listed) {
      for (const auto& f : *listed) out.insert(f.Name);
    }
    return out;
  };
  auto login = names("");
  EXPECT_TRUE(login.count("top.txt"));
  EXPECT_FALSE(login.count(".") || login.count(".."));
  // The empty path, "~" and the absolute home must all name the login directory.
  EXPECT_EQ(names("~"), login);
  EXPECT_EQ(names(home().string()), login);
  EXPECT_EQ(names("~/logs"), std::set<std::string>{"app.log"});
  EXPECT_EQ(names("~root"), std::set<std::string>{"only-literal"});
  // Called directly, since the helper above returns an empty set for a failure too.
  auto empty = ListFiles(*manager_, id_, "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileOpsTest, ReadFileTakesTenMebibytesAndNotOneByteMore) {
  // The limit is 10 * 1024 * 1024 = 10485760 bytes, and a file of exactly that size is still
  // accepted.
  std::string exact(kMaxEditableFileSize, 'a');
  // 0xff cannot occur in UTF-8, so any conversion of the text on the way would change it. The
  // different last byte shows that the end arrived as well.
  exact[0] = '\xff';  // bytes come back as they are
  exact.back() = 'z';
  plant("exact.bin", exact);
  plant("over.bin", exact + "!");
  auto read = ReadFile(*manager_, id_, "exact.bin");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 10485760u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print ten mebibytes.
  EXPECT_TRUE(*read == exact);
  auto over = ReadFile(*manager_, id_, "over.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "文件过大，无法在线编辑");
  plant("empty.txt", "");
  auto empty = ReadFile(*manager_, id_, "~/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Each operation on "~/x": expanded to the home directory, or (Remove, Copy, SearchFiles) left to
// mean the entry x of a folder literally named "~".
TEST_F(FileOpsTest, HomeRulePerOperation) {
  // Every case starts from the same two trees, because several of them change or remove files. The
  // content tells the trees apart: "home" for the login directory, "tilde" for the folder named
  // "~".
  auto reset = [&] {
    fs::remove_all(at("~"));
    for (const char* n : {"x", "y", "d", "hit-me"}) fs::remove_all(at(n));
    plant("x", "home");
    plant("~/x", "tilde");
    plant("hit-me", "home");
    plant("~/hit-me", "tilde");
  };
  struct Case {
    const char* name;
    std::function<bool()> op;
    std::function<void()> check;
  };
  // op reports whether the call succeeded, and check then looks at the disk. Cases whose result
  // already shows which file was used have an empty check.
  const Case cases[] = {
      {"ReadFile expands",
       [&] {
         auto r = ReadFile(*manager_, id_, "~/x");
         return r && *r == "home";
       },
       [] {}},
      {"SaveFile expands", [&] { return bool(SaveFile(*manager_, id_, "~/x", "saved")); },
       [&] {
         EXPECT_EQ(test::readFile(at("x")), "saved");
         EXPECT_EQ(test::readFile(at("~/x")), "tilde");
       }},
      {"CreateFile expands", [&] { return bool(CreateFile(*manager_, id_, "~/y")); },
       [&] {
         EXPECT_TRUE(present("y"));
         EXPECT_FALSE(present("~/y"));
       }},
      {"CreateDir expands", [&] { return bool(CreateDir(*manager_, id_, "~/d")); },
       [&] {
         EXPECT_TRUE(fs::is_directory(at("d")));
         EXPECT_FALSE(present("~/d"));
       }},
      {"Rename expands both", [&] { return bool(Rename(*manager_, id_, "~/x", "~/y")); },
       [&] {
         EXPECT_EQ(test::readFile(at("y")), "home");
         EXPECT_FALSE(present("x"));
         EXPECT_TRUE(present("~/x"));
       }},
      {"Stat expands",
       [&] {
         auto r = Stat(*manager_, id_, "~/x");
         // Size 4 is the length of "home"; the file under the literal "~" holds "tilde" and would
         // give 5.
         return r && r->Size == 4 && r->Name == "x";
       },
       [] {}},
      {"Chmod expands", [&] { return bool(Chmod(*manager_, id_, "~/x", 0600, false)); },
       [&] {
         EXPECT_EQ(test::fileMode(at("x")), 0600u);
         // The other tree's file still has the mode it was planted with.
         EXPECT_EQ(test::fileMode(at("~/x")), 0644u);
       }},
      {"Chmod -R expands", [&] { return bool(Chmod(*manager_, id_, "~/x", 0640, true)); },
       [&] {
         EXPECT_EQ(test::fileMode(at("x")), 0640u);
         EXPECT_EQ(test::fileMode(at("~/x")), 0644u);
       }},
      {"OpenFile expands",
       [&] {
         auto f = OpenFile(*manager_, id_, "~/x");
         if (!f) return false;
         char buf[16];
         // One read is enough for a file of four bytes, and the content tells which of the two was
         // opened.
         auto n = (*f)->read(buf);
         return n && std::string(buf, *n) == "home";
       },
       [] {}},
      {"Remove does not expand", [&] { return bool(Remove(*manager_, id_, "~/x")); },
       [&] {
         EXPECT_TRUE(present("x"));
         EXPECT_FALSE(present("~/x"));
         // Only the entry goes; the folder that held it must remain.
         EXPECT_TRUE(fs::is_directory(at("~")));
       }},
      {"Copy does not expand", [&] { return bool(Copy(*manager_, id_, "~/x", "~/y")); },
       [&] {
         EXPECT_EQ(test::readFile(at("~/y")), "tilde");
         EXPECT_FALSE(present("y"));
       }},
      {"SearchFiles does not expand",
       [&] {
         auto r = SearchFiles(*manager_, id_, "~", "hit-me", false);
         // find prints paths beginning with the root it was given, so the hit is relative to the
         // login directory and starts with the literal "~".
         return r && r->size() == 1 && (*r)[0].Path == "~/hit-me";
       },
       [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    EXPECT_TRUE(c.op());
    c.check();
  }
}

TEST_F(FileOpsTest, SearchFindsByNameOrRegexAndTrimsTheLines) {
  plant("tree/a.TXT", "");
  plant("tree/sub/b.txt", "");
  plant("tree/sub/c.log", "");
  plant("tree/trailing.txt  ", "");  // trailing blanks are trimmed from find's lines
  makeDir("tree/dir.txt");
  link("sub", "tree/link.txt");
  const std::string root = at("tree").string();

  // The pattern ends in "*" so that it also matches the name with trailing blanks. The slashes
  // after the root must not show up in the paths that come back.
  auto byName = SearchFiles(*manager_, id_, root + "///", "*.txt*", false);
  ASSERT_TRUE(byName) << byName.error().message();
  std::map<std::string, bool> hits;
  for (const auto& h : *byName) hits[h.Path] = h.IsDir;
  // a.TXT is found because the name match ignores case. The link to a folder is not reported as a
  // folder, since its type is that of the link. The file with trailing blanks appears under a
  // shortened path, which is not its real name.
  std::map<std::string, bool> want{{root + "/a.TXT", false},       {root + "/sub/b.txt", false},
                                   {root + "/trailing.txt", false}, {root + "/dir.txt", true},
                                   {root + "/link.txt", false}};
  EXPECT_EQ(hits, want);

  auto byRegex = SearchFiles(*manager_, id_, root, ".*/sub/[a-z]\\.log", true);
  ASSERT_TRUE(byRegex);
  ASSERT_EQ(byRegex->size(), 1u);
  EXPECT_EQ((*byRegex)[0].Path, root + "/sub/c.log");

  // Finding nothing is a success with an empty list, not an error.
  auto none = SearchFiles(*manager_, id_, root, "nothing-matches", false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FileOpsTest, SearchRootedAtADashNameDeletesNothing) {
  plant("-delete/hit", "");
  plant("keep/me", "");
  auto before = namesIn(".");
  auto hits = SearchFiles(*manager_, id_, "-delete", "hit", false);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  // The "./" put in front of the root is part of the path find prints, so it appears in the hit.
  EXPECT_EQ((*hits)[0].Path, "./-delete/hit");
  EXPECT_EQ(namesIn("."), before);
  EXPECT_TRUE(present("-delete/hit"));
  EXPECT_TRUE(present("keep/me"));
  // A dash root that does not exist fails; it never becomes an action on the login tree.
  EXPECT_FALSE(SearchFiles(*manager_, id_, "-print", "*", false));
  EXPECT_EQ(namesIn("."), before);
}

TEST_F(FileOpsTest, SearchFailsOnAnUnreadableSubdirectory) {
  plant("tree/ok.txt", "");
  fs::path locked = makeDir("tree/locked");
  plant("tree/locked/hidden.txt", "");
  // With no permissions on the folder, find cannot look inside and exits with an error after going
  // through the rest. That status fails the whole search, so the match on ok.txt is not returned.
  fs::permissions(locked, fs::perms::none);
  auto r = SearchFiles(*manager_, id_, at("tree").string(), "*.txt", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("命令执行失败: ")) << r.error().message();
  // Opened again so that the folder can be emptied when the test's files are removed.
  fs::permissions(locked, fs::perms(0755));
}

TEST_F(FileOpsTest, SaveKeepsTheInodeWithItsAclAttributesAndOpenReaders) {
  fs::path p = plant("docs/plain.txt", "old content", fs::perms(0640));
  // An entry for a second user cannot be expressed in the mode bits, so it would be lost if the
  // save made a new file and copied only the mode.
  ASSERT_EQ(test::runCommand({"setfacl", "-m", "u:nobody:r", p.string()}), 0) << "setfacl (package acl) on " << p;
  const std::string acl = aclText(p);
  // Makes sure that the entry is there and that aclText returned an ACL: two equal failure texts
  // would otherwise pass the comparison after the save.
  ASSERT_NE(acl.find("user:nobody:r--"), std::string::npos) << acl;
  ASSERT_EQ(::setxattr(p.c_str(), "user.keldaro.note", "kept", 4, 0), 0)
      << "user xattrs on the test home's file system: " << std::strerror(errno);
  ScopedFd reader(::open(p.c_str(), O_RDONLY));  // a process that keeps the file open across the save
  ASSERT_GE(reader.fd, 0);
  // Replacing the file by a rename would give a new inode, and with it go the ACL, the attribute
  // and the view of open readers. The checks below cover each of these on its own.
  const ino_t inode = inodeOf(p);

  ASSERT_TRUE(SaveFile(*manager_, id_, "docs/plain.txt", "new"));
  EXPECT_EQ(test::readFile(p), "new");
  EXPECT_EQ(inodeOf(p), inode) << "the file was replaced";
  EXPECT_EQ(readAll(reader.fd), "new") << "an open descriptor still sees the old file";
  EXPECT_EQ(aclText(p), acl);
  EXPECT_EQ(xattrOf(p, "user.keldaro.note"), "kept");
  // With an ACL present, the group bits of the mode show the mask. Here that is r--, as both the
  // group and nobody may only read, so the mode still reads 0640.
  EXPECT_EQ(test::fileMode(p), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid());
  EXPECT_EQ(namesIn("docs"), std::set<std::string>{"plain.txt"}) << "something was left beside the file";

  // The write clears set-ID bits; they come back. "~/" works like everywhere else.
  fs::path tool = plant("docs/tool", "#!/bin/sh\n", fs::perms(02755));
  ASSERT_TRUE(SaveFile(*manager_, id_, "~/docs/tool", "#!/bin/sh\nexit 0\n"));
  // Linux drops the set-group-ID bit when an unprivileged process writes to an executable file, so
  // finding it here means that the save put it back.
  EXPECT_EQ(test::fileMode(tool), 02755u);
  EXPECT_EQ(test::readFile(tool), "#!/bin/sh\nexit 0\n");
}

// Whether a save copies the old content aside first, seen as a name that appears in the folder.
TEST_F(FileOpsTest, SaveCopiesTheOldContentAsideOnlyWhereItCan) {
  // 64 << 20 is 67108864 bytes, and the limit is inclusive: a file of that size is still copied,
  // one byte more is not.
  constexpr uint64_t kLargestCopied = 64 << 20;
  struct Case {
    const char* name;
    std::function<void(const std::string& rel)> make;  // what the save finds at `rel`
    bool copied;
  };
  auto sized = [this](uint64_t size) {
    // resize_file extends the empty file without writing data, so the large cases take next to no
    // disk space.
    return [this, size](const std::string& rel) { fs::resize_file(plant(rel, ""), size); };  // sparse
  };
  const Case cases[] = {
      {"small file", [&](const std::string& rel) { plant(rel, "old"); }, true},
      {"the largest copied", sized(kLargestCopied), true},
      {"one byte more", sized(kLargestCopied + 1), false},
      {"folder not writable", [&](const std::string& rel) {
         plant(rel, "old");
         // Write permission on a folder governs adding names, not writing to a file already in it.
         // No copy can be made here, yet the save itself must go through.
         fs::permissions(at(rel).parent_path(), fs::perms(0555));
       }, false},
      {"new file", [](const std::string&) {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "aside-" + std::to_string(n++);
    const std::string rel = dir + "/f.txt";
    makeDir(dir);
    c.make(rel);
    // The watch starts once the old file is in place, so planting it is not counted.
    CreatedNames created(at(dir));
    ASSERT_TRUE(created.ok());
    auto r = SaveFile(*manager_, id_, rel, "new");
    // The folder is opened again before the assertion, so a failed save does not leave it sealed.
    fs::permissions(at(dir), fs::perms(0755));
    ASSERT_TRUE(r) << r.error().message();
    auto names = created.take();
    // In the case without an old file the target itself is created and noted; the other cases have
    // nothing to erase.
    std::erase(names, "f.txt");  // the new file itself
    if (c.copied) {
      ASSERT_EQ(names.size(), 1u);
      // The copy is hidden, sits in the same folder and carries the file's own name, so it can be
      // recognised if it is ever left behind.
      EXPECT_TRUE(names[0].starts_with(".f.txt.kd-") && names[0].ends_with(".bak")) << names[0];
    } else {
      EXPECT_TRUE(names.empty()) << names.front();
    }
    EXPECT_EQ(test::readFile(at(rel)), "new");
    // The copy was seen while the save ran and must be gone by the time it returns.
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"f.txt"});
  }
}

TEST_F(FileOpsTest, SaveWritesLinksAndNewFilesInPlace) {
  // Two names for one file: both see the new content, the inode stays.
  fs::path a = plant("links/a.txt", "old");
  fs::path b = at("links/b.txt");
  fs::create_hard_link(a, b);
  ino_t inode = inodeOf(a);
  // Writing through one name changes the file that both names share; a replacement would have
  // split them and left b.txt with the old content.
  ASSERT_TRUE(SaveFile(*manager_, id_, "links/a.txt", "shared"));
  EXPECT_EQ(inodeOf(a), inode);
  EXPECT_EQ(test::readFile(b), "shared");

  // A symbolic link stays a link to the same file.
  fs::path real = plant("links/real.txt", "old");
  ino_t realInode = inodeOf(real);
  link("real.txt", "links/sym.txt");
  ASSERT_TRUE(SaveFile(*manager_, id_, "links/sym.txt", "through the link"));
  // The save must write to the target and not put a regular file in place of the link.
  EXPECT_TRUE(fs::is_symlink(at("links/sym.txt")));
  EXPECT_EQ(fs::read_symlink(at("links/sym.txt")), "real.txt");
  EXPECT_EQ(test::readFile(real), "through the link");
  EXPECT_EQ(inodeOf(real), realInode);

  // A new file gets the server's default mode.
  auto umask = manager_->ExecuteCommand(id_, "umask");
  ASSERT_TRUE(umask);
  unsigned mask = std::stoul(*umask, nullptr, 8);
  ASSERT_TRUE(SaveFile(*manager_, id_, "links/fresh.txt", "fresh"));
  EXPECT_EQ(test::readFile(at("links/fresh.txt")), "fresh");
  // A new file asks for 0666 and the mask takes bits away: with a umask of 022 that leaves 0644.
  EXPECT_EQ(test::fileMode(at("links/fresh.txt")), 0666u & ~mask);

  EXPECT_EQ(namesIn("links"), (std::set<std::string>{"a.txt", "b.txt", "real.txt", "sym.txt", "fresh.txt"}));
}

TEST_F(FileOpsTest, SaveKeepsTheOldContentWhenTheWriteFails) {
  // A file system too small for the new content.
  fs::path small = makeDir("small");
  // 256 KiB holds the 16 KiB document and a copy of it, but not the 1 MiB of new content. The
  // write thus fails after the copy was made, with the document already partly overwritten.
  test::ScopedMount mount("tmpfs", small, "tmpfs", 0,
                    "size=256k,mode=0755,uid=" + std::to_string(uid()) + ",gid=" + std::to_string(gid()));
  ASSERT_TRUE(mount.ok()) << "mount tmpfs: " << mount.error();
  std::string old(16 * 1024, 'o');
  fs::path doc = plant("small/doc.txt", old);
  const ino_t inode = inodeOf(doc);
  auto r = SaveFile(*manager_, id_, "small/doc.txt", std::string(1 << 20, 'n'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("写入文件失败: ")) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  // The old content is back in the same inode, and the backup is removed because it is no longer
  // needed.
  EXPECT_TRUE(test::readFile(doc) == old);
  EXPECT_EQ(inodeOf(doc), inode);
  EXPECT_EQ(namesIn("small"), std::set<std::string>{"doc.txt"});
}

TEST_F(FileOpsTest, SaveWritesThroughABindMountedFile) {
  fs::path source = plant("outside.txt", "old");
  fs::path bound = plant("conf/bound.txt", "");
  // A file that is a mount point cannot be replaced by a rename. The new content can only arrive
  // by writing into it, and it then shows up under the source's name as well.
  test::ScopedMount mount(source, bound, nullptr, MS_BIND, "");
  ASSERT_TRUE(mount.ok()) << "bind mount: " << mount.error();
  ASSERT_TRUE(SaveFile(*manager_, id_, "conf/bound.txt", "new"));
  EXPECT_EQ(test::readFile(source), "new");
  EXPECT_EQ(namesIn("conf"), std::set<std::string>{"bound.txt"});
}

TEST_F(FileOpsTest, SaveKeepsAnOwnerTheAccountCannotGiveAFileTo) {
  // Root's file, writable by the account's group, in the account's folder: a new file would be
  // the account's own, so the file is written where it is and stays root's.
  fs::path p = plant("shared/root-owned.txt", "old", fs::perms(0664));
  // Giving a file to root takes a privileged test process. The account can write it only through
  // its group, which the mode 0664 allows.
  ASSERT_EQ(::chown(p.c_str(), 0, gid()), 0);
  ino_t inode = inodeOf(p);
  ASSERT_TRUE(SaveFile(*manager_, id_, "shared/root-owned.txt", "new"));
  EXPECT_EQ(test::readFile(p), "new");
  EXPECT_EQ(inodeOf(p), inode);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The owner is unchanged, so the file was neither recreated nor handed over to the account.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(namesIn("shared"), std::set<std::string>{"root-owned.txt"});
}

TEST_F(FileOpsTest, SaveRefusesAFileTheAccountMayNotWrite) {
  // The folder is writable, the file is not: no replacing it behind its mode's back.
  fs::path p = plant("ro/locked.txt", "keep", fs::perms(0444));
  auto r = SaveFile(*manager_, id_, "ro/locked.txt", "overwritten");
  ASSERT_FALSE(r);
  // The prefix shows that the save stopped at opening the file, before any content was sent.
  EXPECT_TRUE(r.error().message().starts_with("创建文件失败: ")) << r.error().message();
  EXPECT_EQ(test::readFile(p), "keep");
  EXPECT_EQ(namesIn("ro"), std::set<std::string>{"locked.txt"});
}

TEST_F(FileOpsTest, ChmodOverSftpAndRecursively) {
  // The leading dash lets the folder's name pass for an option of chmod if it were handed over
  // bare.
  plant("-perm/a/file", "");
  ASSERT_TRUE(Chmod(*manager_, id_, "-perm/a/file", 0604, false));
  EXPECT_EQ(test::fileMode(at("-perm/a/file")), 0604u);
  // The recursive form sets one mode on files and folders alike, so the plain file ends up with
  // execute bits too.
  ASSERT_TRUE(Chmod(*manager_, id_, "-perm", 0750, true));
  for (const char* p : {"-perm", "-perm/a", "-perm/a/file"}) EXPECT_EQ(test::fileMode(at(p)), 0750u) << p;
  // A single file is accepted by the recursive form as well.
  ASSERT_TRUE(Chmod(*manager_, id_, "-perm/a/file", 0644, true));
  EXPECT_EQ(test::fileMode(at("-perm/a/file")), 0644u);
}

TEST_F(FileOpsTest, OpenFileReadsAndStats) {
  plant("data.bin", std::string(100000, 'd'));
  auto f = OpenFile(*manager_, id_, "data.bin");
  ASSERT_TRUE(f) << f.error().message();
  auto attrs = (*f)->fstat();
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 100000u);
  std::string got;
  char buf[8192];
  // A read may return less than the buffer holds, and zero bytes mark the end. With 8192 bytes at
  // a time, 100000 bytes take at least 13 reads.
  for (;;) {
    auto n = (*f)->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string(100000, 'd'));
  EXPECT_TRUE((*f)->close());
  auto missing = OpenFile(*manager_, id_, "nope.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("sftp: ")) << "the SFTP error, unwrapped: " << missing.error().message();
  // The kind has to survive along with the text, so that a caller can tell a missing file without
  // looking at the message.
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST_F(FileOpsTest, FailuresCarryTheirPrefixAndCause) {
  plant("file.txt", "x");
  makeDir("folder");
  plant("sealed/inside", "x");
  // Removing an entry needs write permission on the folder that holds it; the mode of the file
  // inside does not matter.
  fs::permissions(at("sealed"), fs::perms(0555));
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
    const char* prefix;
    bool wrapped;  // a prefix of our own in front of a cause
  };
  // Reduces results of different types to success or error, so that one table can hold every
  // operation.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  // The second part of a prefix shows the route an operation takes: "sftp:" for a request on the
  // SFTP session, the command failure text for a shell command. A folder can be opened but not
  // read, so that case fails one step later than a missing file and has another prefix. Copy,
  // Remove and SearchFiles pass the command's error on without a prefix of their own.
  const Case cases[] = {
      {"list missing", [&] { return drop(ListFiles(*manager_, id_, "missing")); }, "读取目录失败: sftp: ", true},
      {"read missing", [&] { return drop(ReadFile(*manager_, id_, "missing")); }, "打开文件失败: sftp: ", true},
      {"read a folder", [&] { return drop(ReadFile(*manager_, id_, "folder")); }, "读取文件内容失败: sftp: ", true},
      {"save into missing folder", [&] { return SaveFile(*manager_, id_, "missing/x", "y"); }, "创建文件失败: sftp: ", true},
      {"create in missing folder", [&] { return CreateFile(*manager_, id_, "missing/x"); }, "创建文件失败: 命令执行失败: ", true},
      {"mkdir under a file", [&] { return CreateDir(*manager_, id_, "file.txt/sub"); }, "创建目录失败: 命令执行失败: ", true},
      {"rename missing", [&] { return Rename(*manager_, id_, "missing", "other"); }, "重命名失败: 命令执行失败: ", true},
      {"copy missing", [&] { return Copy(*manager_, id_, "missing", "other"); }, "命令执行失败: ", false},
      {"remove from a sealed folder", [&] { return Remove(*manager_, id_, "sealed/inside"); }, "命令执行失败: ", false},
      {"stat missing", [&] { return drop(Stat(*manager_, id_, "missing")); }, "获取信息失败: sftp: ", true},
      {"chmod missing", [&] { return Chmod(*manager_, id_, "missing", 0644, false); }, "修改权限失败: sftp: ", true},
      {"chmod -R missing", [&] { return Chmod(*manager_, id_, "missing", 0644, true); }, "chmod -R 失败: 命令执行失败: ", true},
      {"search missing root", [&] { return drop(SearchFiles(*manager_, id_, "missing", "*", false)); }, "命令执行失败: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r);
    const Error& e = r.error();
    EXPECT_TRUE(e.message().starts_with(c.prefix)) << e.message();
    if (c.wrapped) {
      ASSERT_NE(e.cause(), nullptr);
      // Wrapping may only add text in front: the message of the cause stays whole at the end.
      EXPECT_TRUE(e.message().ends_with(e.cause()->message()));
    }
  }
  auto stat = Stat(*manager_, id_, "missing");
  // The kind is still found through the wrapping, although the message now starts with the prefix
  // of Stat.
  EXPECT_TRUE(stat.error().is(ErrorKind::NotFound));
}

TEST_F(FileOpsTest, UnknownSessionIsReportedByEveryOperation) {
  // An id that the fixture, with its single connection, does not hand out.
  const std::string nobody = "ssh_99";
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  const std::pair<const char*, std::function<Result<void>()>> cases[] = {
      {"ListFiles", [&] { return drop(ListFiles(*manager_, nobody, "")); }},
      {"ReadFile", [&] { return drop(ReadFile(*manager_, nobody, "x")); }},
      {"SaveFile", [&] { return SaveFile(*manager_, nobody, "x", ""); }},
      {"CreateFile", [&] { return CreateFile(*manager_, nobody, "x"); }},
      {"CreateDir", [&] { return CreateDir(*manager_, nobody, "x"); }},
      {"Remove", [&] { return Remove(*manager_, nobody, "x"); }},
      {"Rename", [&] { return Rename(*manager_, nobody, "x", "y"); }},
      {"Copy", [&] { return Copy(*manager_, nobody, "x", "y"); }},
      {"Stat", [&] { return drop(Stat(*manager_, nobody, "x")); }},
      {"Chmod", [&] { return Chmod(*manager_, nobody, "x", 0644, false); }},
      {"Chmod -R", [&] { return Chmod(*manager_, nobody, "x", 0644, true); }},
      {"OpenFile", [&] { return drop(OpenFile(*manager_, nobody, "x")); }},
      {"SearchFiles", [&] { return drop(SearchFiles(*manager_, nobody, "/", "x", false)); }},
  };
  for (const auto& [name, op] : cases) {
    auto r = op();
    ASSERT_FALSE(r) << name;
    // The message is the same for each operation and has no prefix, because the session is looked
    // up before any work begins.
    EXPECT_EQ(r.error().message(), "会话不存在") << name;
  }
}

TEST_F(FileOpsTest, PathsWithANulByteAreRefusedBeforeAnythingIsSent) {
  plant("a", "keep");
  auto client = manager_->GetClient(id_);
  // Fetched in advance so that the test can tell afterwards whether the same SFTP session is still
  // in use.
  auto sftp = client->GetSftpClient();
  ASSERT_TRUE(sftp) << sftp.error().message();
  const auto before = namesIn(".");
  // Cut at the NUL, each would name "a" (and the SFTP server ends its session on such a path).
  const std::string nul("a\0/x", 4);
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  // Operations with two path arguments appear twice, with the bad path in either place and a
  // harmless one in the other, so a check on just one argument does not pass.
  const std::pair<const char*, std::function<Result<void>()>> cases[] = {
      {"ListFiles", [&] { return drop(ListFiles(*manager_, id_, nul)); }},
      {"ReadFile", [&] { return drop(ReadFile(*manager_, id_, nul)); }},
      {"SaveFile", [&] { return SaveFile(*manager_, id_, nul, "overwritten"); }},
      {"CreateFile", [&] { return CreateFile(*manager_, id_, nul); }},
      {"CreateDir", [&] { return CreateDir(*manager_, id_, nul); }},
      {"Remove", [&] { return Remove(*manager_, id_, nul); }},
      {"Rename from", [&] { return Rename(*manager_, id_, nul, "b"); }},
      {"Rename to", [&] { return Rename(*manager_, id_, "a", nul); }},
      {"Copy from", [&] { return Copy(*manager_, id_, nul, "b"); }},
      {"Copy to", [&] { return Copy(*manager_, id_, "a", nul); }},
      {"Stat", [&] { return drop(Stat(*manager_, id_, nul)); }},
      {"Chmod", [&] { return Chmod(*manager_, id_, nul, 0600, false); }},
      {"Chmod -R", [&] { return Chmod(*manager_, id_, nul, 0600, true); }},
      {"OpenFile", [&] { return drop(OpenFile(*manager_, id_, nul)); }},
      {"SearchFiles root", [&] { return drop(SearchFiles(*manager_, id_, nul, "a", false)); }},
      {"SearchFiles pattern", [&] { return drop(SearchFiles(*manager_, id_, ".", nul, false)); }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    auto r = op();
    ASSERT_FALSE(r);
    // The exact kind and message show that the path was refused by the check itself and not by a
    // command or the server.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << r.error().message();
    EXPECT_EQ(r.error().message(), "路径不能包含 NUL 字符");
  }
  auto still = client->GetSftpClient();
  ASSERT_TRUE(still);
  // A lost session would have been replaced by a new object, so the same pointer means it
  // survived. The stat below also shows that it still answers.
  EXPECT_EQ(still->get(), sftp->get()) << "the SFTP session was lost";
  EXPECT_TRUE((*sftp)->stat("a"));
  EXPECT_EQ(namesIn("."), before);
  EXPECT_EQ(test::readFile(at("a")), "keep");
  EXPECT_EQ(test::fileMode(at("a")), 0644u);
}

TEST_F(FileOpsTest, AnSftpSessionTheHostEndsIsReplacedOnTheSameConnection) {
  plant("still.txt", "here");
  auto client = manager_->GetClient(id_);
  // Compared at the end to tell a new SFTP session on the old connection from a full reconnect.
  const uint64_t gen = client->connGen();
  // Makes sure that an SFTP session is open, so that there is a server process to end.
  ASSERT_TRUE(Stat(*manager_, id_, "still.txt"));
  auto ended = client->GetSftpClient();
  ASSERT_TRUE(ended);
  const auto servers = sftpServersOf(uid());
  ASSERT_EQ(servers.size(), 1u) << "the account's SFTP server processes";
  // The process gets no chance to close the session properly. Only the SFTP channel ends; the SSH
  // connection is served by another process.
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0) << std::strerror(errno);
  // Once the client has heard the session end, as any later request would.
  ASSERT_TRUE(test::waitUntil([&] {
    auto r = (*ended)->stat(".");
    return !r && r.error().is(ErrorKind::Closed);
  }));

  // The caller need not do anything: the operation opens a new SFTP session by itself.
  auto read = ReadFile(*manager_, id_, "still.txt");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "here");
  auto fresh = client->GetSftpClient();
  ASSERT_TRUE(fresh);
  // ended still holds the old client, so the new one cannot have been given the same address.
  EXPECT_NE(fresh->get(), ended->get());
  EXPECT_EQ(client->connGen(), gen) << "a reconnect did it";
  EXPECT_EQ(sftpServersOf(uid()).size(), 1u);
}

// A second session of the same account through a relay that can cut it mid-save.
class FileOpsCutTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check
    // server_ and manager_ could be used while null.
    if (HasFatalFailure()) return;
    relay_ = test::TcpRelay::start(server_->host(), server_->port());
    ASSERT_TRUE(relay_);
    // A second session of the same manager. id_ stays on the direct connection; only cut_ passes
    // through the relay.
    auto client = manager_->Connect(ConnectRequest{.Host = relay_->host(), .Port = relay_->port(),
                                                   .Username = server_->user(), .Password = server_->password()});
    ASSERT_TRUE(client) << client.error().message();
    cut_ = (*client)->ID;
  }

  // Saves new content over `rel` through the relay and calls `cut` once `reached` holds; the
  // content is big enough that the cut lands while it travels.
  Result<void> saveAndCut(const std::string& rel, const std::function<bool()>& reached, const std::function<void()>& cut) {
    const std::string content(64 << 20, 'n');
    // The save runs on its own thread so that this one can watch the disk. The lambda borrows
    // content and rel, which is fine because get() below waits for the thread before they go.
    auto saving = std::async(std::launch::async, [&] { return SaveFile(*manager_, cut_, rel, content); });
    bool seen = test::waitUntil(reached, std::chrono::seconds(20));
    // If the moment does not come within the time limit, nothing is cut and the save runs to its
    // end; the failure is recorded once the result is in.
    if (seen) cut();
    auto r = saving.get();
    EXPECT_TRUE(seen) << "the moment to cut never came";
    return r;
  }
  // The host has truncated `rel`, which held `oldSize` bytes, and begun writing: the rest of the
  // new content is on its way.
  std::function<bool()> writing(const std::string& rel, uint64_t oldSize) const {
    // rel is copied because the returned function outlives the call, while the fixture lives
    // longer than both.
    return [this, rel, oldSize] {
      std::error_code ec;
      auto size = fs::file_size(at(rel), ec);
      // Size 0 is the moment after truncation, and the old size means the file is still untouched
      // or has just grown to that size; the next poll settles the latter. The error code keeps a
      // missing file from throwing inside the wait.
      return !ec && size > 0 && size != oldSize;
    };
  }

  std::unique_ptr<test::TcpRelay> relay_;
  std::string cut_;
};

TEST_F(FileOpsCutTest, ACutSaveWritesTheOldContentBackAndLeavesNothing) {
  const std::string old(256 * 1024, 'o');
  struct Moment {
    const char* name;
    std::function<bool(const std::string& dir)> reached;
  };
  // A second name in the folder is the backup, so the first cut falls around the opening of the
  // document and the second into the transfer of the content.
  const Moment moments[] = {
      // Before or while the file is opened: the open's answer may be lost after it truncated.
      {"once the copy is there", [&](const std::string& dir) { return namesIn(dir).size() > 1; }},
      {"while writing", [&](const std::string& dir) { return writing(dir + "/doc.txt", old.size())(); }},
  };
  int n = 0;
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    const std::string dir = "cut-" + std::to_string(n++);
    fs::path doc = plant(dir + "/doc.txt", old);
    const ino_t inode = inodeOf(doc);
    // The session reconnects through the relay, which still listens.
    auto r = saveAndCut(dir + "/doc.txt", [&] { return m.reached(dir); }, [&] { relay_->severAll(); });
    ASSERT_FALSE(r) << "the save ended before the cut";
    // The message names a backup only when one is left behind, so it must not do so after the old
    // content was written back.
    EXPECT_EQ(r.error().message().find("原内容保存在"), std::string::npos) << r.error().message();
    EXPECT_TRUE(test::readFile(doc) == old) << "the old content is not back";
    EXPECT_EQ(inodeOf(doc), inode);
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"doc.txt"});

    // The same session id keeps working after the cut, and a further save is not hindered by
    // traces of the failed one.
    ASSERT_TRUE(SaveFile(*manager_, cut_, dir + "/doc.txt", "after the cut"));
    EXPECT_EQ(test::readFile(doc), "after the cut");
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"doc.txt"});
  }
}

TEST_F(FileOpsCutTest, ACutSaveWithNoWayBackNamesTheBackupThatHoldsTheOldContent) {
  const std::string old(256 * 1024, 'o');
  plant("cut/doc.txt", old);
  auto r = saveAndCut("cut/doc.txt", writing("cut/doc.txt", old.size()), [&] {
    // The relay stops listening before the connection is dropped. In the other order a quick
    // reconnect could slip in and write the old content back.
    relay_->stopListening();  // no reconnect either
    relay_->severAll();
  });
  ASSERT_FALSE(r) << "the save ended before the cut";
  // The document itself is left half written here, so the message must tell the user where the old
  // content can be found.
  EXPECT_TRUE(r.error().message().starts_with("写入文件失败，原内容保存在 ")) << r.error().message();
  auto names = namesIn("cut");
  names.erase("doc.txt");
  // Exactly one file is left besides the document, which is also what makes the next line safe to
  // dereference.
  ASSERT_EQ(names.size(), 1u) << r.error().message();
  const fs::path backup = at("cut") / *names.begin();
  EXPECT_TRUE(backup.filename().string().starts_with(".doc.txt.kd-")) << backup;
  // The full path is required, so that the backup can be found without knowing the folder.
  EXPECT_NE(r.error().message().find(backup.string()), std::string::npos) << r.error().message();
  EXPECT_TRUE(test::readFile(backup) == old);
}

class FileOpsOneSessionTest : public FileOpsTest {
 protected:
  // MaxSessions limits the sessions open at one time on a connection, so whoever holds the single
  // one keeps the SFTP channel from opening.
  void SetUp() override { start(SshServer::Options{.extraConfig = {"MaxSessions 1"}}); }
};

TEST_F(FileOpsOneSessionTest, NoSftpChannelGivesTheInitFailure) {
  auto client = manager_->GetClient(id_);
  // The one session the server allows, once the home probe of the connect has given it back.
  Result<std::shared_ptr<Channel>> held = fail("not tried");
  // Each try replaces held, beginning with the placeholder error, until the server grants the
  // session. held must then live to the end of the test, since releasing the channel would let
  // SFTP start.
  ASSERT_TRUE(test::waitUntil([&] { return bool(held = client->Client()->openSession()); })) << held.error().message();
  auto r = ListFiles(*manager_, id_, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("SFTP初始化失败: ")) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  // Even a path that is only "~" needs the SFTP channel, and the failure is reported with the same
  // prefix as in a listing.
  auto stat = Stat(*manager_, id_, "~");
  ASSERT_FALSE(stat);
  EXPECT_TRUE(stat.error().message().starts_with("SFTP初始化失败: "));
}

}  // namespace
}  // namespace keldaro::files
