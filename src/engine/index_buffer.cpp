/*
 * Manages one heap block under the rule that size_ never exceeds capacity_. Growth goes through
 * extend, which picks a new capacity and leaves the allocation to reserve; both appends and the
 * copy operations build on it. Blocks come from realloc and go back through free, so an owner that
 * takes one from release can free it the same way.
 */
#include "engine/index_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace linkgen {

IndexBuffer::IndexBuffer(const IndexBuffer& other) { append(other.data_, other.size_); }

IndexBuffer& IndexBuffer::operator=(const IndexBuffer& other) {
    if (this != &other) {
        clear();
        append(other.data_, other.size_);
    }
    return *this;
}

IndexBuffer::IndexBuffer(IndexBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

IndexBuffer& IndexBuffer::operator=(IndexBuffer&& other) noexcept {
    // Without this test a self-move would free the block and then keep the dangling pointer.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

IndexBuffer::~IndexBuffer() { std::free(data_); }

void IndexBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t)) {
        throw std::bad_alloc();
    }
    // The result goes to a local first: a failed realloc leaves the old block valid, and data_
    // must still own it when the exception leaves.
    void* grown = std::realloc(data_, capacity * sizeof(std::uint32_t));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    data_ = static_cast<std::uint32_t*>(grown);
    capacity_ = capacity;
}

std::uint32_t* IndexBuffer::extend(std::size_t count) {
    if (count > capacity_ - size_) {
        if (count > std::numeric_limits<std::size_t>::max() - size_) {
            throw std::bad_alloc();
        }
        // At least doubling while small, as a vector would, so that appends
        // one at a time take amortised constant time.
        const std::size_t doubled = capacity_ > std::numeric_limits<std::size_t>::max() / 2
                                        ? std::numeric_limits<std::size_t>::max()
                                        : 2 * capacity_;
        // With capacity 8 and size 7, a count of 3 wants 10 and gets 16, while a count of 20 gets
        // 27.
        const std::size_t wanted = size_ + count;
        reserve(wanted > doubled ? wanted : doubled);
    }
    std::uint32_t* const at = data_ + size_;
    size_ += count;
    return at;
}

void IndexBuffer::append(std::size_t count, std::uint32_t value) {
    std::uint32_t* const at = extend(count);
    for (std::size_t i = 0; i < count; ++i) {
        at[i] = value;
    }
}

void IndexBuffer::append(const std::uint32_t* values, std::size_t count) {
    // An empty source may have a null pointer, which memcpy must not be given even for zero bytes.
    if (count != 0) {
        std::memcpy(extend(count), values, count * sizeof(std::uint32_t));
    }
}

void IndexBuffer::shrink_to_fit() {
    if (size_ == capacity_) {
        return;
    }
    // realloc to zero bytes has no portable meaning, so an empty buffer frees its block outright.
    if (size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return;
    }
    void* shrunk = std::realloc(data_, size_ * sizeof(std::uint32_t));
    if (shrunk != nullptr) {
        data_ = static_cast<std::uint32_t*>(shrunk);
        capacity_ = size_;
    }
}

std::uint32_t* IndexBuffer::release() {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
}

bool operator==(const IndexBuffer& a, const IndexBuffer& b) {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_ * sizeof(std::uint32_t)) == 0);
}

}  // namespace linkgen
