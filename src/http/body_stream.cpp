/*
 * Drains a BodyStream into one string through a 32 KiB stack buffer, refusing the piece that would
 * pass the limit before storing it.
 */
#include "http/body_stream.h"

#include <array>

namespace keldaro::http {

Result<std::string> readAll(BodyStream& body, std::size_t limit) {
  std::string out;
  std::array<char, 32 * 1024> buf;
  while (true) {
    auto n = body.read(buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return out;
    if (out.size() + *n > limit) return fail(Error("request body too large", ErrorKind::InvalidArgument).withCode(413));
    out.append(buf.data(), *n);
  }
}

Result<std::string> BodyStream::readWhole() { return readAll(*this); }

}  // namespace keldaro::http
