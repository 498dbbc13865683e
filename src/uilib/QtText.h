#pragma once
// Wide text to and from Qt's strings.
#include <QString>
#include <string>
#include <string_view>

namespace UiLib {

inline QString ToQString(std::wstring_view text) {
    return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::wstring ToWide(const QString& text) { return text.toStdWString(); }

}  // namespace UiLib
