#pragma once
// Installation of the renewal service at every start of the desktop
// application: the running service is stopped and unregistered, its folder
// gets this program folder's copy of the service program and state files, and
// the service is registered and started again, so that it is always the same
// version as the application. Each step waits (bounded) for the program it
// runs, so the effects come in order: stopped, unregistered, files replaced,
// registered, started.
#include <string>

// The thread procedure: InstallServiceComponent for this program's folder and
// the service folder, then the info line "InstallServiceComponent finish!".
void InstallServiceThread();

// The six steps in order; the first failure (the service cannot be stopped)
// is logged and ends the installation. Folders end with "/".
void InstallServiceComponent(const std::wstring& programDir, const std::wstring& serviceDir);

void StopKestraneService(const std::wstring& serviceDir);
void UnregisterKestraneService(const std::wstring& serviceDir);
// keepState: the service's own request state and undo record stay, because
// a certificate request of the service is under way.
void DeleteKestraneFiles(const std::wstring& serviceDir, bool keepState);
void CopyKestraneFiles(const std::wstring& programDir, const std::wstring& serviceDir, bool keepState);
void RegisterKestraneService(const std::wstring& serviceDir);
void StartKestraneService(const std::wstring& serviceDir);

// Whether the service folder's Config/Trace.xml stands at a step of a request
// (challenge answered, certificate requested or issue deferred).
bool IsServiceRequestUnderWay(const std::wstring& serviceDir);
