#include "deploy/HostName.h"

#include "common/NetManager.h"

bool IsUsableDomainName(const std::wstring& name) {
    std::wstring checked = name;
    return CNetManager::IsValidDomainName(checked) && checked == name;
}

std::wstring WwwTwinOf(const std::wstring& name) {
    if (name.rfind(L"www.", 0) == 0 || name.rfind(L"WWW.", 0) == 0) return name.substr(4);
    return L"www." + name;
}
