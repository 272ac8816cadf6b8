#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keldaro::test {

// A blocking WebSocket client on 127.0.0.1, for tests. One thread at a time.
class WsClient {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };

  WsClient();
  ~WsClient();
  // Connects and upgrades; on refusal returns false and status() holds the answer's status.
  bool connect(uint16_t port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  int status() const { return status_; }
  bool send(const std::string& data, bool text = true);
  // The next message, or nullopt when the connection ended (closeCode() then tells how).
  std::optional<Message> read();
  std::optional<uint16_t> closeCode() const { return closeCode_; }
  void close(uint16_t code = 1000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::optional<uint16_t> closeCode_;
};

}  // namespace keldaro::test
