#include <algorithm>
#include <climits>

#include "cert/Pemvex.h"
#include "cert/PemvexInternal.h"

std::string Base64Encode(const void* data, size_t length)
{
    PemvexErrorScope errors;
    BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* memory = BIO_new(BIO_s_mem());
    if (!chain || !memory) {
        BIO_free(memory);
        return {};
    }
    BIO_push(chain.get(), memory);
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        int chunk = static_cast<int>(std::min<size_t>(length, 1 << 20));
        if (BIO_write(chain.get(), bytes, chunk) != chunk) {
            return {};
        }
        bytes += chunk;
        length -= static_cast<size_t>(chunk);
    }
    if (BIO_flush(chain.get()) != 1) {
        return {};
    }
    std::string text = PemvexBioContents(memory);
    // The filter ends the last line with a line feed; nothing is there for no input.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

unsigned char* Base64Decode(const char* text, unsigned char* out, size_t& length)
{
    PemvexErrorScope errors;
    const size_t capacity = length;
    length = 0;
    if (text == nullptr || (out == nullptr && capacity > 0)) {
        return nullptr;
    }
    // The filter decodes a line only once it sees its line feed; text as
    // Base64Encode makes it has none after the last line.
    std::string lines(text);
    if (!lines.empty() && lines.back() != '\n') {
        lines += '\n';
    }
    if (lines.size() > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* memory = BIO_new_mem_buf(lines.data(), static_cast<int>(lines.size()));
    if (!chain || !memory) {
        BIO_free(memory);
        return nullptr;
    }
    BIO_push(chain.get(), memory);
    while (length < capacity) {
        int got = BIO_read(chain.get(), out + length,
                           static_cast<int>(std::min<size_t>(capacity - length, 1 << 20)));
        if (got <= 0) {
            return out;
        }
        length += static_cast<size_t>(got);
    }
    // A full buffer is only a result when nothing was left over: a cut-short
    // certificate would hash to a thumbprint that matches nothing.
    unsigned char extra = 0;
    return BIO_read(chain.get(), &extra, 1) > 0 ? nullptr : out;
}
