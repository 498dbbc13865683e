/*
 * Loads the main window's texts by name from a language table. A fixed list pairs each key with a
 * pointer to the GuiWndTexts member it fills. The key names go to the UI library's loader in list
 * order, and the values are assigned back by index through the member pointers. A failure is
 * logged under the window's old method name and rethrown.
 */
#include "app/GuiWndTexts.h"

#include <exception>
#include <string_view>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "uilib/SkinLanguage.h"

namespace {

// Key and member, in the order the window reads them.
struct TextKey {
    // The name looked up in the language table.
    std::wstring_view key;
    // Pointer to the member that receives the value.
    std::wstring GuiWndTexts::*member;
};

const std::vector<TextKey>& Keys() {
    using T = GuiWndTexts;
    // Built once, on the first call. A new text needs both a member and an entry here; a member
    // without an entry stays empty.
    static const std::vector<TextKey> keys = {
        {L"title", &T::title},
        {L"StateCheck", &T::StateCheck},
        {L"StateHaveNew", &T::StateHaveNew},
        {L"XmlDespName", &T::XmlDespName},
        {L"WebSiteBuy", &T::WebSiteBuy},
        {L"WebSiteHelp", &T::WebSiteHelp},
        {L"WebSiteHome", &T::WebSiteHome},
        {L"settingInfo", &T::settingInfo},
        {L"siteList", &T::siteList},
        {L"configCert", &T::configCert},
        {L"result", &T::result},
        {L"serviceRoot", &T::serviceRoot},
        {L"selectWebType", &T::selectWebType},
        {L"serverAddr", &T::serverAddr},
        {L"httpPort", &T::httpPort},
        {L"httpsPort", &T::httpsPort},
        {L"succeed", &T::succeed},
        {L"failed", &T::failed},
        {L"failedReport", &T::failedReport},
        {L"inputSiteConflict", &T::inputSiteConflict},
        {L"webServiceNotRunning", &T::webServiceNotRunning},
        {L"commFailed", &T::commFailed},
        {L"noValidDomain", &T::noValidDomain},
        {L"invalidDomain", &T::invalidDomain},
        {L"moreSiteConfuse", &T::moreSiteConfuse},
        {L"highFrequency", &T::highFrequency},
        {L"tooManySites", &T::tooManySites},
        {L"getCertHashErr", &T::getCertHashErr},
        {L"applyCertIng", &T::applyCertIng},
        {L"applyCertDefer", &T::applyCertDefer},
        {L"applyCertComplete", &T::applyCertComplete},
        {L"configCertIng", &T::configCertIng},
        {L"configCertComplete", &T::configCertComplete},
        {L"autoUpdateEnabled", &T::autoUpdateEnabled},
        {L"revokeConfigComplete", &T::revokeConfigComplete},
        {L"revokeConfigIng", &T::revokeConfigIng},
        {L"revokeConfigFailed", &T::revokeConfigFailed},
        {L"promptInformation", &T::promptInformation},
        {L"restoringPromptInfo", &T::restoringPromptInfo},
        {L"saveReqCertInfo", &T::saveReqCertInfo},
        {L"invalidSiteAddrInCert", &T::invalidSiteAddrInCert},
        {L"notSupportWildcardDomain", &T::notSupportWildcardDomain},
        {L"revokeNothingToUndo", &T::revokeNothingToUndo},
    };
    return keys;
}

}  // namespace

GuiWndTexts LoadGuiWndTexts(int languageResourceId) {
    LogTrace("%s", "CGuiWnd::GetSkinLan");
    try {
        std::vector<std::wstring_view> names;
        for (const TextKey& k : Keys()) names.push_back(k.key);
        std::vector<std::wstring> values = UiLib::LoadLanguageTexts(languageResourceId, names);
        GuiWndTexts texts;
        // Relies on the loader returning one value per name, in the order given.
        for (std::size_t i = 0; i < Keys().size(); ++i) texts.*(Keys()[i].member) = std::move(values[i]);
        return texts;
    } catch (const std::exception& e) {
        LogErrorW(L"CGuiWnd::GetSkinLan, %s", GetExceptionText(e));
        throw;
    }
}
