#pragma once

namespace keldaro::server {

// What the server needs of the SSH manager: closing every command window, terminal and session
// before the listener goes.
class SessionCloser {
 public:
  virtual ~SessionCloser() = default;
  virtual void CloseAll() = 0;
};

}  // namespace keldaro::server
