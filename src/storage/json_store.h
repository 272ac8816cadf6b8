#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "utils/file_io.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace keldaro::storage {

// A value kept in one JSON file and rewritten whole on every change.
//
// Loading is tolerant: a missing file or a JSON null gives the empty value, and `decode` makes
// what it can of a document that parses (so one bad field or element loses only itself). A file
// that is not JSON at all is first kept beside it as "<name>.bad", so the next save cannot
// destroy what the user had, and the store starts empty.
//
// Saving writes `encode(value)` with two-space indentation to a sibling temporary file, syncs it
// and renames it over the file: a crash leaves the old file or the new one, and the temporary
// files of saves cut short that way are removed when the store next loads. A new file gets
// `mode`; a store that holds secrets sets it again on every save, so that a file left readable
// to others does not go on holding them.
//
// Thread safety: every member may be called from any thread. Readers share mu_; a change holds it
// exclusively while it edits and encodes, then writes the file under fileMu_ alone, so readers
// never wait for the disk and an older text never overwrites a newer one.
template <class Value>
class JsonStore {
 public:
  struct Options {
    std::filesystem::path file;
    std::filesystem::perms mode = std::filesystem::perms(0600);
    // True: every save sets `mode`. False: an existing file keeps the mode it has.
    bool holdsSecrets = true;
    // A parsed document (never null) to a value; must not throw.
    std::function<Value(const nlohmann::json&)> decode;
    std::function<nlohmann::ordered_json(const Value&)> encode;
  };

  explicit JsonStore(Options options) : options_(std::move(options)) { load(); }
  JsonStore(const JsonStore&) = delete;
  JsonStore& operator=(const JsonStore&) = delete;

  // Runs `read` on the value under the shared lock and returns what it returns. `read` must not
  // call back into the store.
  template <class F>
  auto read(F&& read) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(read)(std::as_const(value_));
  }

  // Runs `change` on the value under the exclusive lock, then saves. `change` returns void, or a
  // Result<void> whose failure leaves the store untouched and unsaved; it must not call back into
  // the store. A failed save is returned; the change stays in memory, as the next save will
  // write it.
  template <class F>
  [[nodiscard]] Result<void> update(F&& change) {
    std::string text;
    uint64_t generation = 0;
    {
      std::unique_lock lock(mu_);
      Value edited = value_;
      if constexpr (std::is_void_v<std::invoke_result_t<F, Value&>>) {
        std::forward<F>(change)(edited);
      } else {
        auto r = std::forward<F>(change)(edited);
        if (!r) return r;
      }
      auto encoded = utils::encodeJsonIndented(options_.encode(edited));
      if (!encoded) return fail(std::move(encoded.error()));
      value_ = std::move(edited);
      text = std::move(*encoded);
      generation = ++generation_;
    }
    std::lock_guard fileLock(fileMu_);
    if (generation < written_) return {};  // a newer text is already on disk
    auto saved = utils::replaceFileAtomically(options_.file, text, options_.mode,
                                              options_.holdsSecrets ? utils::ExistingMode::Replace
                                                                    : utils::ExistingMode::Keep);
    if (saved) written_ = generation;
    return saved;
  }

  const std::filesystem::path& file() const { return options_.file; }

 private:
  void load() {
    // Nothing saves before the constructor returns, so every temporary found here is a dead one.
    if (int removed = utils::removeStaleTemporaries(options_.file); removed > 0) {
      spdlog::info("[Storage] 已删除 {} 个中断保存留下的临时文件: {}", removed, options_.file.string());
    }
    auto text = utils::readWholeFile(options_.file);
    if (!text) {
      if (!text.error().is(ErrorKind::NotFound)) {
        spdlog::warn("[Storage] 读取 {} 失败: {}", options_.file.string(), text.error().message());
      }
      return;
    }
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) {
      auto bad = options_.file;
      bad += ".bad";
      std::error_code ec;
      std::filesystem::copy_file(options_.file, bad, std::filesystem::copy_options::overwrite_existing, ec);
      if (!ec) ::chmod(bad.c_str(), static_cast<mode_t>(options_.mode));
      spdlog::warn("[Storage] {} 不是有效的 JSON，已另存为 {}，以空内容启动", options_.file.string(), bad.string());
      return;
    }
    if (doc.is_null()) return;
    value_ = options_.decode(doc);
  }

  const Options options_;
  // Guards value_ and generation_. Never held across file I/O.
  mutable std::shared_mutex mu_;
  Value value_{};
  uint64_t generation_ = 0;
  // Guards written_ and orders the file writes; taken after mu_ is released, never with it.
  std::mutex fileMu_;
  uint64_t written_ = 0;
};

}  // namespace keldaro::storage
