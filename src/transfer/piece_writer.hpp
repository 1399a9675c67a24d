#pragma once
// The second stage of a receive: pieces read from the connection are written to the
// temporary file and hashed on a thread of its own, so that decrypting, writing and hashing
// overlap. A few 64 KiB buffers circulate between the two threads; nothing more is held.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "model/result.hpp"
#include "platform/crypto.hpp"
#include "platform/fd.hpp"

namespace transfer {

class PieceWriter {
public:
    static Result<std::unique_ptr<PieceWriter>> start(std::size_t piece_size);
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // The pieces that follow go to this file, hashed from its start. No piece may be pending.
    void begin_file(const platform::UniqueFd& fd);
    // A free buffer to read the next piece into (waits while every buffer is in use).
    std::span<std::uint8_t> next_buffer();
    // Hands the first `size` bytes of the buffer from next_buffer over.
    void submit(std::size_t size);
    // The first write failure of this file so far, without waiting.
    Status failure();
    // Waits for every piece of the file: its digest, or its first write failure.
    Result<platform::Sha256Digest> finish_file();

    explicit PieceWriter(std::size_t piece_size);

private:
    static constexpr std::size_t BUFFERS = 4;
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::array<std::size_t, BUFFERS> sizes_{};
    std::uint64_t submitted_ = 0, done_ = 0;  // pieces handed over and written
    bool stop_ = false;
    const platform::UniqueFd* fd_ = nullptr;
    std::optional<std::string> error_;
    platform::Sha256 digest_;
    std::thread thread_;
};

}  // namespace transfer
