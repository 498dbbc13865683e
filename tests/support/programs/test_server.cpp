// Lays out and starts one real server from the test helpers, for the demo
// (and by hand), or stops it again:
//   test_server start nginx|apache --folder DIR [--http N] [--https N] [--site NAME]
//   test_server stop nginx|apache --folder DIR
// The site NAME (default site.test) and its www twin are served over HTTP
// from the server's own site folder; the HTTPS port is left to the
// deployment. Ports not given are picked free on loopback. A started server
// keeps running after the program ends.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/ApacheServer.h"
#include "support/NginxServer.h"
#include "support/TestGatewaySite.h"

namespace {

using testsupport::ApacheServer;
using testsupport::NginxServer;
using Files = std::map<std::string, std::string>;

struct Options {
    std::string mode, server, folder, site = "site.test";
    testsupport::ServerPorts ports;
};

int Usage() {
    std::cerr << "usage: test_server start nginx|apache --folder DIR [--http N] [--https N] [--site NAME]\n"
                 "       test_server stop nginx|apache --folder DIR\n";
    return 2;
}

bool ParsePort(const std::string& text, int* port) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

// The name goes into the configuration files: a host name only.
bool IsHostName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Files NginxSite(const NginxServer& nginx, const std::string& site) {
    return {{"conf/nginx.conf", nginx.Conf("\n    server {\n        listen       @HTTP@;\n"
                                           "        server_name  " + site + " www." + site + ";\n"
                                           "        location / {\n            root   html;\n"
                                           "            index  index.html;\n        }\n    }\n")}};
}

Files ApacheSite(const ApacheServer& apache, const std::string& site) {
    return {{"conf/httpd.conf", apache.BaseConf() + "Listen @HTTP@\nServerName " + site +
                                    "\nDocumentRoot \"@ROOT@/htdocs\"\nInclude conf/extra/httpd-vhosts.conf\n"},
            {"conf/extra/httpd-vhosts.conf", "<VirtualHost *:@HTTP@>\n    ServerName " + site +
                                                 "\n    ServerAlias www." + site +
                                                 "\n    DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"}};
}

// Starts the server (its plain site says which server it is) and leaves it running.
template <typename Server>
int Start(Server& server, const Options& o, const Files& files, const std::string& site, const char* name) {
    server.Layout();
    testsupport::WriteFileForTest(server.Root() + site, o.site + " served by the sandboxed " + name + "\n");
    std::string why;
    if (!server.Start(files, &why, o.ports)) {
        std::cerr << "test_server: " << name << " in " << server.Root() << " did not start: " << why << "\n";
        return 1;
    }
    server.Release();
    std::cout << name << " started in " << server.Root() << " (pid " << server.Pid() << "): http://" << o.site
              << ":" << server.HttpPort() << "/ and www." << o.site << "; HTTPS port " << server.HttpsPort()
              << " left to the deployment; configuration in " << server.Root() << "conf/\n";
    return 0;
}

template <typename Server>
int Stop(Server& server, const char* name) {
    const pid_t pid = server.Pid();
    server.Stop();
    if (pid == 0) {
        std::cout << "no " << name << " runs from " << server.Root() << "\n";
    } else if (testsupport::ProcessRuns(pid)) {
        std::cerr << "test_server: " << name << " (pid " << pid << ") is still running\n";
        return 1;
    } else {
        std::cout << name << " in " << server.Root() << " stopped (pid " << pid << ")\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return Usage();
    Options o;
    o.mode = args[0];
    o.server = args[1];
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return Usage();
        const std::string& key = args[i];
        const std::string& value = args[i + 1];
        if (key == "--folder") o.folder = value;
        else if (key == "--site") o.site = value;
        else if (key == "--http" && ParsePort(value, &o.ports.http)) continue;
        else if (key == "--https" && ParsePort(value, &o.ports.https)) continue;
        else return Usage();
    }
    if (o.folder.empty() || (o.mode != "start" && o.mode != "stop")) return Usage();
    if (!IsHostName(o.site)) {
        std::cerr << "test_server: --site takes a host name, not " << o.site << "\n";
        return 2;
    }
    if (o.server == "nginx") {
        NginxServer nginx(o.folder);
        if (o.mode == "stop") return Stop(nginx, "nginx");
        return Start(nginx, o, NginxSite(nginx, o.site), "html/index.html", "nginx");
    }
    if (o.server == "apache") {
        ApacheServer apache(o.folder);
        if (o.mode == "stop") return Stop(apache, "Apache httpd");
        return Start(apache, o, ApacheSite(apache, o.site), "htdocs/index.html", "Apache httpd");
    }
    return Usage();
}
