#pragma once
// The byte streams a peer connection can be at a given moment: plain TCP, or a
// TLS client or server connection over such a socket. Lines and frames are
// written against Stream, so they work the same on all of them.

#include <cstddef>
#include <span>

#include "model/result.hpp"
#include "platform/socket.hpp"

namespace platform {

class Stream {
public:
    virtual ~Stream() = default;
    // Exactly out.size() bytes, or an error (time-out, reset, end of stream).
    virtual Status read_exact(std::span<std::byte> out) = 0;
    virtual Status write_all(std::span<const std::byte> data) = 0;
    // Sends what is still buffered; nothing to do on a plain socket.
    virtual Status flush() { return {}; }
};

// A connected socket in blocking mode with read and write time-outs.
class PlainStream final : public Stream {
public:
    explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}
    Status read_exact(std::span<std::byte> out) override { return platform::read_exact(socket_, out); }
    Status write_all(std::span<const std::byte> data) override { return platform::write_all(socket_, data); }

    const Socket& socket() const { return socket_; }
    Socket release() { return std::move(socket_); }

private:
    Socket socket_;
};

}  // namespace platform
