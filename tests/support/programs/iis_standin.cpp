// The IIS stand-in's service program: renders the nginx configuration from
// the machine's IIS stores and runs nginx in the foreground in its place, so
// that stopping the service stops the server.
//   iis_standin MACHINE_ROOT WORK_DIR
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/AtomicReplace.h"
#include "support/IisStandIn.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: iis_standin MACHINE_ROOT WORK_DIR\n";
        return 2;
    }
    setenv("VANTREO_ROOT", argv[1], 1);
    const std::string work = argv[2];
    for (const char* folder : {"/conf", "/logs", "/temp"}) std::filesystem::create_directories(work + folder);
    std::string error;
    const std::string conf = testsupport::RenderIisStandInConf(work, &error);
    if (conf.empty()) {
        std::cerr << "iis_standin: " << error << "\n";
        return 1;
    }
    if (platform::AtomicReplaceFile(work + "/conf/nginx.conf", conf, 0644, platform::ReplaceMode::KeepExisting)) {
        std::cerr << "iis_standin: cannot write " << work << "/conf/nginx.conf\n";
        return 1;
    }
    const std::string prefix = work + "/";
    execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", "conf/nginx.conf", "-g", "daemon off;",
          static_cast<char*>(nullptr));
    std::cerr << "iis_standin: cannot run /usr/sbin/nginx\n";
    return 1;
}
