#pragma once
// The ANSI code page answer that decides the language of the programs, taken
// from the locale the process runs under.
#include <string_view>

namespace platform {

// 936 for zh_CN and zh_SG, 950 for zh_TW and zh_HK, 1252 otherwise; `locale`
// is a locale name such as "zh_CN.UTF-8".
unsigned CodePageForLocale(std::string_view locale);

// The code page of the process's locale (LC_ALL, else LC_CTYPE, else LANG).
unsigned GetACP();

}  // namespace platform
