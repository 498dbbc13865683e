/*
 * Keeps one counter per named action in a map guarded by one mutex. Report reads a count, sends it
 * without holding the lock, then takes off only that amount under the lock again.
 */
#include "app/ActionCounters.h"

#include <climits>

#include "app/UsageStatClient.h"

ActionCounters::ActionCounters(std::vector<std::string> actions) : m_actions(std::move(actions)) {
    // A name given twice makes a single entry. Filling the map here is what lets Add ignore names
    // it lacks.
    for (const auto& action : m_actions) m_counts[action] = 0;
}

void ActionCounters::Add(const std::string& action, int uses) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(action);
    if (it == m_counts.end() || uses <= 0) return;
    // Saturates: with the count at INT_MAX - 1 and uses 5, INT_MAX - 1 > INT_MAX - 5, so it
    // becomes INT_MAX. The check above keeps uses above 0, so INT_MAX - uses cannot overflow.
    it->second = it->second > INT_MAX - uses ? INT_MAX : it->second + uses;
}

int ActionCounters::Count(const std::string& action) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(action);
    return it == m_counts.end() ? 0 : it->second;
}

bool ActionCounters::Report(const std::string& action, const Sender& send) {
    const int count = Count(action);
    // No lock is held during send, so Add keeps working. For example, 3 sent while 2 more arrive
    // leaves 5 - 3 = 2.
    if (count <= 0 || !send(count, action)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts[action] -= count;
    return true;
}

ActionCounters::Sender UsageStatSender(std::wstring url) {
    return [url = std::move(url)](int count, const std::string& action) {
        return UsageStatClient(url).SendUserAction(count, action);
    };
}
