#pragma once
// Click counts per action, reported to the feedback endpoint by a worker
// thread while the user keeps clicking. A report takes off only what it sent,
// so clicks made while it is under way stay for the next one.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ActionCounters {
public:
    // Sends `count` uses of `action`; true when the endpoint confirmed them.
    using Sender = std::function<bool(int count, const std::string& action)>;

    // The actions counted, in the order a report pass visits them.
    explicit ActionCounters(std::vector<std::string> actions);

    // Counts one more use (stays at the largest 32-bit count instead of
    // wrapping). An action not named at construction is ignored.
    void Add(const std::string& action, int uses = 1);
    int Count(const std::string& action) const;
    const std::vector<std::string>& Actions() const { return m_actions; }

    // When the action's count is above 0, sends it and, when confirmed, takes
    // the sent count off. False when nothing was due or the send failed.
    bool Report(const std::string& action, const Sender& send);

private:
    std::vector<std::string> m_actions;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_counts;
};

// The sender for the real endpoint: one UsageStatClient per report.
ActionCounters::Sender UsageStatSender(std::wstring url);
