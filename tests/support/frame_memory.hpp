#pragma once
// What reading one frame costs in memory: a counting replacement of the global operator
// new and delete, and the frame bodies of the shapes that cost a JSON reader the most.
//
// The replacement functions are definitions: include this header in exactly one source
// file of a program, and only in a program of its own (every allocation of that program
// is counted).

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "memory_stream.hpp"

namespace test_support {

// Bytes held by operator new now, and the most held since the last reset.
inline std::atomic<std::size_t> allocated_now{0};
inline std::atomic<std::size_t> allocated_peak{0};

inline void* counted_allocation(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    std::size_t now = allocated_now += malloc_usable_size(p);
    for (std::size_t peak = allocated_peak.load(); now > peak && !allocated_peak.compare_exchange_weak(peak, now);) {
    }
    return p;
}

inline void counted_release(void* p) {
    if (!p) return;
    allocated_now -= malloc_usable_size(p);
    std::free(p);
}

// The most that `read` held at once above what was held before it began: `read` takes
// a stream holding one frame of `body` and keeps what it read until it returns.
template <class Read>
std::size_t frame_read_peak(const std::string& body, Read&& read) {
    MemoryStream stream(frame_prefix(static_cast<std::uint32_t>(body.size())) + body);
    const std::size_t before = allocated_now.load();
    allocated_peak.store(before);
    read(stream);
    return allocated_peak.load() - before;
}

struct FrameShape {
    const char* name;
    std::string body;
};

inline std::string padded_array(std::size_t size, const std::string& element) {
    std::string body = "[" + element;
    while (body.size() + element.size() + 2 <= size) body += "," + element;
    body += "]";
    return body;
}

// The shapes, each as close to `size` bytes as its elements allow (MAX_FRAME_SIZE at most).
inline std::vector<FrameShape> frame_shapes(std::size_t size) {
    std::vector<FrameShape> shapes;
    shapes.push_back({"array of small numbers", padded_array(size, "0")});
    shapes.push_back({"many short strings", padded_array(size, "\"\"")});

    std::string object = "{";
    for (std::size_t key = 0;; ++key) {
        std::string member = "\"" + std::to_string(key) + "\":0";
        if (object.size() + member.size() + 2 > size) break;
        if (key) object += ",";
        object += member;
    }
    object += "}";
    shapes.push_back({"object with many keys", object});

    // Arrays 126 deep inside the outer one: the reader's limit of 127 levels.
    shapes.push_back({"nesting at the limit", padded_array(size, std::string(126, '[') + std::string(126, ']'))});

    std::string text;
    while (text.size() < 4000) text += "明日の会議は10時からです。資料は\\\"共有\\\"フォルダにあります。\\n";
    shapes.push_back({"chat envelope",
                      "{\"data\":{\"messageId\":\"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f\",\"text\":\"" + text +
                          "\",\"type\":\"chat\"},\"deviceId\":\"0d9b7c1e-2f3a-4b5c-9d8e-7f6a5b4c3d2e\",\"version\":1}"});
    return shapes;
}

}  // namespace test_support

void* operator new(std::size_t size) {
    if (void* p = test_support::counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return test_support::counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return test_support::counted_allocation(size); }
void operator delete(void* p) noexcept { test_support::counted_release(p); }
void operator delete[](void* p) noexcept { test_support::counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { test_support::counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { test_support::counted_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { test_support::counted_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { test_support::counted_release(p); }
