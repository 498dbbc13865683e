#pragma once
// A real runit supervisor for tests: a temporary machine root (VANTREO_ROOT
// points at it while the object lives) with runsvdir watching its
// etc/service folder. Everything it started is ended on destruction.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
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
    // Writes etc/sv/<name>/run and links the folder into etc/service, where
    // runsvdir starts it; returns the service folder.
    std::string AddService(const std::string& name, const std::string& runScript) const;

private:
    std::string root_;
    std::string error_;
    pid_t runsvdir_ = -1;
    std::optional<std::string> savedRoot_;
};

// The master that `pidFile` names, once runsv is its parent (its runsv in
// *runsv); 0 when it is not so within `wait`.
pid_t MasterUnderRunsv(const std::string& pidFile, pid_t* runsv,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// After a restart through the supervisor: the pid file names a new master
// (not `before`) whose parent is still `runsv`; its pid in *now.
::testing::AssertionResult RestartedUnderRunsv(const std::string& pidFile, pid_t runsv, pid_t before, pid_t* now);
