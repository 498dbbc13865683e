/*
 * Splits a kit image string into a file and an optional dest; text without "=" is taken whole as
 * the file name.
 */
#include "uilib/KitImage.h"

#include "common/XmlDocument.h"
#include "uilib/ControlAttributes.h"

namespace UiLib {

KitImage ParseKitImage(std::wstring_view text) {
    KitImage image;
    if (text.find(L'=') == std::wstring_view::npos) {
        image.file = text;
        return image;
    }
    // The attribute form reads like a start tag's attributes.
    CXmlDocument doc;
    if (!doc.SetText(L"<image " + std::wstring(text) + L"/>") || !doc.FindElement(L"image")) return image;
    image.file = doc.GetAttribute(L"file");
    const std::wstring dest = doc.GetAttribute(L"dest");
    // A dest that does not parse leaves hasDest false, so the image fills the control.
    if (!dest.empty()) image.hasDest = ParseKitRect(dest, image.dest);
    return image;
}

}  // namespace UiLib
