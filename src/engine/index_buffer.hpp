#pragma once

#include <cstddef>
#include <cstdint>

namespace linkgen {

// A growable array of node indices in memory from std::malloc: the edge
// buffers of a share and the merged results alike. It grows with realloc,
// which moves a large block's pages instead of copying them (and never holds
// the old and the new block at once), and its block can be handed on whole,
// to a result (a share whose edges are the whole result is not copied) or to
// an owner that releases it with std::free.
class IndexBuffer {
   public:
    IndexBuffer() = default;
    IndexBuffer(const IndexBuffer& other);
    IndexBuffer& operator=(const IndexBuffer& other);
    IndexBuffer(IndexBuffer&& other) noexcept;
    IndexBuffer& operator=(IndexBuffer&& other) noexcept;
    ~IndexBuffer();

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t* data() { return data_; }
    const std::uint32_t* data() const { return data_; }
    const std::uint32_t* begin() const { return data_; }
    const std::uint32_t* end() const { return data_ + size_; }
    std::uint32_t operator[](std::size_t i) const { return data_[i]; }

    // Room for `capacity` entries in all (std::bad_alloc if there is none).
    void reserve(std::size_t capacity);
    // Makes room for `count` more entries and counts them in: the caller
    // writes them at the pointer returned.
    std::uint32_t* extend(std::size_t count);
    void push_back(std::uint32_t value) { *extend(1) = value; }
    // Appends `count` copies of value, or the `count` entries at `values`.
    void append(std::size_t count, std::uint32_t value);
    void append(const std::uint32_t* values, std::size_t count);
    void clear() { size_ = 0; }
    // Gives back the unused tail of the block.
    void shrink_to_fit();
    // The block, to be released with std::free by the caller; the buffer is
    // left empty.
    std::uint32_t* release();

    friend bool operator==(const IndexBuffer& a, const IndexBuffer& b);
    friend bool operator!=(const IndexBuffer& a, const IndexBuffer& b) { return !(a == b); }

   private:
    std::uint32_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace linkgen
