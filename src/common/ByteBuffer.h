#pragma once
// Owns one heap byte array, such as the bytes of a certificate.
#include <cstddef>
#include <memory>

class ByteBuffer {
public:
    ByteBuffer() = default;
    // A zero-filled array of size bytes.
    explicit ByteBuffer(std::size_t size);
    ByteBuffer(const void* data, std::size_t size);

    unsigned char* Data() { return data_.get(); }
    const unsigned char* Data() const { return data_.get(); }
    std::size_t Size() const { return size_; }
    bool Empty() const { return data_ == nullptr; }
    // Releases the array, if there is one; the buffer is then empty.
    void Free();

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
};
