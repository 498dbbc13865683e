#pragma once
// What runsv records of its service in supervise/status: read directly, so
// that a caller sees what runsv has taken in, not what sv was asked. sv
// leaves out a request whose wish the record already shows, and a runsv
// pausing between restarts of a crashing service takes its control pipe in
// only afterwards: an "up" sent right after a "down" is then lost.
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct RunitStatus {
    enum class State { Down, Run, Finish };
    State state = State::Down;
    pid_t pid = 0;        // the service's process while one runs
    bool wantUp = false;  // what runsv was last told (or starts with: "normally up")
    bool paused = false;
    // When the state last changed (TAI64N): another run of the service has
    // another stamp even where the system gives its process an old id.
    std::array<unsigned char, 12> changed{};

    bool Running() const { return state == State::Run && pid > 0; }
};

// The 20-byte record; nothing when it is not one.
std::optional<RunitStatus> ParseRunitStatus(std::string_view record);

// The record of the service folder `dir`; nothing (with the errno value in
// *error) when it cannot be read or is no record.
std::optional<RunitStatus> ReadRunitStatus(const std::string& dir, int* error = nullptr);

}  // namespace platform
