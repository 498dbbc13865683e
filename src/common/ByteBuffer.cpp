/*
 * Allocates, fills and releases the one byte array a ByteBuffer owns.
 */
#include "common/ByteBuffer.h"

#include <cstring>

// The trailing () zero-fills; size 0 still allocates, so Empty() is false.
ByteBuffer::ByteBuffer(std::size_t size) : data_(new unsigned char[size]()), size_(size) {}

ByteBuffer::ByteBuffer(const void* data, std::size_t size) : ByteBuffer(size) {
    if (size != 0) std::memcpy(data_.get(), data, size);
}

void ByteBuffer::Free() {
    data_.reset();
    size_ = 0;
}
