// The program Kestrane: the renewal service.
#include <string>
#include <vector>

#include "common/PathTool.h"
#include "deploy/KeltoFactory.h"
#include "platform/SelfPath.h"
#include "platform/ServiceControl.h"
#include "service/KestraneModule.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that stop requests queue for the listener.
    platform::BlockServiceControlSignals();

    SystemRenewalClock clock;
    CKestraneModule::Options options;
    options.moduleDir = CPathTool::GetModuleDir();
    options.clock = &clock;
    options.createKelto = [](int type, const DeploymentSettings& settings) { return CreateKelto(type, settings); };
    options.programPath = platform::SelfExecutablePath();
    CKestraneModule module(std::move(options));
    return module.WinMain(std::vector<std::string>(argv, argv + argc));
}
