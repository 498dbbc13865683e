#pragma once
// What the real-server helpers (nginx, Apache httpd, Tomcat) share: their
// loopback ports, the placeholders of their configuration files, the wait
// until a started server answers and the bounded stop of its master.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Spawn.h"

namespace testsupport {

// The ports a server is laid out on; 0 means a free one is picked, a
// negative one that the server has no such port.
struct ServerPorts {
    int http = 0;
    int https = 0;
    int extra = 0;  // a third port (nginx: another site; Tomcat: its shutdown port)
};

// The given ports kept, the others picked free on loopback, all distinct.
ServerPorts PickPorts(ServerPorts given);

// Why the server cannot have the given ports: "port N on 127.0.0.1 is in use
// already", empty when none of them is taken. Ports left to be picked are not
// checked.
std::string TakenPorts(const ServerPorts& given, const ServerPorts& chosen);

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with);

// The text with every placeholder of the list replaced; longer placeholders
// first, so that @HTTPS@ is never read as @HTTP@ followed by "S@".
std::string ExpandPlaceholders(std::string text, std::vector<std::pair<std::string, std::string>> values);

// Whether an HTTP request to 127.0.0.1:port gets an answer (any status).
bool HttpAnswers(int port);

// Polls until the HTTP port answers, within `limit`; gives up early once
// `alive` says the server is gone after it was seen running (a daemon writes
// its pid file a moment after its starter returns). Only an answer after the
// server was seen running counts, so that a stranger on the port does not.
bool WaitUntilAnswers(int port, std::chrono::milliseconds limit, const std::function<bool()>& alive);

// How one server is started: its name for messages, the files to write once
// the ports are known, its own start command (which returns once the server
// has detached), its master's pid and its stop.
struct ServerStart {
    std::string name;
    std::function<void(const ServerPorts&)> writeFiles;
    std::vector<std::string> command;
    std::function<pid_t()> pid;  // 0 until the master is known
    std::function<void()> stop;
    platform::RunOptions options = {};
    std::chrono::milliseconds answerWait = std::chrono::seconds(20);
};

// Starts the server on the wanted ports (free ones picked for the others);
// true once it answers on the HTTP port, the ports in *chosen. A stranger may
// take a picked port between the pick and the bind, so picked ports are
// picked again; given ones are the caller's choice and fail at once when in
// use. False with the reason in *why, nothing left running.
bool StartServer(const ServerStart& server, const ServerPorts& wanted, ServerPorts* chosen, std::string* why);

// Writes the files (path below root -> text passed through expand), creating
// their folders.
void WriteFilesBelow(const std::string& root, const std::map<std::string, std::string>& files,
                     const std::function<std::string(const std::string&)>& expand);

// The pid a pid file names, 0 when there is none.
pid_t PidFromFile(const std::string& path);

// Whether the process runs (a zombie counts as ended).
bool ProcessRuns(pid_t pid);

// Asks the master to stop (ask) and waits for it to end, up to `grace`; then
// ends its process tree, all within `deadline`. True when it is gone (or
// never ran).
bool StopMaster(pid_t pid, const std::function<void()>& ask, std::chrono::milliseconds grace,
                std::chrono::milliseconds deadline);

// StopMaster on the master the pid file names now, asked by `signal`.
bool StopMasterByPidFile(const std::string& pidFile, int signal, std::chrono::milliseconds grace,
                         std::chrono::milliseconds deadline);

}  // namespace testsupport
