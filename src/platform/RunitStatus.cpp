/*
 * Decodes the 20-byte record runsv keeps in supervise/status into a RunitStatus, and reads that
 * record from a service folder. ReadRunitStatus makes a single read and passes the bytes to
 * ParseRunitStatus, which turns away any record of the wrong length or with values out of range.
 */
#include "platform/RunitStatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/UniqueFd.h"

namespace platform {

namespace {
constexpr std::size_t kRecordSize = 20;
}  // namespace

std::optional<RunitStatus> ParseRunitStatus(std::string_view record) {
    // TAI64N of the last change (12), pid little-endian (4), paused, want
    // ('u' or 'd'), term flag, state (0 down, 1 run, 2 finish).
    if (record.size() != kRecordSize) return std::nullopt;
    const auto byte = [&record](std::size_t i) { return static_cast<unsigned char>(record[i]); };
    const char want = record[17];
    // Byte 17 must be 'u' or 'd' and byte 19 must be 0 to 2; the term flag in byte 18 is not read.
    if ((want != 'u' && want != 'd') || byte(19) > 2) return std::nullopt;
    RunitStatus status;
    std::memcpy(status.changed.data(), record.data(), status.changed.size());
    // Example: bytes 12 to 15 of 0x39 0x30 0x00 0x00 give 0x3039, which is 12345. Byte 15 is
    // widened before the shift by 24 so the shift never reaches the sign bit of an int.
    const std::uint32_t pid = byte(12) | (byte(13) << 8) | (byte(14) << 16) | (static_cast<std::uint32_t>(byte(15)) << 24);
    // Values above the largest positive 32-bit int would not fit pid_t as a positive id.
    if (pid > 0x7fffffffu) return std::nullopt;
    status.pid = static_cast<pid_t>(pid);
    status.paused = byte(16) != 0;
    status.wantUp = want == 'u';
    status.state = byte(19) == 1 ? RunitStatus::State::Run
                   : byte(19) == 2 ? RunitStatus::State::Finish
                                   : RunitStatus::State::Down;
    return status;
}

std::optional<RunitStatus> ReadRunitStatus(const std::string& dir, int* error) {
    if (error) *error = 0;
    // runsv replaces the record by rename: one read sees one whole record.
    UniqueFd fd(::open((dir + "/supervise/status").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (error) *error = errno;
        return std::nullopt;
    }
    // One byte beyond a record, so a longer file reads 21 bytes and fails the size check instead
    // of passing as a record.
    char buffer[kRecordSize + 1];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    std::optional<RunitStatus> status = ParseRunitStatus(std::string_view(buffer, static_cast<std::size_t>(n)));
    // Bytes that were read but form no record, an empty file included, give EINVAL.
    if (!status && error) *error = EINVAL;
    return status;
}

}  // namespace platform
