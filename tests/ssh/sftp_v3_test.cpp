// The SFTP client (newSftpClient): its wire format, and the client against OpenSSH's servers.
#include "ssh/sftp_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ssh/connection.h"
#include "ssh/sftp_wire.h"
#include "support/dial_options.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/results.h"

namespace keldaro::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SshServer;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// --- The wire ---------------------------------------------------------------------------------

TEST(SftpWireTest, OpenFlagsMapOntoSftpFlags) {
  struct Case {
    int flags;
    uint32_t want;
  };
  const Case cases[] = {
      {O_RDONLY, kSftpOpenRead},
      {O_WRONLY, kSftpOpenWrite},
      {O_RDWR, kSftpOpenRead | kSftpOpenWrite},
      {O_WRONLY | O_CREAT | O_TRUNC, kSftpOpenWrite | kSftpOpenCreate | kSftpOpenTruncate},
      {O_WRONLY | O_CREAT | O_EXCL, kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive},
      {O_RDWR | O_APPEND, kSftpOpenRead | kSftpOpenWrite | kSftpOpenAppend},
  };
  for (const auto& c : cases) EXPECT_EQ(sftpOpenFlags(c.flags), c.want) << std::oct << c.flags;
}

TEST(SftpWireTest, StatusCodesBecomeErrorsCallersCanActOn) {
  struct Case {
    uint32_t status;
    std::string_view serverMessage;
    ErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {kSftpNoSuchFile, "No such file", ErrorKind::NotFound, "sftp: open /x: no such file"},
      {kSftpPermissionDenied, "Permission denied", ErrorKind::PermissionDenied, "sftp: open /x: permission denied"},
      {kSftpFailure, "Failure", ErrorKind::Failed, "sftp: open /x: failure"},
      {kSftpFailure, "Directory not empty", ErrorKind::Failed, "sftp: open /x: failure (Directory not empty)"},
      {kSftpOpUnsupported, "Operation unsupported", ErrorKind::Unsupported, "sftp: open /x: operation unsupported"},
      {kSftpBadMessage, "", ErrorKind::Failed, "sftp: open /x: bad message"},
      {kSftpEof, "End of file", ErrorKind::Failed, "sftp: open /x: end of file"},
      {kSftpNoSuchPath, "", ErrorKind::NotFound, "sftp: open /x: no such path"},
      {kSftpFileAlreadyExists, "", ErrorKind::TargetExists, "sftp: open /x: file already exists"},
      {42, "odd", ErrorKind::Failed, "sftp: open /x: status 42 (odd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Error e = sftpStatusError("open /x", c.status, c.serverMessage);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.code(), static_cast<int>(c.status));
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(SftpWireTest, PacketsCarryLengthIdAndFieldsInOrder) {
  std::string read = std::move(SftpPacket(SftpType::Read).string("h1").u64(0x0102030405060708).u32(32768)).take(7);
  EXPECT_EQ(read, std::string("\0\0\0\x17\x05\0\0\0\x07\0\0\0\x02h1\x01\x02\x03\x04\x05\x06\x07\x08\0\0\x80\0", 27));

  std::string init = std::move(SftpPacket(SftpType::Init).u32(3)).take(99);  // INIT has no id
  EXPECT_EQ(init, std::string("\0\0\0\x05\x01\0\0\0\x03", 9));

  // A string gathered in pieces gets its length when the packet is taken.
  SftpPacket write(SftpType::Write);
  write.string("h").u64(5).openString();
  write.append("ab").append("cde");
  std::string bytes = std::move(write).take(1);
  EXPECT_EQ(bytes, std::string("\0\0\0\x1b\x06\0\0\0\x01\0\0\0\x01h\0\0\0\0\0\0\0\x05\0\0\0\x05" "abcde", 31));
  EXPECT_EQ(sftpFrameLength(bytes), 0x1bu);
  EXPECT_FALSE(sftpFrameLength(std::string_view("\0\0\0", 3)));
}

TEST(SftpWireTest, AttributesRoundTripWithOnlyTheFieldsSet) {
  struct Case {
    const char* name;
    SftpSetAttributes set;
    size_t encodedSize;
  };
  const Case cases[] = {
      {"none", {}, 4},
      {"permissions", {.permissions = 0100644}, 8},
      {"all", {.permissions = 040755, .owner = std::pair{1000u, 1001u}, .times = std::pair<int64_t, int64_t>{1, 4000000000}, .size = 1ull << 40}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = std::move(SftpPacket(SftpType::Setstat).attributes(c.set)).take(1);
    std::string_view body = std::string_view(bytes).substr(kSftpHeaderSize);
    EXPECT_EQ(body.size(), c.encodedSize);
    SftpReader r(body);
    SftpAttributes a = r.attributes();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(a.permissions, c.set.permissions.value_or(0));
    EXPECT_EQ(a.size, c.set.size.value_or(0));
    EXPECT_EQ(a.uid, c.set.owner ? c.set.owner->first : 0);
    EXPECT_EQ(a.gid, c.set.owner ? c.set.owner->second : 0);
    EXPECT_EQ(a.mtime, c.set.times ? c.set.times->second : 0);  // unsigned 32 bits reach past 2038
  }
}

TEST(SftpWireTest, TruncatedRepliesAreRejectedNotRead) {
  // Status: code, message, language; old servers stop after the code.
  auto full = parseSftpStatus(std::string_view("\0\0\0\x02\0\0\0\x03" "abc\0\0\0\0", 15));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->code, 2u);
  EXPECT_EQ(full->message, "abc");
  auto bare = parseSftpStatus(std::string_view("\0\0\0\x04", 4));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, 4u);
  EXPECT_FALSE(parseSftpStatus(std::string_view("\0\0", 2)));

  struct Case {
    const char* name;
    std::string_view body;
  };
  const Case names[] = {
      {"count beyond the bytes", std::string_view("\0\0\x10\0", 4)},
      {"name cut short", std::string_view("\0\0\0\x01\0\0\0\x09" "abc", 11)},
      {"attributes missing", std::string_view("\0\0\0\x01\0\0\0\x01" "a\0\0\0\0", 13)},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseSftpNames(c.body));
  }
  auto one = parseSftpNames(std::string_view("\0\0\0\x01\0\0\0\x01" "a\0\0\0\0\0\0\0\0", 17));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "a");

  auto version = parseSftpVersion(std::string_view("\0\0\0\x03\0\0\0\x01x\0\0\0\x01y", 14));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 3u);
  ASSERT_EQ(version->extensions.size(), 1u);
  EXPECT_EQ(version->extensions[0].first, "x");
  EXPECT_EQ(version->extensions[0].second, "y");
  EXPECT_FALSE(parseSftpVersion(std::string_view("\0\0\0\x03\0\0\0\x01x\0\0", 11)));
}

// --- Against OpenSSH ----------------------------------------------------------------------------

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

// The same bytes for the same seed, whatever the piece sizes they are asked for in.
class RandomStream {
 public:
  explicit RandomStream(uint64_t seed) : state_(seed) {}
  void next(std::string& out, size_t n) {
    out.resize(n);
    size_t i = 0;
    for (; i < n && left_ > 0; ++i) take(out[i]);
    for (; i + 8 <= n; i += 8) {
      uint64_t w = word();
      std::memcpy(&out[i], &w, 8);
    }
    for (; i < n; ++i) {
      if (left_ == 0) {
        spare_ = word();
        left_ = 8;
      }
      take(out[i]);
    }
  }

 private:
  uint64_t word() {  // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  void take(char& c) {
    c = static_cast<char>(spare_);
    spare_ >>= 8;
    --left_;
  }
  uint64_t state_, spare_ = 0;
  int left_ = 0;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string fileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 sha;
  std::string buf(1 << 20, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    sha.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return sha.hex();
}

using Clock = std::chrono::steady_clock;

double mibPerSecond(uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

class SftpClientTest : public ::testing::Test {
 protected:
  // sshd with four SFTP subsystems, and conn_ with sftp_ on the first. "sftp" is internal-sftp;
  // the other three run OpenSSH's server program: as it is, in a process of its own
  // ("sftp-process"); without the extensions a caller must do without ("sftp-lean"); unable to grow
  // a file past 1 MiB ("sftp-capped").
  void SetUp() override {
    SshServer::Options o;
    fs::permissions(scripts_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path capped = scripts_.write("capped-sftp-server",
                                           "#!/bin/bash\n"
                                           "trap '' XFSZ\n"  // EFBIG for the server to report, not a signal
                                           "ulimit -f 1024\n"
                                           "exec /usr/lib/openssh/sftp-server\n");
    fs::permissions(capped, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    o.extraConfig = {"Subsystem sftp-process /usr/lib/openssh/sftp-server",
                     "Subsystem sftp-lean /usr/lib/openssh/sftp-server -P posix-rename,statvfs,limits",
                     "Subsystem sftp-capped " + capped.string()};
    server_ = SshServer::start(o);
    ASSERT_TRUE(server_);
    conn_ = dial();
    ASSERT_TRUE(conn_);
    sftp_ = client(conn_);
    ASSERT_TRUE(sftp_);
  }

  // A connection of its own, through `relay` when there is one; null (the test has failed) when
  // it cannot be made.
  std::shared_ptr<Connection> dial(const test::TcpRelay* relay = nullptr) {
    auto conn = Connection::dial(test::dialOptionsFor(*server_, dir_.path() / "known_hosts", relay));
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return *conn;
  }

  static std::shared_ptr<SftpClient> client(std::shared_ptr<Connection> conn, SftpOptions options = {}) {
    if (!conn) return nullptr;
    auto c = newSftpClient(std::move(conn), std::move(options));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return *c;
  }

  std::string remote(const std::string& name) const { return (server_->homeDir() / name).string(); }

  // A file of `size` zero bytes that takes no disk: long downloads without writing them first.
  void makeSparse(const std::string& name, uint64_t size) {
    std::ofstream(remote(name)).close();
    fs::resize_file(remote(name), size);
    fs::permissions(remote(name), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  static void put(SftpClient& sftp, const std::string& path, std::string_view content) {
    auto f = sftp.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(f) << f.error().message();
    auto w = (*f)->write(content);
    ASSERT_TRUE(w) << w.error().message();
    auto c = (*f)->close();
    ASSERT_TRUE(c) << c.error().message();
  }

  // The whole file, read in pieces of `piece` bytes.
  static std::string get(SftpClient& sftp, const std::string& path, size_t piece = 4 * kChunk) {
    auto f = sftp.open(path, O_RDONLY);
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return "";
    std::string out;
    std::vector<char> buf(piece);
    while (true) {
      auto n = (*f)->read(buf);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    return out;
  }

  // Runs `command` on conn_ and returns its standard output.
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

  test::TempDir dir_;
  test::TempDir scripts_;
  std::unique_ptr<SshServer> server_;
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
  const Case cases[] = {
      {"stat", [&](SftpClient& s) { return test::withoutValue(s.stat(missing)); }},
      {"lstat", [&](SftpClient& s) { return test::withoutValue(s.lstat(missing)); }},
      {"open", [&](SftpClient& s) { return test::withoutValue(s.open(missing, O_RDONLY)); }},
      {"create in missing folder", [&](SftpClient& s) { return test::withoutValue(s.open(missing + "/x", O_WRONLY | O_CREAT)); }},
      {"readDir", [&](SftpClient& s) { return test::withoutValue(s.readDir(missing)); }},
      {"mkdir in missing folder", [&](SftpClient& s) { return s.mkdir(missing + "/x"); }},
      {"remove", [&](SftpClient& s) { return s.remove(missing); }},
      {"rmdir", [&](SftpClient& s) { return s.rmdir(missing); }},
      {"rename", [&](SftpClient& s) { return s.rename(missing, remote("elsewhere")); }},
      {"posixRename", [&](SftpClient& s) { return s.posixRename(missing, remote("present")); }},
      {"readlink", [&](SftpClient& s) { return test::withoutValue(s.readlink(missing)); }},
      {"realpath", [&](SftpClient& s) { return test::withoutValue(s.realpath(missing + "/x")); }},
      {"chmod", [&](SftpClient& s) { return s.chmod(missing, 0600); }},
      {"setstat", [&](SftpClient& s) { return s.setstat(missing, {.size = 0}); }},
      {"statvfs", [&](SftpClient& s) { return test::withoutValue(s.statvfs(missing)); }},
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
  char buf[16];
  const Case cases[] = {
      {"stat", [&] { return test::withoutValue(sftp_->stat(remote("f"))); }},
      {"open", [&] { return test::withoutValue(sftp_->open(remote("f"), O_RDONLY)); }},
      {"readDir", [&] { return test::withoutValue(sftp_->readDir(server_->homeDir().string())); }},
      {"mkdir", [&] { return sftp_->mkdir(remote("d")); }},
      {"posixRename", [&] { return sftp_->posixRename(remote("f"), remote("g")); }},
      {"realpath", [&] { return test::withoutValue(sftp_->realpath(".")); }},
      {"statvfs", [&] { return test::withoutValue(sftp_->statvfs(".")); }},
      {"read", [&] { return test::withoutValue((*kept)->read(buf)); }},
      {"fstat", [&] { return test::withoutValue((*kept)->fstat()); }},
      {"write", [&] { return (*writing)->write("x"); }},
      {"close file", [&] { return (*writing)->close(); }},
      {"new session", [&] { return test::withoutValue(newSftpClient(conn_)); }},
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

TEST_F(SftpClientTest, LargeRandomFileRoundTripsVerifiedBySha256) {
  const uint64_t size = kSanitized ? 128ull << 20 : 1ull << 30;
  const std::string path = remote("big.bin");

  // Up, in pieces of every kind of size: whole requests, smaller, odd, a single byte.
  RandomStream source(42);
  Sha256 sent;
  auto began = Clock::now();
  {
    auto f = sftp_->open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(f) << f.error().message();
    constexpr size_t kPieces[] = {1 << 20, 32 << 10, 65537, 1, 261121};
    std::string piece;
    uint64_t done = 0;
    for (size_t i = 0; done < size; ++i) {
      source.next(piece, static_cast<size_t>(std::min<uint64_t>(kPieces[i % std::size(kPieces)], size - done)));
      sent.update(piece);
      auto w = (*f)->write(piece);
      ASSERT_TRUE(w) << w.error().message();
      done += piece.size();
    }
    auto flushed = (*f)->flush();
    ASSERT_TRUE(flushed) << flushed.error().message();
    EXPECT_EQ((*f)->acknowledged(), size);
    auto closed = (*f)->close();
    ASSERT_TRUE(closed) << closed.error().message();
  }
  auto up = Clock::now() - began;
  const std::string digest = sent.hex();
  EXPECT_EQ(fileSha256(path), digest);
  EXPECT_EQ(test::fileMode(path), 0600u);

  // Down, also in mixed pieces.
  began = Clock::now();
  auto f = sftp_->open(path, O_RDONLY);
  ASSERT_TRUE(f) << f.error().message();
  Sha256 got;
  uint64_t total = 0;
  std::vector<char> buf(2 << 20);
  constexpr size_t kReads[] = {32 << 10, 1 << 20, 100, 261127, 2 << 20};
  for (size_t i = 0;; ++i) {
    auto n = (*f)->read(std::span(buf.data(), kReads[i % std::size(kReads)]));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.update(std::string_view(buf.data(), *n));
    total += *n;
  }
  auto down = Clock::now() - began;
  EXPECT_EQ(total, size);
  EXPECT_EQ(got.hex(), digest);
  ASSERT_TRUE((*f)->close());
  std::printf("[ info ] %llu MiB up %.0f MiB/s, down %.0f MiB/s\n", static_cast<unsigned long long>(size >> 20),
              mibPerSecond(size, up), mibPerSecond(size, down));
}

TEST_F(SftpClientTest, ReadsLargerThanTheServerAnswersComeBackWhole) {
  // OpenSSH answers at most 255 KiB of a READ: every request of these comes back short.
  auto sftp = client(conn_, {.readRequestSize = 1 << 20});
  ASSERT_TRUE(sftp);
  const std::string content = patterned((9 << 20) + 12345, 3);
  std::ofstream(remote("short.bin"), std::ios::binary) << content;

  EXPECT_TRUE(get(*sftp, remote("short.bin"), 3 << 20) == content);
  EXPECT_TRUE(get(*sftp, remote("short.bin"), 1000) == content);

  auto f = sftp->open(remote("short.bin"), O_RDONLY);
  ASSERT_TRUE(f) << f.error().message();
  const uint64_t at = (5 << 20) + 3;
  ASSERT_TRUE((*f)->seek(at));
  std::string tail;
  std::vector<char> buf(1 << 20);
  while (true) {
    auto n = (*f)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    tail.append(buf.data(), *n);
  }
  EXPECT_TRUE(tail == content.substr(at));
}

TEST_F(SftpClientTest, ConcurrentOperationsLeaveATerminalOnTheConnectionResponsive) {
  auto pty = conn_->openSession();
  ASSERT_TRUE(pty) << pty.error().message();
  ASSERT_TRUE((*pty)->requestPty("xterm", 80, 24));
  ASSERT_TRUE((*pty)->exec("cat"));

  const size_t fileSize = kSanitized ? (1 << 20) : (16 << 20);
  const auto phaseStart = Clock::now();
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    ++running;
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const std::string path = remote(fmt::format("w{}-{}", t, round));
        const std::string payload = patterned(fileSize + static_cast<size_t>(t), static_cast<uint32_t>(t * 7 + round));
        put(*sftp_, path, payload);
        EXPECT_TRUE(get(*sftp_, path, kChunk) == payload) << path;
        auto st = sftp_->stat(path);
        EXPECT_TRUE(st && st->size == payload.size()) << path;
        EXPECT_TRUE(sftp_->rename(path, path + ".done"));
        EXPECT_TRUE(sftp_->remove(path + ".done"));
      }
      --running;
    });
  }
  for (int t = 0; t < 4; ++t) {
    ++running;
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string dir = remote(fmt::format("d{}-{}", t, i));
        EXPECT_TRUE(sftp_->mkdir(dir));
        auto listed = sftp_->readDir(server_->homeDir().string());
        EXPECT_TRUE(listed) << listed.error().message();
        auto real = sftp_->realpath(dir);
        EXPECT_TRUE(real && *real == fs::canonical(dir).string());
        EXPECT_TRUE(sftp_->rmdir(dir));
        EXPECT_FALSE(sftp_->stat(dir));
      }
      --running;
    });
  }

  // Each line typed comes back as the terminal's echo (and then as cat's output).
  Clock::duration worst{};
  int probes = 0;
  std::string seen;
  while (running.load() > 0 || probes < 10) {
    const std::string mark = fmt::format("probe{}x", probes++);
    auto sentAt = Clock::now();
    ASSERT_TRUE((*pty)->write(mark + "\n"));
    size_t found;
    while ((found = seen.find(mark)) == std::string::npos) {
      auto chunk = (*pty)->readAny(sentAt + 10s);
      ASSERT_TRUE(chunk) << chunk.error().message();
      ASSERT_FALSE(chunk->ended);
      seen += chunk->data;
    }
    seen.erase(0, found + mark.size());
    worst = std::max(worst, Clock::now() - sentAt);
  }
  const auto phase = Clock::now() - phaseStart;
  for (auto& th : threads) th.join();
  std::printf("[ info ] worst echo of %d: %lld ms\n", probes,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
  // A terminal starved by the transfers would wait for most of them; on a loaded machine every
  // probe is slower, so the bound grows with the time the transfers took.
  const Clock::duration bound = std::max<Clock::duration>(kSanitized ? 1000ms : 200ms, phase / 4);
  EXPECT_LT(worst, bound) << "worst echo of " << probes << " took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
}

TEST_F(SftpClientTest, CancelStopsTransfersAndTheClientGoesOn) {

  // An upload that would take a long while, stopped from another thread while it waits.
  auto up = sftp_->open(remote("up.bin"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(up) << up.error().message();
  std::atomic<uint64_t> handed{0};
  std::optional<Error> upError;
  std::thread writer([&] {
    const std::string chunk = patterned(1 << 20, 5);
    for (int i = 0; i < 4096; ++i) {
      auto w = (*up)->write(chunk);
      if (!w) {
        upError = w.error();
        return;
      }
      handed += chunk.size();
    }
  });
  ASSERT_TRUE(test::waitUntil([&] { return (*up)->acknowledged() >= (8u << 20); }, 30s));
  auto canceledAt = Clock::now();
  (*up)->cancel();
  writer.join();
  EXPECT_LT(Clock::now() - canceledAt, 2s);
  ASSERT_TRUE(upError) << "the writer never noticed";
  EXPECT_EQ(upError->kind(), ErrorKind::Canceled) << upError->message();
  auto more = (*up)->write("more");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind(), ErrorKind::Canceled);
  auto closed = (*up)->close();
  EXPECT_TRUE(closed) << closed.error().message();
  const uint64_t confirmed = (*up)->acknowledged();
  EXPECT_LE(confirmed, handed.load() + (1 << 20));
  EXPECT_GE(fs::file_size(remote("up.bin")), confirmed);  // what the server confirmed is there

  // A download: read a little, cancel, and the next read fails while the read-ahead drains.
  makeSparse("zeros", 1ull << 30);
  auto down = sftp_->open(remote("zeros"), O_RDONLY);
  ASSERT_TRUE(down) << down.error().message();
  std::vector<char> buf(32 << 10);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE((*down)->read(buf));
  std::thread([&] { (*down)->cancel(); }).join();
  auto r = (*down)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Canceled) << r.error().message();
  EXPECT_TRUE((*down)->close());

  // The client goes on as before.
  auto st = sftp_->stat(remote("up.bin"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, fs::file_size(remote("up.bin")));
  const std::string small = patterned(300000, 9);
  put(*sftp_, remote("after"), small);
  EXPECT_TRUE(get(*sftp_, remote("after"), kChunk) == small);
}

TEST_F(SftpClientTest, ClosingAFileFromAnotherThreadEndsItsTransferPromptly) {
  struct Case {
    const char* name;
    bool upload;
  };
  const Case cases[] = {{"upload", true}, {"download", false}};
  makeSparse("zeros", 1ull << 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.upload ? sftp_->open(remote("up.bin"), O_WRONLY | O_CREAT | O_TRUNC) : sftp_->open(remote("zeros"), O_RDONLY);
    ASSERT_TRUE(f) << f.error().message();
    std::atomic<uint64_t> moved{0};
    std::optional<Error> error;
    std::thread transfer([&] {
      std::string chunk = patterned(1 << 20, 1);
      for (int i = 0; i < 4096; ++i) {
        if (c.upload) {
          auto w = (*f)->write(chunk);
          if (!w) return void(error = w.error());
          moved += chunk.size();
        } else {
          auto n = (*f)->read(std::span(chunk.data(), chunk.size()));
          if (!n) return void(error = n.error());
          if (*n == 0) return;
          moved += *n;
        }
      }
    });
    ASSERT_TRUE(test::waitUntil([&] { return moved.load() >= (4u << 20); }, 30s));
    auto closing = std::async(std::launch::async, [&] { return (*f)->close(); });
    bool hung = closing.wait_for(10s) == std::future_status::timeout;
    ASSERT_FALSE(hung) << "close never returned";
    transfer.join();
    ASSERT_TRUE(error) << "the transfer ran to its end";
    EXPECT_TRUE(error->is(ErrorKind::Closed) || error->is(ErrorKind::Canceled)) << error->message();
    auto closed = closing.get();
    EXPECT_TRUE(closed) << closed.error().message();
    if (c.upload) {
      EXPECT_EQ((*f)->acknowledged(), fs::file_size(remote("up.bin")));
    }
    char buf[8];
    auto again = (*f)->read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::Closed);
  }
  auto st = sftp_->stat(remote("zeros"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 1ull << 30);
}

TEST_F(SftpClientTest, TheServerSideEndingMidTransferFailsEveryWaiter) {
  struct Case {
    const char* name;
    std::function<void(test::TcpRelay&, Connection&, const std::string& user)> end;
    ErrorKind kind;
    int code;
    bool connectionLives;
  };
  const Case cases[] = {
      {"path severed", [](test::TcpRelay& relay, Connection&, const std::string&) { relay.severAll(); },
       ErrorKind::ConnectionGone, kSftpConnectionLost, false},
      {"path frozen, connection closed",
       [](test::TcpRelay& relay, Connection& conn, const std::string&) {
         relay.setFrozen(true);
         conn.close();
       },
       ErrorKind::ConnectionGone, kSftpConnectionLost, false},
      {"server process killed",
       [](test::TcpRelay&, Connection&, const std::string& user) {
         auto pids = test::processesOf(user, "/usr/lib/openssh/sftp-server");
         ASSERT_EQ(pids.size(), 1u);
         ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
       },
       ErrorKind::Closed, kSftpConnectionLost, true},
  };
  makeSparse("zeros", 1ull << 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = test::TcpRelay::start(server_->host(), server_->port());
    ASSERT_TRUE(relay);
    auto conn = dial(relay.get());
    auto sftp = client(conn, {.subsystem = "sftp-process"});
    ASSERT_TRUE(sftp);
    auto up = sftp->open(remote("up.bin"), O_WRONLY | O_CREAT | O_TRUNC);
    auto down = sftp->open(remote("zeros"), O_RDONLY);
    ASSERT_TRUE(up && down);
    std::atomic<uint64_t> uploaded{0}, downloaded{0};
    auto writer = std::async(std::launch::async, [&]() -> Result<void> {
      const std::string chunk = patterned(1 << 20, 2);
      while (true) {
        if (auto w = (*up)->write(chunk); !w) return w;
        uploaded += chunk.size();
      }
    });
    auto reader = std::async(std::launch::async, [&]() -> Result<void> {
      std::vector<char> buf(1 << 20);
      while (true) {
        auto n = (*down)->read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("reached the end");
        downloaded += *n;
      }
    });
    ASSERT_TRUE(test::waitUntil([&] { return uploaded.load() >= (4u << 20) && downloaded.load() >= (4u << 20); }, 30s));
    c.end(*relay, *conn, server_->user());
    bool hung = writer.wait_for(10s) == std::future_status::timeout || reader.wait_for(10s) == std::future_status::timeout;
    if (hung) {
      relay->setFrozen(false);
      conn->close();
    }
    ASSERT_FALSE(hung) << "a transfer kept waiting";
    for (auto* f : {&writer, &reader}) {
      auto r = f->get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(c.kind)) << r.error().message();
      EXPECT_EQ(r.error().code(), c.code) << r.error().message();
      EXPECT_TRUE(r.error().message().starts_with("sftp: ")) << r.error().message();
    }
    auto later = sftp->stat(remote("zeros"));
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().is(c.kind)) << later.error().message();
    EXPECT_FALSE((*up)->close());  // its writes may not all have landed
    EXPECT_FALSE((*down)->close());
    EXPECT_TRUE(sftp->close());
    if (c.connectionLives) {
      // Only the SFTP session went: the connection runs commands and serves a new session.
      auto again = client(conn, {.subsystem = "sftp-process"});
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->stat(remote("zeros")));
    }
  }
}

TEST_F(SftpClientTest, MissingExtensionsFailWithUnsupportedAndTransfersUseTheFallbackSize) {
  auto sftp = client(conn_, {.subsystem = "sftp-lean"});
  ASSERT_TRUE(sftp);
  EXPECT_FALSE(sftp->hasExtension("posix-rename@openssh.com"));
  EXPECT_FALSE(sftp->hasExtension("statvfs@openssh.com"));
  EXPECT_FALSE(sftp->hasExtension("limits@openssh.com"));
  put(*sftp, remote("a"), "from a");
  put(*sftp, remote("b"), "from b");

  auto replaced = sftp->posixRename(remote("a"), remote("b"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), ErrorKind::Unsupported) << replaced.error().message();
  EXPECT_EQ(replaced.error().code(), kSftpOpUnsupported);
  EXPECT_NE(replaced.error().message().find("posix-rename@openssh.com"), std::string::npos);
  EXPECT_EQ(test::readFile(remote("b")), "from b");
  auto v = sftp->statvfs(server_->homeDir().string());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ErrorKind::Unsupported) << v.error().message();

  // The caller's fallback: the plain rename once the target is out of the way.
  ASSERT_TRUE(sftp->remove(remote("b")));
  ASSERT_TRUE(sftp->rename(remote("a"), remote("b")));
  EXPECT_EQ(test::readFile(remote("b")), "from a");

  const std::string payload = patterned((3 << 20) + 5, 4);
  put(*sftp, remote("c"), payload);
  EXPECT_TRUE(test::readFile(remote("c")) == payload);
  EXPECT_TRUE(get(*sftp, remote("c"), 1 << 20) == payload);
}

TEST_F(SftpClientTest, RefusedAccessFailsWithPermissionDenied) {
  // Made by root: the account may look but not touch.
  std::ofstream(remote("secret")) << "x";
  fs::permissions(remote("secret"), fs::perms::none);
  fs::create_directory(remote("locked"));
  fs::permissions(remote("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(remote("locked/kept")) << "kept";
  fs::create_directory(remote("closed"));
  fs::permissions(remote("closed"), fs::perms::none);
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
  };
  const Case cases[] = {
      {"open", [&] { return test::withoutValue(sftp_->open(remote("secret"), O_RDONLY)); }},
      {"create", [&] { return test::withoutValue(sftp_->open(remote("locked/new"), O_WRONLY | O_CREAT)); }},
      {"mkdir", [&] { return sftp_->mkdir(remote("locked/sub")); }},
      {"remove", [&] { return sftp_->remove(remote("locked/kept")); }},
      {"readDir", [&] { return test::withoutValue(sftp_->readDir(remote("closed"))); }},
      {"chmod", [&] { return sftp_->chmod(remote("locked"), 0777); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied) << r.error().message();
    EXPECT_EQ(r.error().code(), kSftpPermissionDenied);
    EXPECT_NE(r.error().message().find("permission denied"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(test::readFile(remote("locked/kept")), "kept");
}

TEST_F(SftpClientTest, RefusedWritesSurfaceLaterAndCountOnlyWhatTheServerConfirmed) {
  // The server may not grow a file past 1 MiB; 64 KiB requests reach that exactly.
  auto sftp = client(conn_, {.subsystem = "sftp-capped", .writeRequestSize = 64 << 10});
  ASSERT_TRUE(sftp);
  auto f = sftp->open(remote("capped"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f) << f.error().message();
  const std::string piece = patterned(256 << 10, 6);
  std::optional<Error> first;
  for (int i = 0; i < 16 && !first; ++i) {
    if (auto w = (*f)->write(piece); !w) first = w.error();
  }
  if (!first) {
    auto flushed = (*f)->flush();
    ASSERT_FALSE(flushed) << "4 MiB went through a 1 MiB limit";
    first = flushed.error();
  }
  EXPECT_EQ(first->code(), kSftpFailure) << first->message();
  EXPECT_TRUE(first->message().starts_with("sftp: write ")) << first->message();
  EXPECT_EQ((*f)->acknowledged(), 1u << 20);
  EXPECT_EQ(fs::file_size(remote("capped")), 1u << 20);
  auto more = (*f)->write("x");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), first->message());
  auto closed = (*f)->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), first->message());
  EXPECT_TRUE(test::readFile(remote("capped")) == piece + piece + piece + piece);
  EXPECT_TRUE(sftp->stat(remote("capped")));
}

}  // namespace
}  // namespace keldaro::ssh
