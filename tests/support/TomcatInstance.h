#pragma once
// A real Tomcat (Debian's tomcat10 with its JDK) laid out as an installed one
// in a folder of the test: CATALINA_HOME = CATALINA_BASE = that folder, with
// conf/ copied from Debian's, lib/catalina.jar copied (the other jars
// linked), bin/startup.sh and bin/shutdown.sh that reach this instance, and a
// free shutdown port, all on 127.0.0.1. A JVM starts slowly: tests keep the
// number of starts small.
#include <string>

namespace testsupport {

class TomcatInstance {
public:
    // root: an existing empty folder, ending with "/" (CATALINA_HOME); base:
    // another one for CATALINA_BASE (conf/, logs/, webapps/), empty for the
    // root itself.
    explicit TomcatInstance(std::string root, std::string base = "");
    ~TomcatInstance();
    TomcatInstance(const TomcatInstance&) = delete;
    TomcatInstance& operator=(const TomcatInstance&) = delete;

    // Whether Debian's Tomcat is installed here.
    static bool Available();

    // Lays the instance out on free ports with conf/server.xml made from
    // the text (as Start does), for a Tomcat that something else starts.
    void Prepare(const std::string& serverXml);
    // Starts Tomcat on free ports with conf/server.xml made from the text:
    // @HTTP@, @HTTPS@ and @SHUTDOWN@ stand for the ports. Counts it started
    // once the HTTP port answers; false with the reason (and the log) when it
    // does not within a bounded time.
    bool Start(const std::string& serverXml, std::string* why);
    // bin/shutdown.sh, a bounded wait for the JVM, then the JVM is killed.
    void Stop();
    // Where Start waits for the HTTP port (default 127.0.0.1): a Connector
    // bound to another address.
    void SetHttpAddress(std::string address) { httpAddress_ = std::move(address); }
    // The tail of logs/catalina.out, for a failed test.
    std::string Logs() const;

    const std::string& Root() const { return root_; }
    const std::string& Base() const { return base_; }
    const std::string& ServerXml() const { return serverXml_; }
    int HttpPort() const { return httpPort_; }
    int HttpsPort() const { return httpsPort_; }

private:
    void Layout();
    bool RunScript(const std::string& name, std::string* output);
    int JvmPid() const;

    bool HttpPortAccepts() const;

    std::string root_, base_;
    std::string httpAddress_ = "127.0.0.1";
    std::string serverXml_;
    int httpPort_ = 0, httpsPort_ = 0, shutdownPort_ = 0;
};

}  // namespace testsupport
