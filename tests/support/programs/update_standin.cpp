// Stands in for the application in the self-update tests. Every start appends
// one line to the file named by VANTREO_TEST_LAUNCH_LOG: its own path and its
// arguments. Started with "/UpdateVersion:" and a value, it does what the
// relaunched application does: installs its folder over the installation and
// starts the installed program.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/PublisherCertificate.h"
#include "app/UpdateInstall.h"
#include "common/VersionRecord.h"
#include "platform/SelfPath.h"

VANTREO_VERSION_RECORD("1.0.0.0", VANTREO_VERSION_STRING("ProductName", "Vantreo"));

int main(int argc, char** argv) {
    const std::string self = platform::SelfExecutablePath();
    std::string line = self;
    for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
    line += "\n";
    if (const char* log = getenv("VANTREO_TEST_LAUNCH_LOG")) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size());
            close(fd);
        }
    }
    const std::string prefix = "/UpdateVersion:";
    if (argc > 1 && std::string(argv[1]).rfind(prefix, 0) == 0 && std::string(argv[1]).size() > prefix.size()) {
        const std::size_t slash = self.rfind('/');
        FinishSelfUpdate(self.substr(0, slash + 1), self.substr(slash + 1), PublisherCertificatePem());
    }
    return 0;
}
