/*
 * Picks the configurator for a stored web-server type number and gives it the caller's deployment
 * settings before handing it back. An unknown number is logged and thrown as an error instead of
 * yielding an empty pointer.
 */
#include "deploy/KeltoFactory.h"

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "deploy/nginx/KeltoNginx.h"
#include "deploy/apache/KeltoApache.h"
#include "deploy/iis/KeltoIIS.h"
#include "deploy/tomcat/KeltoTomcat.h"

namespace {

std::unique_ptr<KeltoBase> MakeKelto(int webServerType) {
    switch (webServerType) {
        case kWebServerIIS:
            return std::make_unique<KeltoIIS>();
        case kWebServerApache:
            return std::make_unique<KeltoApache>();
        case kWebServerTomcat:
            return std::make_unique<KeltoTomcat>();
        case kWebServerNginx:
            return std::make_unique<KeltoNginx>();
        default:
            LogErrorW(L"CreateKelto, unknown web server type %d", webServerType);
            ThrowEx(L"unknown web server type %d", webServerType);
    }
}

}  // namespace

std::unique_ptr<KeltoBase> CreateKelto(int webServerType, const DeploymentSettings& settings) {
    std::unique_ptr<KeltoBase> kelto = MakeKelto(webServerType);
    // Settings are applied here, before the caller gets the object.
    kelto->UseSettings(settings);
    return kelto;
}
