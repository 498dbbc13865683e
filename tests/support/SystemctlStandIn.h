#pragma once
// A stand-in for systemctl, for the systemd backend on machines that systemd
// does not run (the test machines): a script that answers "show" from a table
// the test sets, starts and stops a make-believe unit, and notes every call.
// It is bound over the system's systemctl in a private mount namespace only,
// where the product finds it as it finds the real one; nothing outside that
// namespace sees it.
#include <string>
#include <vector>

namespace testsupport {

class SystemctlStandIn {
public:
    // folder: a folder of the test's for the script and what it notes.
    explicit SystemctlStandIn(std::string folder);

    // What each "show" answers, in order, the last one again for every later
    // call: "fail" (no answer, a failed exit), "garbage" (no properties, a
    // clean exit), "not-found" (the unit is not known), or the KillMode the
    // loaded unit reports ("control-group", "process", ...).
    void SetAnswers(const std::vector<std::string>& answers);
    // Every call's arguments, one string each, in order.
    std::vector<std::string> Calls() const;
    // Whether a stop of the unit was asked for ("systemctl stop ...").
    bool StopAsked() const;

    // Binds the script over the system's systemctl for this process and its
    // children, in a mount namespace of their own; call while the process
    // has one thread. False with the reason otherwise.
    bool BindForThisProcess(std::string* why) const;
    // argv run with the script bound so, in a mount namespace of its own.
    std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

private:
    std::string folder_;
};

}  // namespace testsupport
