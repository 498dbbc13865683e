#pragma once
// The main window's texts from the language table of the process's language.
#include <string>

struct GuiWndTexts {
    std::wstring title, StateCheck, StateHaveNew, XmlDespName, WebSiteBuy, WebSiteHelp, WebSiteHome, settingInfo,
        siteList, configCert, result, serviceRoot, selectWebType, serverAddr, httpPort, httpsPort, succeed, failed,
        failedReport, inputSiteConflict, webServiceNotRunning, commFailed, noValidDomain, invalidDomain,
        moreSiteConfuse, highFrequency, tooManySites, getCertHashErr, applyCertIng, applyCertDefer, applyCertComplete,
        configCertIng, configCertComplete, autoUpdateEnabled, revokeConfigComplete, revokeConfigIng,
        revokeConfigFailed, promptInformation, restoringPromptInfo, saveReqCertInfo, invalidSiteAddrInCert,
        notSupportWildcardDomain, revokeNothingToUndo;
};

// Reads the 43 keys from the "XML" resource of that number (139 Chinese, 140
// English). A missing key gives an empty text; a table that cannot be read
// throws after the error line "CGuiWnd::GetSkinLan, %s".
GuiWndTexts LoadGuiWndTexts(int languageResourceId);
