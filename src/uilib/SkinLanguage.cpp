/*
 * Picks the Chinese or English skin and language resource from the process's ANSI code page. It
 * also reads a language table (UTF-8 XML) into texts in the caller's key order. LoadLanguageTexts
 * finds the "XML" module resource by number and passes its bytes to ReadLanguageTexts. That
 * function places an XML cursor inside config/skin and looks up each key there.
 */
#include "uilib/SkinLanguage.h"

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "platform/CodePage.h"
#include "platform/ModuleResource.h"

namespace UiLib {

bool IsChineseCodePage(unsigned codePage) { return codePage == 936 || codePage == 950; }
bool UseChinese() { return IsChineseCodePage(platform::GetACP()); }
int GetSkinResourceID() { return UseChinese() ? kSkinChinese : kSkinEnglish; }
int GetLanguageResourceID() { return UseChinese() ? kLanguageChinese : kLanguageEnglish; }

std::vector<std::wstring> ReadLanguageTexts(std::string_view table, const std::vector<std::wstring_view>& keys) {
    std::wstring text = Utf8ToWide(table);
    // The tables start with a byte-order mark, which is no part of the XML.
    if (!text.empty() && text.front() == L'\xFEFF') text.erase(0, 1);
    CXmlDocument doc;
    doc.SetText(text);
    if (!doc.FindElement(L"config") || !doc.EnterElement() || !doc.FindElement(L"skin") || !doc.EnterElement())
        ThrowExText(TEXT_UNDEFINED);
    std::vector<std::wstring> texts;
    texts.reserve(keys.size());
    for (std::wstring_view key : keys) {
        // Each key is searched again from the start of the skin element, so the keys may come in
        // any order relative to the table.
        doc.ResetCurrent();
        texts.push_back(doc.FindElement(key) ? doc.GetAttribute(L"val") : std::wstring());
    }
    return texts;
}

std::vector<std::wstring> LoadLanguageTexts(int resourceId, const std::vector<std::wstring_view>& keys) {
    std::string_view bytes;
    if (!platform::FindResource("XML", resourceId, bytes)) ThrowExText(L"FindResource failed");
    if (bytes.empty()) ThrowExText(L"SizeofResource or LockResource failed");
    return ReadLanguageTexts(bytes, keys);
}

}  // namespace UiLib
