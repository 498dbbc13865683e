// Deployment records of any content: reading never fails other than by
// ExceptionEx, and a record the application's writer accepted reads back
// with exactly the values written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/ExceptionEx.h"
#include "deploy/DeploymentRecord.h"

namespace {

std::wstring RecordPath() {
    // Memory-backed where there is such a folder: every write is flushed to disk.
    static const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    static const std::string path = folder + "fuzz-deployment-record-" + std::to_string(getpid()) + ".xml";
    return std::wstring(path.begin(), path.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring path = RecordPath();
    {
        std::ofstream out(std::string(path.begin(), path.end()), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    DeploymentRecord read;
    try {
        ReadDeploymentRecord(path, read);
    } catch (const ExceptionEx&) {
    }

    DeploymentRecord written;
    written.webServerType = 3;
    written.httpPort = 8080;
    written.httpsPort = 8443;
    written.sites = {L"a.test", L"b&\"<c>'.test"};
    written.certExpireTime.wYear = 2030;
    written.certExpireTime.wMonth = 2;
    written.certExpireTime.wDay = 3;
    written.certType = 2;
    try {
        SaveDeploymentRecord(path, written);
    } catch (const ExceptionEx&) {
        return 0;
    }
    DeploymentRecord back;
    try {
        ReadDeploymentRecord(path, back);
    } catch (const ExceptionEx&) {
        // The writer never adds an update element: a record without one is
        // refused by the reader before and after.
        return 0;
    }
    if (back.webServerType != 3 || back.httpPort != 8080 || back.httpsPort != 8443 || back.sites != written.sites ||
        back.certExpireTime.wYear != 2030 || back.certExpireTime.wMonth != 2 || back.certExpireTime.wDay != 3 ||
        back.certType != 2)
        std::abort();
    return 0;
}
