#include "deploy/HostName.h"

#include "common/NetManager.h"

bool IsUsableDomainName(const std::wstring& name) {
    std::wstring checked = name;
    return CNetManager::IsValidDomainName(checked) && checked == name;
}
