#pragma once
// The language rule and the language tables. Chinese skins and texts when the
// ANSI code page is 936 or 950, English otherwise; there is no setting.
#include <string>
#include <string_view>
#include <vector>

namespace UiLib {

inline constexpr int kSkinChinese = 133;
inline constexpr int kSkinEnglish = 134;
inline constexpr int kLanguageChinese = 139;
inline constexpr int kLanguageEnglish = 140;

bool IsChineseCodePage(unsigned codePage);
// The rule applied to this process's code page (platform::GetACP).
bool UseChinese();
int GetSkinResourceID();
int GetLanguageResourceID();

// The texts of the keys, in the keys' order, from a language table: root
// "config", one "skin" element, one element per key whose "val" is the text.
// A missing key gives an empty text; of a key present twice the first counts.
// Throws ExceptionEx "undefined" when "config" or "skin" is missing.
std::vector<std::wstring> ReadLanguageTexts(std::string_view table, const std::vector<std::wstring_view>& keys);

// The same from the "XML" resource of that number, with the failure texts of
// the windows' loaders ("FindResource failed", ...).
std::vector<std::wstring> LoadLanguageTexts(int resourceId, const std::vector<std::wstring_view>& keys);

}  // namespace UiLib
