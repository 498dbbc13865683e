#pragma once
// Tomcat binds its ports while it initialises, then deploys its applications
// and only then starts its connectors: until then a port it listens on takes
// connections and answers none. Whether it runs is told by an answer.
#include <chrono>
#include <functional>
#include <vector>

// Waits until every port answers a request on the address it is listened on
// (any reply, or the connection closed by the server, within `tryMs`), until
// `until` or while `alive` says the server still runs. False with the port
// that did not answer in *silent otherwise.
bool WaitUntilTomcatAnswers(const std::vector<int>& ports, std::chrono::steady_clock::time_point until, int tryMs,
                            const std::function<bool()>& alive, int* silent);
