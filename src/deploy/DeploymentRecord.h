#pragma once
// The deployment record Config/Kestrane.xml in the service folder: what the
// last successful deployment installed, and how often the renewal service
// checks it. The desktop application rewrites it after each deployment, the
// renewal service reads it at start and writes the new expiry back after a
// renewal. Every write replaces the file atomically.
//
//   <config>
//     <webServer type="3"/>
//     <siteInfo siteHttpPort="80" siteHttpsPort="443"><site siteAddr="a.test"/></siteInfo>
//     <certExpireTime year="2027" month="3" day="1"/>
//     <update interval="60"/>
//     <certType type="1"/>
//   </config>
#include <string>

#include "common/SystemTime.h"
#include "deploy/SiteInfo.h"

struct DeploymentRecord {
    int webServerType = 0;        // 0 IIS, 1 Apache, 2 Tomcat, 3 Nginx
    int httpPort = 80;
    int httpsPort = 443;
    SiteAddrList sites;           // the deployed domain names, in order
    SYSTEMTIME certExpireTime{};  // only year, month and day are kept
    int interval = 10;            // minutes between the service's checks
    int certType = 0;
};

// <folder>Config/Kestrane.xml; folder ends with "/".
std::wstring DeploymentRecordPath(const std::wstring& serviceFolder);

// The record the renewal service reads, in the service folder of this
// machine.
std::wstring MachineRecordPath();

// Rewrites web-server type, ports, sites, expiry date and certificate type of
// an existing record, keeping everything else (the interval above all) as it
// stands. webServer, siteInfo, certExpireTime and certType must stand in this
// order among the children of config. Throws "undefined" (the reason goes to
// the log) on a record it cannot read, and a text naming the file and the
// system's reason when it cannot be written; the file is unchanged then.
void SaveDeploymentRecord(const std::wstring& path, const DeploymentRecord& record);

// Fills `record` from the file. Each element is looked for among all children
// of config, in any order; a missing element throws "undefined". An attribute
// that is missing or does not begin with a number that fits keeps the value
// `record` held before.
void ReadDeploymentRecord(const std::wstring& path, DeploymentRecord& record);

// Fills only web-server type, ports and sites: all an undo needs, so a
// record that lacks the other elements can still be undone. Throws
// "undefined" when config, webServer or siteInfo is missing.
void ReadRecordServer(const std::wstring& path, DeploymentRecord& record);

// Writes only the expiry date back (year, month, day). Throws like
// SaveDeploymentRecord.
void SaveRecordExpiry(const std::wstring& path, const SYSTEMTIME& expiry);

// The number at the start of `text` as formatted extraction reads it: blanks
// skipped, an optional sign, decimal digits up to the first other character.
// False, with target unchanged, when there is none or it does not fit.
bool ParseRecordNumber(const std::wstring& text, int& target);
bool ParseRecordNumber(const std::wstring& text, unsigned short& target);
