/*
 * Checks a JSON-backed store against real files in a fresh temporary folder: loading, saving, file
 * modes, failed saves, threads and killed processes. The tests share a store of texts built by
 * itemsOptions; they change it through update and read the value in memory through contents. What
 * reached the disk is judged separately, by the file's text, by the names in the folder, or by a
 * second store opened on the same path. FileSizeCap changes limits of the whole process, so it
 * lives just long enough for one update. The last test runs its own binary again as a child, which
 * saves in a loop until it is killed.
 */
#include "storage/json_store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/file_io.h"

namespace keldaro::storage {
namespace {

using test::fileMode;
using test::readFile;

namespace fs = std::filesystem;
using Items = std::vector<std::string>;

// A small store: a list of texts kept as {"items": [...], "count": n, "none": {}}. Elements that
// are not texts are dropped on reading, as a real store drops what does not fit.
JsonStore<Items>::Options itemsOptions(fs::path file) {
  return {
      .file = std::move(file),
      .decode =
          [](const nlohmann::json& doc) {
            Items items;
            // find gives end() on a document that is not an object instead of throwing, so it can
            // run before is_object is asked. A document such as [1, 2] therefore yields an empty
            // list.
            if (auto it = doc.find("items"); doc.is_object() && it != doc.end() && it->is_array()) {
              for (const auto& e : *it) {
                if (e.is_string()) items.push_back(e.get<std::string>());
              }
            }
            return items;
          },
      .encode =
          [](const Items& items) {
            // ordered_json writes the keys in the order they are set here. Plain json would sort
            // them, putting count first, and the exact text expected by the layout test would no
            // longer match.
            nlohmann::ordered_json doc;
            doc["items"] = items;
            // Written but not read back: decode ignores it, so a wrong value such as "x" does no
            // harm on loading.
            doc["count"] = items.size();
            // Set explicitly to an object, since a default value would be written as null instead
            // of {}.
            doc["none"] = nlohmann::ordered_json::object();
            return doc;
          },
  };
}

Items contents(const JsonStore<Items>& store) {
  return store.read([](const Items& v) { return v; });
}

std::string fileText(const fs::path& p) { return utils::readWholeFile(p).value_or("<unreadable>"); }

// Includes hidden names, so a leftover temporary shows up in comparisons, but does not go down
// into subfolders.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The lambda owns its text and pushes a copy of it. It returns nothing, so as a change it has no
// way to report failure, unlike the one in FailedChangeLeavesValueAndFileAlone.
auto append(std::string item) {
  return [item = std::move(item)](Items& v) { v.push_back(item); };
}

TEST(JsonStore, MissingFileGivesEmptyStoreAndWritesNothing) {
  test::TempDir dir;
  JsonStore<Items> store(itemsOptions(dir.path() / "store.json"));
  EXPECT_TRUE(contents(store).empty());
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(JsonStore, UnusableFilesStartTolerantly) {
  struct Case {
    const char* name;
    std::string content;
    Items want;
    // True where the text does not parse as JSON. Valid JSON of the wrong shape, such as null or
    // an array, is simply read as empty and gets no .bad copy.
    bool keptAsBad;
  };
  // The binary case passes its length of 4, because the embedded zero byte would otherwise end the
  // string after two bytes.
  const Case cases[] = {
      {"null", "null", {}, false},
      {"partly fitting", R"({"items": ["a", 5, null, "b"], "count": "x"})", {"a", "b"}, false},
      {"not an object", "[1, 2]", {}, false},
      {"cut short", R"({"items": ["a", "b")", {}, true},
      {"not json at all", "hello", {}, true},
      {"empty file", "", {}, true},
      {"binary", std::string("\xff\xfe\0\x01", 4), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto file = dir.write("store.json", c.content);
    // Must exist before the store, so that it catches what is logged while the store loads.
    test::LogCapture log;
    JsonStore<Items> store(itemsOptions(file));
    EXPECT_EQ(contents(store), c.want);
    fs::path bad = file.string() + ".bad";
    ASSERT_EQ(fs::exists(bad), c.keptAsBad);
    if (c.keptAsBad) {
      EXPECT_EQ(fileText(bad), c.content);
      EXPECT_EQ(fileMode(bad), 0600u);  // the damaged text may hold secrets
      EXPECT_NE(log.text().find(bad.string()), std::string::npos) << log.text();
    }

    // The next change replaces the file; the kept copy stays as it was.
    ASSERT_TRUE(store.update(append("new")));
    // A second store on the same path has nothing in memory yet, so it shows what was really
    // saved.
    JsonStore<Items> reread(itemsOptions(file));
    // For the partly fitting file this gives a, b, new: the 5 and the null dropped on loading are
    // gone from the file after the save.
    Items want = c.want;
    want.push_back("new");
    EXPECT_EQ(contents(reread), want);
    if (c.keptAsBad) {
      EXPECT_EQ(fileText(bad), c.content);
    }
  }
}

TEST(JsonStore, FileIsTwoSpaceIndentedWithoutFinalNewline) {
  test::TempDir dir;
  JsonStore<Items> store(itemsOptions(dir.path() / "store.json"));
  ASSERT_TRUE(store.update([](Items& v) { v = {"a<b&c>", "中文"}; }));
  EXPECT_EQ(fileText(store.file()),
            "{\n"
            "  \"items\": [\n"
            "    \"a\\u003cb\\u0026c\\u003e\",\n"
            "    \"中文\"\n"
            "  ],\n"
            "  \"count\": 2,\n"
            "  \"none\": {}\n"
            "}");
  ASSERT_TRUE(store.update([](Items& v) { v.clear(); }));
  // An empty list stays on one line as [] instead of being opened over two.
  EXPECT_EQ(fileText(store.file()), "{\n  \"items\": [],\n  \"count\": 0,\n  \"none\": {}\n}");
}

TEST(JsonStore, NewFileGetsTheStoreModeAndOnlyAStoreWithoutSecretsKeepsAnExistingOne) {
  test::TempDir dir;
  // itemsOptions sets neither mode nor holdsSecrets, so this store shows the defaults: 0600.
  JsonStore<Items> secret(itemsOptions(dir.path() / "secret.json"));
  ASSERT_TRUE(secret.update(append("x")));
  EXPECT_EQ(fileMode(secret.file()), 0600u);

  auto options = itemsOptions(dir.path() / "public.json");
  options.mode = fs::perms(0644);
  options.holdsSecrets = false;
  JsonStore<Items> open(std::move(options));
  ASSERT_TRUE(open.update(append("x")));
  EXPECT_EQ(fileMode(open.file()), 0644u);

  auto existing = dir.write("existing.json", "null");
  ::chmod(existing.c_str(), 0640);
  auto keptOptions = itemsOptions(existing);
  // The file has 0640, which differs both from this mode and from the default 0600, so finding
  // 0640 after the save proves that the file's own mode was kept.
  keptOptions.mode = fs::perms(0644);
  keptOptions.holdsSecrets = false;
  JsonStore<Items> kept(std::move(keptOptions));
  ASSERT_TRUE(kept.update(append("x")));
  EXPECT_EQ(fileMode(existing), 0640u);

  // Each save closes a file with secrets again, also one opened up after the store was loaded.
  auto loose = dir.write("loose.json", "null");
  ::chmod(loose.c_str(), 0644);
  JsonStore<Items> closed(itemsOptions(loose));
  ASSERT_TRUE(closed.update(append("x")));
  EXPECT_EQ(fileMode(loose), 0600u);
  ::chmod(loose.c_str(), 0604);
  ASSERT_TRUE(closed.update(append("y")));
  EXPECT_EQ(fileMode(loose), 0600u);
}

TEST(JsonStore, LoadRemovesTemporariesOfCutSavesAndLogsThem) {
  test::TempDir dir;
  auto file = dir.write("store.json", R"({"items": ["kept"]})");
  // The names end in cut000 to cut009, six characters after the dash. The one ending in mine has
  // only four, does not count as a temporary of this store and must survive the load.
  for (int i = 0; i < 10; ++i) dir.write(".store.json.tmp-cut00" + std::to_string(i), R"({"items": ["ha)");
  dir.write(".store.json.tmp-mine", "too short to be one");
  test::LogCapture log;
  JsonStore<Items> store(itemsOptions(file));
  EXPECT_EQ(contents(store), Items{"kept"});
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"store.json", ".store.json.tmp-mine"}));
  // One message has to give the number removed, and the path of the store must be logged as well.
  EXPECT_NE(log.text().find("10 个"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(file.string()), std::string::npos) << log.text();
}

TEST(JsonStore, FailedChangeLeavesValueAndFileAlone) {
  test::TempDir dir;
  JsonStore<Items> store(itemsOptions(dir.path() / "store.json"));
  ASSERT_TRUE(store.update(append("kept")));
  std::string before = fileText(store.file());

  // The push comes before the failure on purpose: a store that let the change work directly on its
  // value without undoing it would be left with "half done".
  auto r = store.update([](Items& v) -> Result<void> {
    v.push_back("half done");
    return fail("refused", ErrorKind::InvalidArgument);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(contents(store), Items{"kept"});
  EXPECT_EQ(fileText(store.file()), before);
}

TEST(JsonStore, SaveOntoADirectoryFailsAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  auto file = dir.path() / "store.json";
  // Opened while nothing exists at the path, so the load finds a missing file. The directory
  // appears only afterwards and gets in the way of the save alone.
  JsonStore<Items> store(itemsOptions(file));
  // The rename at the end of the save cannot replace a directory.
  dir.write("store.json/inside", "untouched");

  auto r = store.update(append("first"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("store.json"), std::string::npos) << r.error().message();
  EXPECT_EQ(fileText(file / "inside"), "untouched");
  // The temporary written before the failed rename must have been removed again.
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"store.json"});
  // The change is kept and goes out with the next save that works.
  EXPECT_EQ(contents(store), Items{"first"});

  fs::remove_all(file);
  ASSERT_TRUE(store.update(append("second")));
  JsonStore<Items> reread(itemsOptions(file));
  EXPECT_EQ(contents(reread), (Items{"first", "second"}));
}

// Caps the size of files this process may write while it lives, so a write fails with EFBIG
// (SIGXFSZ ignored), the way a full disk fails it.
class FileSizeCap {
 public:
  // The signal is ignored before the cap is set, because by default SIGXFSZ ends the process at
  // the first write past the limit.
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = old_;
    // Only the soft limit is lowered. The hard one stays as copied from old_, so the destructor
    // can raise the soft limit again without special rights.
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // Lifts the cap before restoring the handler. In the reverse order there would be a moment in
  // which a write past the cap could kill the process.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t previousHandler_;
};

TEST(JsonStore, FailedWriteLeavesTheOldFileIntact) {
  test::TempDir dir;
  JsonStore<Items> store(itemsOptions(dir.path() / "store.json"));
  ASSERT_TRUE(store.update(append("saved")));
  std::string before = fileText(store.file());

  // Declared outside the block so that the checks run after the cap is lifted; it would also hit
  // other files this process writes, such as a redirected test log.
  Result<void> r;
  {
    // The saved file is 60 bytes long, so the cap is 70. The old text would still fit, but the new
    // one with its 4096 letters breaks off during the write.
    FileSizeCap cap(before.size() + 10);
    r = store.update(append(std::string(4096, 'x')));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(fileText(store.file()), before);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"store.json"});
}

TEST(JsonStore, ConcurrentUpdatesAllLand) {
  test::TempDir dir;
  auto file = dir.path() / "store.json";
  JsonStore<Items> store(itemsOptions(file));
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  {
    // Each jthread joins when the vector is destroyed, so all updates are done once this block
    // ends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(store.update(append(std::to_string(t) + "-" + std::to_string(i))));
          // Holds at any moment, since this thread's own item is already in and no thread removes
          // one.
          EXPECT_FALSE(contents(store).empty());
        }
      });
    }
  }
  Items all = contents(store);
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // 8 threads with 25 items make 200. With that size and no text twice, each update landed exactly
  // once.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  // The file holds the last state, not an older text written late.
  JsonStore<Items> reread(itemsOptions(file));
  EXPECT_EQ(contents(reread), all);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"store.json"});
}

// The child process of the test below saves a large store into the file this names until it is
// killed.
constexpr char kSaverEnv[] = "KELDARO_TEST_STORE_SAVER";

std::set<std::string> temporariesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& name : namesIn(dir)) {
    if (name.starts_with(".store.json.tmp-")) names.insert(name);
  }
  return names;
}

// Body of the child process. Each round replaces the list by one text of 8 MiB, so the file does
// not grow, and the changing letter makes every save differ from the one before.
void saveUntilKilled(const fs::path& file) {
  JsonStore<Items> store(itemsOptions(file));
  // Large enough that the write and the sync take a while; a bound in case nobody kills it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (char c = 'a'; std::chrono::steady_clock::now() < deadline; c = c == 'z' ? 'a' : char(c + 1)) {
    ASSERT_TRUE(store.update([c](Items& v) { v = {std::string(8 << 20, c)}; }));
  }
}

TEST(JsonStore, SavesKilledMidWriteLeaveTemporariesThatTheNextLoadRemoves) {
  // The same test plays both roles: with the variable set it is the child and only saves,
  // otherwise it is the parent that starts and kills children.
  if (const char* file = ::getenv(kSaverEnv)) {
    saveUntilKilled(file);
    return;
  }
  test::TempDir dir;
  const auto file = dir.write("store.json", R"({"items": ["before"]})");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  constexpr int kCuts = 10;
  int cuts = 0;
  // Ten cut saves are wanted, with at most 50 tries, since a kill that hits between two saves does
  // not count.
  for (int attempt = 0; cuts < kCuts && attempt < 5 * kCuts; ++attempt) {
    // The last kill may have left a temporary, which would look like a running save before the new
    // child has even loaded its store.
    auto before = temporariesIn(dir.path());
    // Starts this very binary, with a filter that selects just the running test.
    test::ChildProcess child({
        .argv = {fs::read_symlink("/proc/self/exe").string(),
                 std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
        .extraEnv = {std::string(kSaverEnv) + "=" + file.string()},
    });
    ASSERT_TRUE(child.started());
    // A temporary that was not there before is a save in progress.
    bool saving = test::waitUntil(
        [&] {
          for (const auto& name : temporariesIn(dir.path())) {
            if (!before.contains(name)) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    // Sent before the checks below, so the child is ended even if no save was seen.
    child.signal(SIGKILL);
    auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(saving) << child.out() << child.err();
    // A death by signal is reported as 128 plus its number, here 137. Another status means the
    // child ended by itself, for instance through a failed save.
    ASSERT_EQ(status, 128 + SIGKILL) << child.out() << child.err();
    // The kill may land between two saves; only a cut one counts.
    if (!temporariesIn(dir.path()).empty()) ++cuts;
  }
  ASSERT_EQ(cuts, kCuts);
  const size_t left = temporariesIn(dir.path()).size();

  JsonStore<Items> store(itemsOptions(file));
  EXPECT_EQ(temporariesIn(dir.path()), std::set<std::string>{}) << left << " temporaries before the load";
  // The file is a whole save, old or new, never a part of one.
  ASSERT_EQ(contents(store).size(), 1u);
  // A whole new save holds 8388608 letters; any other length would mean a mixed or shortened text.
  EXPECT_TRUE(contents(store)[0] == "before" || contents(store)[0].size() == size_t(8 << 20));
  EXPECT_FALSE(fs::exists(file.string() + ".bad"));
}

}  // namespace
}  // namespace keldaro::storage
