#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "utils/result.h"

namespace keldaro::config {

// Reads config.yaml. Errors: "读取配置文件失败: " + the read error (kind NotFound when the file
// does not exist), "解析配置文件失败: " + the decoder's error. The caller falls back to
// defaultConfig() on any error.
//
// Decoding is strict where the YAML library is lenient:
// - A key missing from the file takes the zero value of its type (empty text, 0, false, unset
//   show_status_bar), not its default; unknown keys are ignored.
// - A value of the wrong type fails the whole load: a mapping or sequence where a value belongs,
//   a section that is not a mapping, text where a number or boolean belongs.
// - A key defined twice in any mapping, known or not, fails the whole load.
// - null, `~` and an empty value take the zero value; a null `web` or `update` section is an
//   absent one. An empty file is the all-zero configuration.
// - Booleans are plain scalars spelled true/false, yes/no, on/off, y/n, each in lower case,
//   Capitalised or UPPER case. Quoted text is never a boolean or a number.
// - Integers are plain scalars: decimal with an optional sign (leading zeros stay decimal),
//   0x hexadecimal, 0o octal, 0b binary; they must fit an int. Reals also accept integers,
//   exponents and .inf/.nan.
// - Text takes any scalar's text as written (`mode: 123` is "123"); it must be valid UTF-8.
// After decoding: a legacy web.port fills a zero server.web_port; a missing update section is
// created with its defaults (enabled), a present one gets empty addresses and a zero time-out
// filled in while `enabled` stays as written (missing: false); auth.fileSecretKey and
// auth.fileApiToken keep the file's values; last, a non-empty KELDARO_SECRET_KEY replaces
// auth.secretKey.
[[nodiscard]] Result<Config> Load(const std::filesystem::path& path);

// Writes `config` whole to `path`, created with mode 0600, since it holds the passphrase and the
// token (an existing file keeps its mode).
// First drops config.web, in memory too. Sections go in the order server, ssh, auth, log,
// update, terminal, keys in their table order; server.web_port is left out when 0, an unset
// show_status_bar is written as null, secret_key and api_token are auth.fileSecretKey and
// auth.fileApiToken. The file is replaced atomically: a crash leaves the old or the new file,
// never half of one. Errors: "序列化配置文件失败: " (text that is not valid UTF-8),
// "写入配置文件失败: " + the write error.
[[nodiscard]] Result<void> Save(const std::filesystem::path& path, Config& config);

// Save in two steps, for callers that must make the text under a lock and write it after
// releasing that lock: Encode drops config.web and returns the text (errors as Save's
// serialisation), WriteEncoded writes it to `path` as Save does (errors as Save's write).
[[nodiscard]] Result<std::string> Encode(Config& config);
[[nodiscard]] Result<void> WriteEncoded(const std::filesystem::path& path, std::string_view text);

}  // namespace keldaro::config
