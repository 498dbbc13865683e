#pragma once
// A real runit supervisor for tests: a temporary machine root (VANTREO_ROOT
// points at it while the object lives) with runsvdir watching its
// etc/service folder. Everything it started is ended on destruction.
#include <sys/types.h>

#include <optional>
#include <string>

class RunitSupervisor {
public:
    RunitSupervisor();
    ~RunitSupervisor();
    RunitSupervisor(const RunitSupervisor&) = delete;
    RunitSupervisor& operator=(const RunitSupervisor&) = delete;

    // False (with the reason) when runsvdir is missing or did not start.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The temporary machine root, ending with "/".
    const std::string& root() const { return root_; }

private:
    std::string root_;
    std::string error_;
    pid_t runsvdir_ = -1;
    std::optional<std::string> savedRoot_;
};
