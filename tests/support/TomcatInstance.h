#pragma once
// A real Tomcat (Debian's tomcat10 with its JDK) laid out as an installed one
// in a folder of the test: CATALINA_HOME = CATALINA_BASE = that folder, with
// conf/ copied from Debian's, lib/catalina.jar copied (the other jars
// linked), bin/startup.sh and bin/shutdown.sh that reach this instance, and a
// free shutdown port, all on 127.0.0.1. It counts as started only once it
// answers over HTTP and is stopped with a bounded wait on whichever JVM holds
// its ports then. A JVM starts slowly: tests keep the number of starts small.
#include <string>
#include <vector>

#include "support/ServerRun.h"

namespace testsupport {

class TomcatInstance {
public:
    // The root is `folder` (nothing is written before Prepare or Start).
    explicit TomcatInstance(const std::string& folder);
    ~TomcatInstance();
    TomcatInstance(const TomcatInstance&) = delete;
    TomcatInstance& operator=(const TomcatInstance&) = delete;

    // Whether Debian's Tomcat is installed here.
    static bool Available();

    // Lays the instance out on the ports (as Start does) with conf/server.xml
    // made from the text, for a Tomcat that something else starts.
    void Prepare(const std::string& serverXml, ServerPorts ports = {});
    // Starts Tomcat on the given ports or free ones (extra: the shutdown
    // port) with conf/server.xml made from the text: @ROOT@, @HTTP@, @HTTPS@
    // and @SHUTDOWN@ are replaced. True once it answers on the HTTP port;
    // false with the reason (and the log) when it does not within a bounded
    // time. Picked ports a stranger takes in between are picked again; a
    // given port in use fails at once.
    bool Start(const std::string& serverXml, std::string* why = nullptr, ServerPorts ports = {});
    // bin/shutdown.sh, a bounded wait for the JVM, then the JVM is killed.
    void Stop();
    // server.xml and the tail of logs/catalina.out, for failure messages.
    std::string Diagnostics() const;

    const std::string& Root() const { return root_; }
    const std::string& ServerXml() const { return serverXml_; }
    int HttpPort() const { return ports_.http; }
    int HttpsPort() const { return ports_.https; }

private:
    void Layout();
    void WriteServerXml(const std::string& serverXml);
    // Its scripts run with a clean environment in a session of their own.
    std::vector<std::string> ScriptCommand(const std::string& name) const;
    platform::RunOptions ScriptOptions() const;
    int JvmPid() const;

    std::string root_;
    std::string serverXml_;
    ServerPorts ports_;
};

}  // namespace testsupport
