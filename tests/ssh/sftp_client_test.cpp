#include "ssh/sftp_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ssh/connection.h"
#include "ssh/sftp_wire.h"
#include "support/files.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::ssh {
namespace {

namespace fs = std::filesystem;
using test::SshServer;

constexpr size_t kChunk = 64 * 1024;  // pieces the tests hand over and ask for

// Bytes that differ at every offset, so a chunk written twice, dropped or out of order shows.
std::string patterned(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class SftpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = SshServer::start();
    ASSERT_TRUE(server_);
    DialOptions o;
    o.host = server_->host();
    o.port = server_->port();
    o.user = server_->user();
    o.password = server_->password();
    o.knownHostsFile = dir_.path() / "known_hosts";
    auto conn = Connection::dial(o);
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = *conn;
    auto client = newSftpClient(conn_);
    ASSERT_TRUE(client) << client.error().message();
    sftp_ = *client;
  }

  std::string remote(const std::string& name) const { return (server_->homeDir() / name).string(); }

  static void put(SftpClient& sftp, const std::string& path, std::string_view content) {
    auto f = sftp.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(f) << f.error().message();
    auto w = (*f)->write(content);
    ASSERT_TRUE(w) << w.error().message();
    auto c = (*f)->close();
    ASSERT_TRUE(c) << c.error().message();
  }

  // The whole file, read in pieces of a few chunks.
  static std::string get(SftpClient& sftp, const std::string& path) {
    auto f = sftp.open(path, O_RDONLY);
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return "";
    std::string out;
    std::vector<char> buf(4 * kChunk);
    while (true) {
      auto n = (*f)->read(buf);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    return out;
  }

  // Runs `command` on the connection and returns its standard output.
  std::string exec(const std::string& command) {
    auto ch = conn_->openSession();
    EXPECT_TRUE(ch) << ch.error().message();
    if (!ch) return "";
    EXPECT_TRUE((*ch)->exec(command));
    EXPECT_TRUE((*ch)->sendEof());
    std::string out;
    while (true) {
      auto chunk = (*ch)->readAny();
      EXPECT_TRUE(chunk) << chunk.error().message();
      if (!chunk || chunk->ended) break;
      if (chunk->stream == Stream::Stdout) out += chunk->data;
    }
    auto exit = (*ch)->wait();
    EXPECT_TRUE(exit && exit->status == 0) << command;
    return out;
  }

  std::unique_ptr<SshServer> server_;
  test::TempDir dir_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<SftpClient> sftp_;
};

TEST_F(SftpClientTest, LargeFileRoundTripsByteExactAndReadsOnFromASeek) {
  const std::string payload = patterned((1 << 20) + 4097, 1);  // not a whole number of chunks
  const std::string path = remote("big.bin");
  auto w = sftp_->open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->write(payload));
  auto attrs = (*w)->fstat();
  ASSERT_TRUE(attrs) << attrs.error().message();
  EXPECT_EQ(attrs->size, payload.size());
  ASSERT_TRUE((*w)->close());

  EXPECT_TRUE(test::readFile(path) == payload);
  EXPECT_EQ(test::fileMode(path), 0600u);
  EXPECT_TRUE(get(*sftp_, path) == payload);

  // A read after a seek starts there, across a chunk boundary.
  auto r = sftp_->open(path, O_RDONLY);
  ASSERT_TRUE(r) << r.error().message();
  const uint64_t at = 3 * kChunk - 10;
  ASSERT_TRUE((*r)->seek(at));
  std::string got;
  char buf[100];
  while (got.size() < sizeof buf) {
    auto n = (*r)->read(std::span(buf, sizeof buf - got.size()));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, payload.substr(at, sizeof buf));
}

TEST_F(SftpClientTest, StatFollowsSymlinksLstatAndReadlinkDoNot) {
  std::ofstream(server_->homeDir() / "target") << "12345";
  fs::create_symlink("target", server_->homeDir() / "link");

  auto followed = sftp_->stat(remote("link"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(followed->isRegular());
  EXPECT_EQ(followed->size, 5u);

  auto link = sftp_->lstat(remote("link"));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(link->isSymlink());
  EXPECT_FALSE(link->isRegular());

  auto target = sftp_->readlink(remote("link"));
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(*target, "target");

  auto home = sftp_->stat(server_->homeDir().string());
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_TRUE(home->isDir());
}

TEST_F(SftpClientTest, ReadDirListsEveryEntryWithoutDotEntries) {
  const std::string dir = remote("listing");
  ASSERT_TRUE(sftp_->mkdir(dir));
  // More entries than one reply of the server and one piece of ours hold.
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    std::string name = fmt::format("f{:03}", i);
    std::ofstream(fs::path(dir) / name) << std::string(static_cast<size_t>(i), 'x');
    expected.insert(name);
  }
  fs::create_directory(fs::path(dir) / "sub");
  fs::create_symlink("f001", fs::path(dir) / "ln");
  expected.insert("sub");
  expected.insert("ln");

  auto entries = sftp_->readDir(dir);
  ASSERT_TRUE(entries) << entries.error().message();
  std::set<std::string> names;
  for (const auto& e : *entries) {
    EXPECT_TRUE(names.insert(e.name).second) << "listed twice: " << e.name;
    if (e.name == "sub") {
      EXPECT_TRUE(e.isDir());
    }
    if (e.name == "ln") {
      EXPECT_TRUE(e.isSymlink());
    }
    if (e.name == "f123") {
      EXPECT_TRUE(e.isRegular());
      EXPECT_EQ(e.size, 123u);
    }
  }
  EXPECT_EQ(names, expected);  // "." and ".." left out

  auto empty = sftp_->readDir(fs::path(dir) / "sub");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(SftpClientTest, MkdirRmdirAndRemoveChangeTheHost) {
  const fs::path dir = server_->homeDir() / "made";
  ASSERT_TRUE(sftp_->mkdir(dir.string(), 0750));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(test::fileMode(dir), 0750u);

  // OpenSSH says only "failure"; the client looks and reports that the directory exists.
  auto again = sftp_->mkdir(dir.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::TargetExists) << again.error().message();
  EXPECT_EQ(again.error().code(), kSftpFileAlreadyExists) << again.error().message();

  put(*sftp_, (dir / "file").string(), "data");
  auto notEmpty = sftp_->rmdir(dir.string());
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().code(), kSftpFailure) << notEmpty.error().message();
  EXPECT_TRUE(fs::exists(dir / "file"));

  ASSERT_TRUE(sftp_->remove((dir / "file").string()));
  EXPECT_FALSE(fs::exists(dir / "file"));
  ASSERT_TRUE(sftp_->rmdir(dir.string()));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SftpClientTest, RenameNeverOverwritesAndPosixRenameReplaces) {
  put(*sftp_, remote("a"), "from a");
  put(*sftp_, remote("b"), "from b");

  auto refused = sftp_->rename(remote("a"), remote("b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kSftpFailure) << refused.error().message();
  EXPECT_EQ(test::readFile(remote("a")), "from a");
  EXPECT_EQ(test::readFile(remote("b")), "from b");

  ASSERT_TRUE(sftp_->rename(remote("a"), remote("c")));
  EXPECT_FALSE(fs::exists(remote("a")));
  EXPECT_EQ(test::readFile(remote("c")), "from a");

  auto replaced = sftp_->posixRename(remote("c"), remote("b"));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_FALSE(fs::exists(remote("c")));
  EXPECT_EQ(test::readFile(remote("b")), "from a");

  // The session goes on normally after the extension requests.
  auto missing = sftp_->posixRename(remote("c"), remote("b"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_EQ(get(*sftp_, remote("b")), "from a");
}

TEST_F(SftpClientTest, MissingPathsFailWithNotFoundAndCode2) {
  put(*sftp_, remote("present"), "x");
  const std::string missing = remote("missing");
  struct Case {
    const char* name;
    std::function<Result<void>(SftpClient&)> op;
  };
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"stat", [&](SftpClient& s) { return drop(s.stat(missing)); }},
      {"lstat", [&](SftpClient& s) { return drop(s.lstat(missing)); }},
      {"open", [&](SftpClient& s) { return drop(s.open(missing, O_RDONLY)); }},
      {"create in missing folder", [&](SftpClient& s) { return drop(s.open(missing + "/x", O_WRONLY | O_CREAT)); }},
      {"readDir", [&](SftpClient& s) { return drop(s.readDir(missing)); }},
      {"mkdir in missing folder", [&](SftpClient& s) { return s.mkdir(missing + "/x"); }},
      {"remove", [&](SftpClient& s) { return s.remove(missing); }},
      {"rmdir", [&](SftpClient& s) { return s.rmdir(missing); }},
      {"rename", [&](SftpClient& s) { return s.rename(missing, remote("elsewhere")); }},
      {"posixRename", [&](SftpClient& s) { return s.posixRename(missing, remote("present")); }},
      {"readlink", [&](SftpClient& s) { return drop(s.readlink(missing)); }},
      {"realpath", [&](SftpClient& s) { return drop(s.realpath(missing + "/x")); }},
      {"chmod", [&](SftpClient& s) { return s.chmod(missing, 0600); }},
      {"setstat", [&](SftpClient& s) { return s.setstat(missing, {.size = 0}); }},
      {"statvfs", [&](SftpClient& s) { return drop(s.statvfs(missing)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op(*sftp_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << r.error().message();
    EXPECT_EQ(r.error().code(), kSftpNoSuchFile) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("sftp: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("missing"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(test::readFile(remote("present")), "x");
}

TEST_F(SftpClientTest, RealpathResolvesAgainstTheHome) {
  const std::string home = fs::canonical(server_->homeDir()).string();
  auto dot = sftp_->realpath(".");
  ASSERT_TRUE(dot) << dot.error().message();
  EXPECT_EQ(*dot, home);
  ASSERT_TRUE(sftp_->mkdir("sub"));  // relative paths start in the home too
  auto sub = sftp_->realpath("sub/../sub/.");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(*sub, home + "/sub");
}

TEST_F(SftpClientTest, ChmodAndSetstatShowInStatAndOnTheHost) {
  const std::string path = remote("attrs");
  put(*sftp_, path, "abcdef");
  ASSERT_TRUE(sftp_->chmod(path, 0640));
  auto st = sftp_->stat(path);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->permissions, 0100640u);
  EXPECT_EQ(test::fileMode(path), 0640u);

  SftpSetAttributes change;
  change.permissions = 0604;
  change.owner = std::pair{st->uid, st->gid};  // an unprivileged user may "change" to itself
  change.times = std::pair<int64_t, int64_t>{1000000000, 1200000000};
  change.size = 3;
  auto set = sftp_->setstat(path, change);
  ASSERT_TRUE(set) << set.error().message();
  st = sftp_->stat(path);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->permissions & 07777, 0604u);
  EXPECT_EQ(st->size, 3u);
  EXPECT_EQ(st->atime, 1000000000);
  EXPECT_EQ(st->mtime, 1200000000);
  EXPECT_EQ(test::readFile(path), "abc");
  EXPECT_EQ(test::fileMode(path), 0604u);
  struct stat host {};
  ASSERT_EQ(::stat(path.c_str(), &host), 0);
  EXPECT_EQ(host.st_mtime, 1200000000);

  // Unset fields stay.
  ASSERT_TRUE(sftp_->setstat(path, {.permissions = 0600}));
  st = sftp_->stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->permissions & 07777, 0600u);
  EXPECT_EQ(st->size, 3u);
  EXPECT_EQ(st->mtime, 1200000000);
}

TEST_F(SftpClientTest, StatvfsMatchesTheHostAndExtensionsAreAnnounced) {
  auto v = sftp_->statvfs(server_->homeDir().string());
  ASSERT_TRUE(v) << v.error().message();
  struct statvfs host {};
  ASSERT_EQ(::statvfs(server_->homeDir().c_str(), &host), 0);
  EXPECT_GT(v->blocks, 0u);
  EXPECT_EQ(v->blocks, host.f_blocks);
  EXPECT_EQ(v->frsize, host.f_frsize);
  EXPECT_GT(v->namemax, 0u);

  EXPECT_TRUE(sftp_->hasExtension("posix-rename@openssh.com"));
  EXPECT_TRUE(sftp_->hasExtension("statvfs@openssh.com"));
  EXPECT_FALSE(sftp_->hasExtension("no-such@example.com"));
  for (const auto& [name, data] : sftp_->extensions()) {
    if (name == "posix-rename@openssh.com") {
      EXPECT_EQ(data, "1");
    }
  }
}

TEST_F(SftpClientTest, ThreadsShareTheSessionWhileCommandsRunOnTheConnection) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string path = remote(fmt::format("t{}", t));
        const std::string payload =
            patterned(300 * 1024 + static_cast<size_t>(t), static_cast<uint32_t>(t * 10 + round));
        put(*sftp_, path, payload);
        EXPECT_TRUE(get(*sftp_, path) == payload) << path << " round " << round;
        auto st = sftp_->stat(path);
        EXPECT_TRUE(st && st->size == payload.size()) << path;
        auto listed = sftp_->readDir(server_->homeDir().string());
        EXPECT_TRUE(listed) << listed.error().message();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(exec(fmt::format("echo {}-{}", t, i)), fmt::format("{}-{}\n", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kWriters; ++t) {
    EXPECT_TRUE(test::readFile(remote(fmt::format("t{}", t))) ==
                patterned(300 * 1024 + static_cast<size_t>(t), static_cast<uint32_t>(t * 10 + kRounds - 1)));
  }
}

TEST_F(SftpClientTest, CloseEndsTheSessionAndLaterCallsFailCleanly) {
  put(*sftp_, remote("kept"), "kept");
  auto file = sftp_->open(remote("kept"), O_RDWR);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(sftp_->close());

  auto st = sftp_->stat(remote("kept"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Closed) << st.error().message();
  EXPECT_EQ(st.error().code(), kSftpNoConnection);
  EXPECT_FALSE(sftp_->open(remote("kept"), O_RDONLY));
  char buf[8];
  auto r = (*file)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed) << r.error().message();
  EXPECT_FALSE((*file)->write("x"));
  EXPECT_TRUE((*file)->close());  // the session's end already closed it
  auto after = (*file)->read(buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::Closed);
  EXPECT_TRUE(sftp_->close());

  // The connection itself is untouched: commands run and a new session works.
  EXPECT_EQ(exec("echo still"), "still\n");
  auto fresh = newSftpClient(conn_);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(get(**fresh, remote("kept")), "kept");
}

TEST_F(SftpClientTest, StoppedServerFailsEveryCallWithConnectionGone) {
  put(*sftp_, remote("f"), "content");
  auto kept = sftp_->open(remote("f"), O_RDONLY);  // outlives the connection
  ASSERT_TRUE(kept) << kept.error().message();
  auto writing = sftp_->open(remote("stream"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(writing) << writing.error().message();

  // A writer is in the middle of its work when the server goes.
  std::atomic<int> written{0};
  std::optional<Error> writerError;
  std::thread writer([&] {
    const std::string chunk = patterned(kChunk, 7);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = (*writing)->write(chunk);
      if (!w) {
        writerError = w.error();
        return;
      }
      ++written;
    }
  });
  while (written.load() < 3) std::this_thread::yield();
  server_->stop();
  writer.join();
  ASSERT_TRUE(writerError) << "the writer never saw the connection end";
  EXPECT_TRUE(writerError->is(ErrorKind::ConnectionGone)) << writerError->message();
  EXPECT_FALSE(conn_->waitEnded().empty());

  struct Case {
    const char* name;
    std::function<Result<void>()> op;
  };
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  char buf[16];
  const Case cases[] = {
      {"stat", [&] { return drop(sftp_->stat(remote("f"))); }},
      {"open", [&] { return drop(sftp_->open(remote("f"), O_RDONLY)); }},
      {"readDir", [&] { return drop(sftp_->readDir(server_->homeDir().string())); }},
      {"mkdir", [&] { return sftp_->mkdir(remote("d")); }},
      {"posixRename", [&] { return sftp_->posixRename(remote("f"), remote("g")); }},
      {"realpath", [&] { return drop(sftp_->realpath(".")); }},
      {"statvfs", [&] { return drop(sftp_->statvfs(".")); }},
      {"read", [&] { return drop((*kept)->read(buf)); }},
      {"fstat", [&] { return drop((*kept)->fstat()); }},
      {"write", [&] { return (*writing)->write("x"); }},
      {"close file", [&] { return (*writing)->close(); }},
      {"new session", [&] { return drop(newSftpClient(conn_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::ConnectionGone)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("sftp: ")) << r.error().message();
  }
  EXPECT_TRUE(sftp_->close());
  // `kept` and the client are freed after the connection's end: sanitizer runs check that.
}

}  // namespace
}  // namespace keldaro::ssh
