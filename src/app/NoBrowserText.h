#pragma once
// The line that stands in for a page no browser opened: its address, for the
// user to open by hand.
#include <string>

inline std::wstring NoBrowserText(bool chinese, const std::wstring& url) {
    return (chinese ? L"未能打开网页浏览器，请自行打开此地址：" : L"No web browser could be opened; open this address yourself: ") +
           url;
}
