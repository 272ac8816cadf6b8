/*
 * Tests reading and writing the YAML configuration with real files in a temporary folder. The
 * loading tests write a short text and compare the result with a Config built by hand, or look for
 * the expected part of an error message. The saving tests look at the file's text, its mode and
 * what else is in the folder, and several load the file again. The secret and the API token exist
 * twice in a Config, as the value in use and as the value from the file: Load fills both, and Save
 * writes the one from the file.
 */
#include "config/config_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace keldaro::config {

// Failures show a configuration as the file it would become.
void PrintTo(const Config& config, std::ostream* os) {
  // GoogleTest finds PrintTo through the namespace of its argument, so it has to stay in
  // keldaro::config, outside the unnamed namespace. The text is what Save writes, so two
  // configurations that differ only in the secret or the token in use are printed alike.
  test::TempDir dir;
  // Save takes a Config it may change, and it drops the web section, so it works on a copy here.
  Config copy = config;
  // Save refuses some contents, such as text that is not UTF-8. The printer still has to give some
  // text for the failure report.
  if (!Save(dir.path() / "shown.yaml", copy)) {
    *os << "(unprintable configuration)";
    return;
  }
  std::ifstream in(dir.path() / "shown.yaml");
  *os << "\n" << in.rdbuf();
}

namespace {

using test::fileMode;
using test::readFile;
using test::ScopedEnv;

namespace fs = std::filesystem;

// A value in this variable replaces the file's auth.secret_key on loading, unless it is empty.
constexpr char kEnv[] = "KELDARO_SECRET_KEY";

// Everything zero, as a file with no keys decodes, before the update section is filled in.
Config zeroConfig() {
  // The fields are written out one by one instead of relying on the defaults of the types, which
  // need not be zero.
  Config c;
  c.server = {.host = "",
              .port = 0,
              .webPort = 0,
              .mode = "",
              .showStatusBar = std::nullopt,
              .disableGpu = false};
  c.ssh = {.timeout = 0, .maxSessions = 0, .keepAlive = false, .aliveInterval = 0};
  c.auth = {.enableMfa = false,
            .secretKey = "",
            .tokenExpiry = 0,
            .apiToken = "",
            .fileSecretKey = "",
            .fileApiToken = ""};
  c.log = {.level = "", .format = "", .output = ""};
  // The one section that is not zero: without an update section, loading gives a default
  // UpdateConfig, and its enabled is true.
  c.update = std::make_shared<UpdateConfig>();
  c.terminal = {.fontFamily = "",
                .fontSize = 0,
                .fontWeight = "",
                .lineHeight = 0,
                .letterSpacing = 0,
                .cursorStyle = "",
                .cursorBlink = false};
  return c;
}

// The base of all the tests here. Each test gets a folder of its own and starts with the secret's
// environment variable unset.
class ConfigFile : public ::testing::Test {
 protected:
  // Uses the same file name each time, so in a loop over cases the next text replaces the last
  // one, and Load reads the file anew.
  Result<Config> loadText(const std::string& yaml) { return Load(dir_.write("config.yaml", yaml)); }
  fs::path path() const { return dir_.path() / "config.yaml"; }

  test::TempDir dir_;
  ScopedEnv noSecret_{kEnv, nullptr};  // a secret in the runner's environment must not leak in
};

// The error kind lets a caller tell a missing file from a broken one, and the message has to name
// the file that was looked for.
TEST_F(ConfigFile, MissingFileFailsWithReadErrorNotFound) {
  auto c = Load(dir_.path() / "absent.yaml");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("读取配置文件失败: ")) << c.error().message();
  EXPECT_NE(c.error().message().find("absent.yaml"), std::string::npos) << c.error().message();
  EXPECT_TRUE(c.error().is(ErrorKind::NotFound));
}

// Five ways to write a document without a key: no text, a comment, the two spellings of null and a
// bare document marker. None of them is an error.
TEST_F(ConfigFile, FileWithoutKeysIsAllZeroWithDefaultUpdateSection) {
  for (const char* text : {"", "# only a comment\n", "~\n", "---\n", "null\n"}) {
    SCOPED_TRACE(testing::Message() << "file: [" << text << "]");
    auto c = loadText(text);
    ASSERT_TRUE(c) << c.error().message();
    // The update sections are two separate objects, so this only holds because comparing a Config
    // looks at what the pointers lead to, not at the pointers.
    EXPECT_EQ(*c, zeroConfig());
    EXPECT_TRUE(c->isShowStatusBar());  // unset counts as shown
    EXPECT_EQ(c->web, nullptr);
  }
}

// Loading does not merge the file with defaultConfig(). A key left out is zero, even where the
// defaults differ: ssh.timeout is 0 here, while a saved default configuration has 30.
TEST_F(ConfigFile, OnlyDebugModeLeavesEveryOtherKeyZero) {
  auto c = loadText("server:\n  mode: debug\n");
  ASSERT_TRUE(c) << c.error().message();
  Config want = zeroConfig();
  want.server.mode = "debug";
  EXPECT_EQ(*c, want);
  EXPECT_TRUE(c->isDebug());
  EXPECT_EQ(c->server.host, "");  // the listener treats it as the loopback address
  EXPECT_EQ(c->ssh.timeout, 0);
  EXPECT_FALSE(c->ssh.keepAlive);
  EXPECT_TRUE(c->update->enabled);
}

// The numbers differ from key to key, so a value stored in the wrong field shows up: the ssh
// section has 11, 12 and 13.
TEST_F(ConfigFile, ReadsEveryKeyOfEverySection) {
  auto c = loadText(R"(server:
  host: 0.0.0.0
  port: 8000
  web_port: 5173
  mode: debug
  show_status_bar: false
  disable_gpu: true
web:
  host: old.example
  port: 3000
ssh:
  timeout: 11
  max_sessions: 12
  keep_alive: true
  alive_interval: 13
auth:
  enable_mfa: true
  secret_key: s3cret
  token_expiry: 48
  api_token: tok
log:
  level: debug
  format: text
  output: file
update:
  enabled: true
  check_url: https://u.example/check
  download_url: https://u.example/download
  timeout: 7
terminal:
  font_family: Fira Code
  font_size: 16
  font_weight: bold
  line_height: 1.5
  letter_spacing: 0.25
  cursor_style: bar
  cursor_blink: true
)");
  ASSERT_TRUE(c) << c.error().message();
  // Needs no zeroing first, because each section is assigned below.
  Config want;
  want.server = {.host = "0.0.0.0",
                 .port = 8000,
                 .webPort = 5173,
                 .mode = "debug",
                 .showStatusBar = false,
                 .disableGpu = true};
  // The old web section is kept in memory next to server.web_port. Since web_port is set to 5173,
  // the old port 3000 does not replace it.
  want.web = std::make_shared<WebConfig>(WebConfig{.host = "old.example", .port = 3000});
  want.ssh = {.timeout = 11, .maxSessions = 12, .keepAlive = true, .aliveInterval = 13};
  // One key in the file fills two fields each for the secret and the token. They differ only once
  // the environment or the running program changes the value in use.
  want.auth = {.enableMfa = true,
               .secretKey = "s3cret",
               .tokenExpiry = 48,
               .apiToken = "tok",
               .fileSecretKey = "s3cret",
               .fileApiToken = "tok"};
  want.log = {.level = "debug", .format = "text", .output = "file"};
  want.update =
      std::make_shared<UpdateConfig>(UpdateConfig{.enabled = true,
                                                  .checkUrl = "https://u.example/check",
                                                  .downloadUrl = "https://u.example/download",
                                                  .timeout = 7});
  want.terminal = {.fontFamily = "Fira Code",
                   .fontSize = 16,
                   .fontWeight = "bold",
                   .lineHeight = 1.5,
                   .letterSpacing = 0.25,
                   .cursorStyle = "bar",
                   .cursorBlink = true};
  EXPECT_EQ(*c, want);
  EXPECT_FALSE(c->isShowStatusBar());
  EXPECT_TRUE(c->isDisableGPU());
}

// An absent or null section gives all the defaults, including enabled. A section that is there,
// even an empty one, is off unless it says otherwise, while empty addresses and a timeout of 0 are
// replaced by the defaults. So "timeout: 5" alone gives enabled false, timeout 5 and both default
// addresses.
TEST_F(ConfigFile, UpdateSectionIsCreatedOrFilledIn) {
  struct Case {
    const char* name;
    const char* yaml;
    UpdateConfig want;
  };
  const UpdateConfig defaults;
  const Case cases[] = {
      {"absent", "server:\n  port: 1\n", defaults},
      {"null section", "update:\n", defaults},
      {"only enabled false",
       "update:\n  enabled: false\n",
       {.enabled = false,
        .checkUrl = kDefaultUpdateCheckUrl,
        .downloadUrl = kDefaultUpdateDownloadUrl,
        .timeout = 10}},
      {"without enabled is disabled",
       "update:\n  timeout: 5\n",
       {.enabled = false,
        .checkUrl = kDefaultUpdateCheckUrl,
        .downloadUrl = kDefaultUpdateDownloadUrl,
        .timeout = 5}},
      {"empty mapping",
       "update: {}\n",
       {.enabled = false,
        .checkUrl = kDefaultUpdateCheckUrl,
        .downloadUrl = kDefaultUpdateDownloadUrl,
        .timeout = 10}},
      {"own addresses kept",
       "update:\n  enabled: true\n  check_url: https://c\n  download_url: \"\"\n  timeout: 0\n",
       {.enabled = true,
        .checkUrl = "https://c",
        .downloadUrl = kDefaultUpdateDownloadUrl,
        .timeout = 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = loadText(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Checked with ASSERT because the next line reads through the pointer.
    ASSERT_NE(cfg->update, nullptr);
    EXPECT_EQ(*cfg->update, c.want);
  }
}

// The old web.port is used only where server.web_port is missing or 0. With 5000 and 3000 given,
// 5000 stays. A web section without a port, or a null one, leaves 0.
TEST_F(ConfigFile, LegacyWebPortFillsOnlyAZeroServerWebPort) {
  struct Case {
    const char* yaml;
    int want;
  };
  const Case cases[] = {
      {"web:\n  port: 3000\n", 3000},
      {"server:\n  web_port: 0\nweb:\n  port: 3000\n", 3000},
      {"server:\n  web_port: 5000\nweb:\n  port: 3000\n", 5000},
      {"web:\n  host: x\n", 0},
      {"web:\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = loadText(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->server.webPort, c.want);
  }
}

// A null section counts as not written and leaves the pointer null. An empty mapping gives an
// object with default values, so code that reads web has to check the pointer first.
TEST_F(ConfigFile, NullWebSectionIsAbsentAndEmptyOneIsPresent) {
  auto nullWeb = loadText("web: ~\n");
  ASSERT_TRUE(nullWeb) << nullWeb.error().message();
  EXPECT_EQ(nullWeb->web, nullptr);
  auto emptyWeb = loadText("web: {}\n");
  ASSERT_TRUE(emptyWeb) << emptyWeb.error().message();
  ASSERT_NE(emptyWeb->web, nullptr);
  EXPECT_EQ(*emptyWeb->web, WebConfig{});
}

// Each accepted spelling, read through one key of the right type.
TEST_F(ConfigFile, AcceptsYamlScalarSpellings) {
  struct Case {
    std::string yaml;
    std::function<bool(const Config&)> check;
  };
  // Each helper returns a check that outlives the call that made it, so the wanted value is
  // captured by copy.
  auto keepAlive = [](bool want) {
    return [want](const Config& c) { return c.ssh.keepAlive == want; };
  };
  auto port = [](int want) { return [want](const Config& c) { return c.server.port == want; }; };
  // Comparing doubles with == is fine here, since these texts and the literals give the same
  // nearest value. Infinity equals itself as well. NaN does not, which is why it has a test of its
  // own.
  auto lineHeight = [](double want) {
    return [want](const Config& c) { return c.terminal.lineHeight == want; };
  };
  auto mode = [](std::string want) {
    return [want](const Config& c) { return c.server.mode == want; };
  };
  // Compares optionals, so a status bar that is switched off and one that is not set are told
  // apart.
  auto statusBar = [](std::optional<bool> want) {
    return [want](const Config& c) { return c.server.showStatusBar == want; };
  };
  // Some results are easy to get wrong. 010 is ten, not octal; octal is written 0o17 and gives 15.
  // The text key mode takes 123 and true as they are written, but a bare null as empty text, while
  // "null" in quotes stays text. Both ends of the int range are accepted. Unknown keys and whole
  // unknown sections are passed over, and an alias may be used. The lowest int is written as a
  // subtraction because 2147483648 does not fit an int.
  const Case cases[] = {
      {"ssh: {keep_alive: true}", keepAlive(true)},
      {"ssh: {keep_alive: True}", keepAlive(true)},
      {"ssh: {keep_alive: TRUE}", keepAlive(true)},
      {"ssh: {keep_alive: yes}", keepAlive(true)},
      {"ssh: {keep_alive: Yes}", keepAlive(true)},
      {"ssh: {keep_alive: ON}", keepAlive(true)},
      {"ssh: {keep_alive: y}", keepAlive(true)},
      {"ssh: {keep_alive: false}", keepAlive(false)},
      {"ssh: {keep_alive: No}", keepAlive(false)},
      {"ssh: {keep_alive: off}", keepAlive(false)},
      {"ssh: {keep_alive: N}", keepAlive(false)},
      {"ssh: {keep_alive: !!bool true}", keepAlive(true)},
      {"ssh: {keep_alive: }", keepAlive(false)},
      {"ssh: {keep_alive: ~}", keepAlive(false)},
      {"server: {port: 42}", port(42)},
      {"server: {port: +7}", port(7)},
      {"server: {port: -5}", port(-5)},
      {"server: {port: 010}", port(10)},
      {"server: {port: 0x1f}", port(31)},
      {"server: {port: 0o17}", port(15)},
      {"server: {port: 0b11}", port(3)},
      {"server: {port: 2147483647}", port(2147483647)},
      {"server: {port: -2147483648}", port(-2147483647 - 1)},
      {"server: {port: !!int 8}", port(8)},
      {"server: {port: null}", port(0)},
      {"server: {port: ~}", port(0)},
      {"server:\n  port:\n", port(0)},
      {"terminal: {line_height: 2}", lineHeight(2)},
      {"terminal: {line_height: 1.25}", lineHeight(1.25)},
      {"terminal: {line_height: .5}", lineHeight(0.5)},
      {"terminal: {line_height: -1.}", lineHeight(-1)},
      {"terminal: {line_height: 1.5e1}", lineHeight(15)},
      {"terminal: {line_height: 0x10}", lineHeight(16)},
      {"terminal: {line_height: .inf}", lineHeight(std::numeric_limits<double>::infinity())},
      {"server: {mode: 123}", mode("123")},
      {"server: {mode: true}", mode("true")},
      {"server: {mode: \"null\"}", mode("null")},
      {"server: {mode: 'it''s'}", mode("it's")},
      {"server: {mode: null}", mode("")},
      {"server:\n  mode: |\n    two\n    lines\n", mode("two\nlines\n")},
      {"server: {show_status_bar: false}", statusBar(false)},
      {"server: {show_status_bar: true}", statusBar(true)},
      {"server: {show_status_bar: null}", statusBar(std::nullopt)},
      {"server: {show_status_bar: ~}", statusBar(std::nullopt)},
      {"server: {show_status_bar: }", statusBar(std::nullopt)},
      {"server: {port: 1, colour: red, nested: {a: [1, 2]}}", port(1)},
      {"plugins: {anything: [1, {x: y}]}\nserver: {port: 2}", port(2)},
      {"server: &s {port: 3}\nother: *s", port(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = loadText(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().message();
    // On failure this prints the configuration through PrintTo above, as YAML.
    EXPECT_TRUE(c.check(*cfg)) << testing::PrintToString(*cfg);
  }
}

// NaN is not equal even to itself, so the == checks of the table above cannot express this case.
TEST_F(ConfigFile, NanLineHeightReadsAsNan) {
  auto cfg = loadText("terminal: {line_height: .nan}");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(std::isnan(cfg->terminal.lineHeight));
}

// The YAML library would accept each of these (or keep one of two keys) without a word.
TEST_F(ConfigFile, WrongTypeOrDuplicateKeyFailsTheWholeLoad) {
  // An empty mention is found in any message, so that case checks only the prefix.
  struct Case {
    const char* yaml;
    const char* mention;  // part of the decoder's message
  };
  // A quoted "80" is text, so it is no port, and 2147483648 is one more than an int can hold.
  // Booleans are accepted in lower case, capitalised or in capitals, but not as tRUE. Duplicate
  // keys are refused even in sections the program does not know, and "port" with and without
  // quotes is the same key. The list in the last case contains itself and is stopped by the limit
  // on depth. Lines are counted from 1.
  const Case cases[] = {
      {"server:\n  port: abc\n", "line 2: server.port"},
      {"server:\n  port: \"80\"\n", "server.port"},
      {"server:\n  port: !!str 80\n", "server.port"},
      {"server:\n  port: 1.5\n", "server.port"},
      {"server:\n  port: 2147483648\n", "server.port"},
      {"server:\n  port: 99999999999999999999\n", "server.port"},
      {"server:\n  port: 0x\n", "server.port"},
      {"server:\n  port: 1_000\n", "server.port"},
      {"server:\n  port: [1]\n", "server.port"},
      {"ssh:\n  keep_alive: 5\n", "ssh.keep_alive"},
      {"ssh:\n  keep_alive: \"true\"\n", "ssh.keep_alive"},
      {"ssh:\n  keep_alive: tRUE\n", "ssh.keep_alive"},
      {"ssh:\n  keep_alive: 1\n", "ssh.keep_alive"},
      {"server:\n  show_status_bar: maybe\n", "server.show_status_bar"},
      {"server:\n  host:\n    a: 1\n", "server.host"},
      {"server:\n  host: [a, b]\n", "server.host"},
      {"terminal:\n  line_height: tall\n", "terminal.line_height"},
      {"terminal:\n  line_height: inf\n", "terminal.line_height"},
      {"terminal:\n  line_height: \"1.2\"\n", "terminal.line_height"},
      {"update:\n  enabled: sometimes\n", "update.enabled"},
      {"web:\n  port: x\n", "web.port"},
      {"server: 5\n", "server"},
      {"server: [1, 2]\n", "server"},
      {"update: yes\n", "update"},
      {"web: [1]\n", "web"},
      {"just text\n", "configuration"},
      {"- a\n- b\n", "configuration"},
      {"server: [1\n", "end of sequence flow not found"},
      {"server:\n  port: 1\n port: 2\n", ""},
      {"server:\n  port: 1\nserver:\n  port: 2\n",
       "mapping key \"server\" already defined at line 1"},
      {"server:\n  port: 1\n  port: 1\n", "line 3: mapping key \"port\" already defined at line 2"},
      {"server:\n  port: 1\n  \"port\": 2\n", "\"port\" already defined"},
      {"extra:\n  a: 1\n  a: 2\n", "\"a\" already defined"},
      {"extra:\n  - x: 1\n    x: 2\n", "\"x\" already defined"},
      {"server: {port: 1, port: 2}\n", "\"port\" already defined"},
      {"extra: &a [*a]\n", "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = loadText(c.yaml);
    // A single bad value fails the whole load; there is no partly filled configuration. If one
    // does come back, it is printed.
    ASSERT_FALSE(cfg) << testing::PrintToString(*cfg);
    const std::string& msg = cfg.error().message();
    EXPECT_TRUE(msg.starts_with("解析配置文件失败: ")) << msg;
    EXPECT_NE(msg.find(c.mention), std::string::npos) << msg;
  }
}

// The bytes ff and fe cannot occur in UTF-8. The message has to name the key that holds them.
TEST_F(ConfigFile, InvalidUtf8TextFailsTheLoad) {
  auto cfg = loadText("server:\n  mode: \xff\xfe\n");
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("server.mode: text is not valid UTF-8"), std::string::npos)
      << cfg.error().message();
}

// Each list holds ten aliases to the one before. a0 has 10 items, a1 stands for 100, and a9 for
// ten thousand million, all in ten short lines. The nesting is only ten levels deep, so the number
// of aliases followed has to be limited as well as the depth. Without that limit the test would
// not fail but run on.
TEST_F(ConfigFile, AliasBombFailsInsteadOfWalkingForever) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    // The first two places take the key and its anchor, and the ten others refer to the line
    // before. The loop therefore starts at 1, after the plain list a0.
    yaml += fmt::format("a{}: &a{} [*a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}]\n",
                        i, i, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  }
  auto cfg = loadText(yaml);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("too many aliases"), std::string::npos)
      << cfg.error().message();
}

// An empty variable counts like an unset one, so it cannot blank the secret from the file.
// Whatever is in use, fileSecretKey keeps the file's value, because that is what Save writes back.
TEST_F(ConfigFile, SecretKeyFromEnvironmentReplacesTheFileOnlyWhenNotEmpty) {
  struct Case {
    const char* env;  // null: unset
    const char* want;
  };
  const Case cases[] = {{nullptr, "from-file"}, {"", "from-file"}, {"from-env", "from-env"}};
  for (const auto& c : cases) {
    // A null pointer must not be turned into a trace text, so the unset case gets a label.
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // Lives for one round of the loop and covers the fixture's unset variable only for that time.
    ScopedEnv env(kEnv, c.env);
    auto cfg = loadText("auth:\n  secret_key: from-file\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->auth.secretKey, c.want);
    EXPECT_EQ(cfg->auth.fileSecretKey, "from-file");
  }
}

// fileSecretKey stays empty here, so a later Save has no secret from the environment to write.
TEST_F(ConfigFile, SecretKeyFromEnvironmentAppliesEvenWhenTheFileHasNone) {
  ScopedEnv env(kEnv, "from-env");
  auto cfg = loadText("server:\n  port: 1\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->auth.secretKey, "from-env");
  EXPECT_EQ(cfg->auth.fileSecretKey, "");
}

// The secret from the environment is applied by Load alone. A caller that falls back to the
// defaults gets the built-in key even when the variable is set.
TEST_F(ConfigFile, DefaultConfigNeverTakesTheEnvironmentSecret) {
  ScopedEnv env(kEnv, "from-env");
  EXPECT_EQ(defaultConfig().auth.secretKey, kDefaultSecretKey);
  EXPECT_FALSE(Load(dir_.path() / "absent.yaml"));  // the caller then uses defaultConfig()
}

// Fixes the whole text: the order of sections and keys, the indentation by four spaces, and the
// quotes around an empty value. There is no web_port line, although Save writes one when a port is
// set, as the next test shows. A key added to the configuration has to be added here too.
TEST_F(ConfigFile, SaveOfDefaultsWritesTheWholeFileInOrder) {
  Config cfg = defaultConfig();
  // An unset status bar is written as the word null instead of being left out.
  cfg.server.showStatusBar = std::nullopt;
  ASSERT_TRUE(Save(path(), cfg));
  EXPECT_EQ(readFile(path()), R"(server:
    host: 127.0.0.1
    port: 9961
    mode: release
    show_status_bar: null
    disable_gpu: false
ssh:
    timeout: 30
    max_sessions: 100
    keep_alive: true
    alive_interval: 30
auth:
    enable_mfa: false
    secret_key: replace-with-own-passphrase
    token_expiry: 24
    api_token: ""
log:
    level: info
    format: json
    output: stdout
update:
    enabled: true
    check_url: https://update.keldaro.invalid/update_check.php
    download_url: https://update.keldaro.invalid/update_download.php
    timeout: 10
terminal:
    font_family: Cascadia Code, Consolas, 'Courier New', monospace
    font_size: 14
    font_weight: normal
    line_height: 1.2
    letter_spacing: 0
    cursor_style: block
    cursor_blink: true
)");
  // A newly created file can be read and written by its owner only, since it holds the secret and
  // the token.
  EXPECT_EQ(fileMode(path()), 0600u);
}

TEST_F(ConfigFile, SaveWritesChosenPortsAndUnsetStatusBarLoadsBackUnset) {
  Config cfg = defaultConfig();
  cfg.server.port = 9975;
  cfg.server.webPort = 5173;
  cfg.server.showStatusBar = std::nullopt;
  ASSERT_TRUE(Save(path(), cfg));
  std::string text = readFile(path());
  // Searching for both lines together also checks that web_port comes directly after port, with
  // the same indentation.
  EXPECT_NE(text.find("    port: 9975\n    web_port: 5173\n"), std::string::npos) << text;
  // The unset value has to be written as null and not in YAML's short form.
  EXPECT_EQ(text.find('~'), std::string::npos) << text;
  auto back = Load(path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->server.showStatusBar, std::nullopt);
  EXPECT_EQ(back->server.webPort, 5173);
}

// Loading copies the old port 3000 to server.webPort, and saving then drops the section. The port
// survives under its new key, while the old host is lost. The caller's own object changes too, so
// a pointer to its web section must not be kept across a Save.
TEST_F(ConfigFile, SaveDropsTheLegacyWebSectionInMemoryAndInTheFile) {
  auto cfg = loadText("web:\n  host: h\n  port: 3000\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_NE(cfg->web, nullptr);
  ASSERT_TRUE(Save(path(), *cfg));
  EXPECT_EQ(cfg->web, nullptr);
  std::string text = readFile(path());
  // This search does not hit the new key, because "web_port:" has an underscore where "web:" has
  // its colon.
  EXPECT_EQ(text.find("web:"), std::string::npos) << text;
  EXPECT_NE(text.find("    web_port: 3000\n"), std::string::npos) << text;
}

// A setting changed at run time causes the whole file to be written again. The secret from the
// environment and the token made at start must not end up in it, so Save takes fileSecretKey and
// fileApiToken instead of the values in use.
TEST_F(ConfigFile, SaveKeepsTheFileSecretAndTokenNotTheOnesInUse) {
  ScopedEnv env(kEnv, "secret-from-env");
  auto cfg = loadText("auth:\n  secret_key: secret-from-file\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->auth.secretKey, "secret-from-env");
  cfg->auth.apiToken = "generated-at-start";  // what the program does when the file has none
  cfg->server.disableGpu = true;              // the change being saved
  ASSERT_TRUE(Save(path(), *cfg));

  std::string text = readFile(path());
  EXPECT_EQ(text.find("secret-from-env"), std::string::npos) << text;
  EXPECT_EQ(text.find("generated-at-start"), std::string::npos) << text;
  // Hides the first variable until the end of the test. Otherwise the load below would return the
  // environment's secret and not show what the file holds.
  ScopedEnv noEnv(kEnv, nullptr);
  auto back = Load(path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->auth.secretKey, "secret-from-file");
  EXPECT_EQ(back->auth.apiToken, "");
  EXPECT_TRUE(back->server.disableGpu);
}

// The values are chosen to be awkward: text with a colon and a hash, an address in brackets,
// nested quotes, negative numbers and the largest int. An empty log.format has to come back empty
// and not as a default.
TEST_F(ConfigFile, SaveThenLoadGivesTheSameConfiguration) {
  Config cfg;
  cfg.server = {.host = "::1",
                .port = 65535,
                .webPort = 3001,
                .mode = "debug",
                .showStatusBar = false,
                .disableGpu = true};
  cfg.ssh = {.timeout = -1, .maxSessions = 2147483647, .keepAlive = false, .aliveInterval = 5};
  // The value in use and the value from the file are equal on purpose. Save writes only the latter
  // and Load puts it in both fields, so a pair that differs could not come back the same.
  cfg.auth = {.enableMfa = true,
              .secretKey = "k: v # not a comment",
              .tokenExpiry = -24,
              .apiToken = "0x1f",
              .fileSecretKey = "k: v # not a comment",
              .fileApiToken = "0x1f"};
  cfg.log = {.level = "warn", .format = "", .output = "/var/log/keldaro.log"};
  cfg.update =
      std::make_shared<UpdateConfig>(UpdateConfig{.enabled = false,
                                                  .checkUrl = "http://[::1]:8080/c?a=1&b=2",
                                                  .downloadUrl = "https://d#frag",
                                                  .timeout = 3});
  // The small negative spacing tests that a number written with an exponent reads back as the same
  // double.
  cfg.terminal = {.fontFamily = "\"Fira Code\", 'JetBrains Mono'",
                  .fontSize = 1,
                  .fontWeight = "600",
                  .lineHeight = 0.1,
                  .letterSpacing = -1e-7,
                  .cursorStyle = "underline",
                  .cursorBlink = false};
  // Save may change its argument, so it gets a copy and cfg stays as the value to compare with.
  Config saved = cfg;
  ASSERT_TRUE(Save(path(), saved));
  auto back = Load(path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg) << readFile(path());
}

TEST_F(ConfigFile, TextThatYamlWouldMisreadIsQuotedOnSave) {
  // The list has words and numbers that YAML would take for another type, spaces at either end,
  // characters with a meaning in YAML, control characters, Unicode line breaks, a byte order mark
  // and the two document markers. Written bare, "null" would come back as empty text. The byte
  // order mark and "bom" are separate literals because the b would otherwise be read as part of
  // the hex escape before it.
  const std::string texts[] = {"",
                               "true",
                               "No",
                               "y",
                               "null",
                               "~",
                               "NULL",
                               "123",
                               "-5",
                               "0x1f",
                               "1e3",
                               ".5",
                               ".inf",
                               ".nan",
                               " lead",
                               "trail ",
                               "a: b",
                               "ends:",
                               "x #y",
                               "#hash",
                               "line\nbreak",
                               "tab\there",
                               "cr\r",
                               "bell\a",
                               "del\x7f",
                               "quote\" back\\slash",
                               "'single'",
                               "-dash",
                               "- item",
                               "?q",
                               "[x]",
                               "{y}",
                               "*star",
                               "&anchor",
                               "!tag",
                               "%pct",
                               "@at",
                               "`tick",
                               "|pipe",
                               ">fold",
                               ",comma",
                               "中文 text",
                               "nel\xc2\x85",
                               "c1\xc2\x9f",
                               "ls\xe2\x80\xa8",
                               "ps\xe2\x80\xa9",
                               "\xef\xbb\xbf"
                               "bom",
                               "--- doc",
                               "..."};
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::Message() << "[" << t << "]");
    Config cfg = defaultConfig();
    cfg.server.mode = t;
    // Save writes this field and not apiToken. Load then fills both from the file, so the check
    // below can read apiToken.
    cfg.auth.fileApiToken = t;
    ASSERT_TRUE(Save(path(), cfg));
    auto back = Load(path());
    ASSERT_TRUE(back) << back.error().message() << "\n" << readFile(path());
    EXPECT_EQ(back->server.mode, t) << readFile(path());
    EXPECT_EQ(back->auth.apiToken, t) << readFile(path());
  }
}

// The text is checked before the file is written, so a refused save leaves no file behind. The
// error names the key with the bad text and has a prefix of its own, different from that of a
// failed write.
TEST_F(ConfigFile, SaveRefusesTextThatIsNotUtf8) {
  Config cfg = defaultConfig();
  cfg.log.output = "bad\xff";
  auto saved = Save(path(), cfg);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("序列化配置文件失败: "))
      << saved.error().message();
  EXPECT_NE(saved.error().message().find("log.output"), std::string::npos)
      << saved.error().message();
  EXPECT_FALSE(fs::exists(path()));
}

// Save does not create missing folders; it reports a write error.
TEST_F(ConfigFile, SaveIntoMissingFolderFailsWithWriteError) {
  Config cfg = defaultConfig();
  auto saved = Save(dir_.path() / "no-such-folder" / "config.yaml", cfg);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("写入配置文件失败: ")) << saved.error().message();
}

// A directory is listed in no particular order, so the names are sorted before they are compared.
// Comparing the whole list also catches a leftover file whose name the test does not know.
std::vector<std::string> folderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The new text goes to a temporary file that is then renamed over the old one, and the rename has
// to leave a single file. Port 1 from the old file is gone, since Save replaces the content and
// does not merge with it.
TEST_F(ConfigFile, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
  dir_.write("config.yaml", "server:\n  port: 1\n");
  Config cfg = defaultConfig();
  ASSERT_TRUE(Save(path(), cfg));
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"config.yaml"});
  auto back = Load(path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->server.port, 9961);
}

// The save gets as far as its temporary file and fails only at the last step, so this tests that
// it tidies up on the error path. The folder standing in the way must be left as it was.
TEST_F(ConfigFile, FailedSaveLeavesNoTemporaryFile) {
  fs::create_directory(path());  // a folder where the file should go: the rename fails
  Config cfg = defaultConfig();
  auto saved = Save(path(), cfg);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("写入配置文件失败: ")) << saved.error().message();
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"config.yaml"});
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(ConfigFile, SaveKeepsThePermissionsOfAnExistingFile) {
  dir_.write("config.yaml", "");
  fs::permissions(path(), fs::perms(0600));
  Config cfg = defaultConfig();
  ASSERT_TRUE(Save(path(), cfg));
  EXPECT_EQ(fileMode(path()), 0600u);
}

// A rename onto the link would replace the link itself with a plain file, so Save has to work on
// the file the link leads to. The link is relative and resolves within the folder it is in.
TEST_F(ConfigFile, SaveThroughASymbolicLinkReplacesItsTarget) {
  dir_.write("real.yaml", "");
  fs::create_symlink("real.yaml", path());
  Config cfg = defaultConfig();
  cfg.server.port = 1234;
  ASSERT_TRUE(Save(path(), cfg));
  EXPECT_TRUE(fs::is_symlink(path()));
  // Read under its real name, so the new port is shown to be in the target and not just reachable
  // through the link.
  auto back = Load(dir_.path() / "real.yaml");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->server.port, 1234);
}

}  // namespace
}  // namespace keldaro::config
