// Pictures of every window in both languages, saved into the build folder to
// be looked at; each must show more than a blank surface.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <set>

#include "UiTestSupport.h"
#include "uilib/SkinLanguage.h"

using namespace UiLib;

namespace {

// Fills a window the way its product code will after it opens; `second`
// picks the main window's settings panel or the version window's update.
void Dress(uitest::TestWindow& w, const std::wstring& layout, bool chinese, bool second) {
    // The texts are read back below by their index in this list: 0 to 11 build the main window's
    // result box, 12 the invalid-domain label, 13 to 15 and 20 the version window, and 16 to 19
    // the feedback window. Inserting a key anywhere but the end shifts every index after it.
    auto texts = LoadLanguageTexts(chinese ? kLanguageChinese : kLanguageEnglish,
                                   {L"settingInfo", L"httpPort", L"httpsPort", L"siteList", L"configCert",
                                    L"applyCertIng", L"applyCertComplete", L"configCertIng", L"configCertComplete",
                                    L"result", L"succeed", L"autoUpdateEnabled", L"invalidDomain", L"StateIsNew",
                                    L"DespNone", L"BtnExeUpdateName", L"PromptsErrDescDefault", L"EmailHelpTip",
                                    L"title", L"PromptsSubmitting", L"StateUpdateing"});
    if (layout == L"KestraneGui.xml") {
        w.FindControl<Option>(L"opIIS")->SetGroup(L"GroupWebServiceType");
        w.FindControl<Option>(L"opNginx")->Selected(true);
        w.FindControl(L"btOpen")->SetEnabled(false);
        w.FindControl(L"btRestoreWeb")->SetEnabled(false);
        // The two tab buttons swap colours and the two panels swap visibility with second, so for
        // either value one tab looks current and only its panel shows.
        w.FindControl(L"btTabSign")->SetBkColor(second ? 0x0000FF00 : 0xFF00FF00);
        w.FindControl(L"btTabSetting")->SetBkColor(second ? 0xFF00FF00 : 0x0000FF00);
        w.FindControl(L"ctSign")->SetVisible(!second);
        w.FindControl(L"ctSetting")->SetVisible(second);
        w.FindControl(L"btCheckUpdate")->SetTextColor(0xFF30A139);
        if (second) {
            // The settings picture shows one bad name in the list, the label naming it and the
            // address label recoloured. It then returns early, because the result box belongs to
            // the sign panel only.
            w.FindControl(L"edSiteAddrs")->SetText(L"www.example.test, shop.example.test, bad_name");
            w.FindControl(L"lbInvalidSiteAddr")->SetText(texts[12] + L": bad_name");
            w.FindControl(L"lbSiteAddr")->SetTextColor(0xFFFF0000);
            return;
        }
        // The result box takes the shape the EvenLines tests check: "< " heading lines, blank
        // lines between sections and one line per step. The port numbers follow their labels
        // directly.
        std::wstring box = L"\n< " + texts[0] + L"\n\n" + texts[1] + L"80 " + texts[2] + L"443\n\n< " + texts[3] +
                           L"\n\nwww.example.test, shop.example.test\n\n< " + texts[4] + L"\n\n" + texts[5] + L"\n" +
                           texts[6] + L"\n" + texts[7] + L"\n" + texts[8] + L"\n\n< " + texts[9] + L"\n\n" +
                           texts[10] + L"\n" + texts[11];
        w.FindControl(L"txtResultData")->SetText(box);
    } else if (layout == L"VersionWnd.xml" && second) {
        // A newer version being installed.
        w.FindControl(L"lbVerState")->SetText(texts[20]);
        w.FindControl(L"lbNewVer")->AppendText(L"1.1.0.2");
        w.FindControl(L"lbCurVer")->AppendText(L"1.0.0.7");
        w.FindControl(L"edtDesp")->SetText(chinese ? L"1. 支持更多的网站配置\n2. 修复已知问题" : L"1. Supports more site configurations\n2. Fixes known problems");
        // A progress value of 20 with both buttons disabled shows the window partway through an
        // install, when it can neither start another update nor be closed.
        w.FindControl<Progress>(L"progUpdate")->SetValue(20);
        w.FindControl(L"btExeUpdate")->SetBkColor(0xFFF8F8F8);
        w.FindControl(L"btExeUpdate")->SetTextColor(0x00000000);
        w.FindControl(L"btExeUpdate")->SetEnabled(false);
        w.FindControl(L"btClose")->SetEnabled(false);
    } else if (layout == L"VersionWnd.xml") {
        // The up-to-date state shows the same number for the new and current versions and hides
        // the progress bar.
        w.FindControl(L"lbVerState")->SetText(texts[13]);
        w.FindControl(L"lbNewVer")->AppendText(L"1.0.0.7");
        w.FindControl(L"lbCurVer")->AppendText(L"1.0.0.7");
        w.FindControl(L"edtDesp")->SetText(texts[14]);
        w.FindControl(L"progUpdate")->SetVisible(false);
        w.FindControl(L"btExeUpdate")->SetText(texts[15]);
    } else {
        w.FindControl(L"title")->SetText(texts[18]);
        w.FindControl(L"edtDesc")->SetText(texts[16]);
        w.FindControl(L"edtDesc")->SetTextColor(0xFF8C8C8C);
        w.FindControl(L"edtEmail")->SetText(texts[17]);
        w.FindControl(L"edtEmail")->SetTextColor(0xFF8C8C8C);
        w.FindControl(L"txtPrompts")->SetText(texts[19] + L"..");
    }
}

}  // namespace

TEST(Screenshots, EveryWindowInBothLanguages) {
    uitest::StartToolkit();
    // mkpath also creates missing parents and succeeds if the folder already exists, so reruns
    // need no cleanup.
    QDir().mkpath(VANTREO_SCREENSHOT_DIR);
    const struct {
        const wchar_t* layout;
        const char* file;
        bool settings;
    } windows[] = {{L"KestraneGui.xml", "main", false},
                   {L"KestraneGui.xml", "main-settings", true},
                   {L"FeedBackWnd.xml", "feedback", false},
                   {L"VersionWnd.xml", "version", false},
                   {L"VersionWnd.xml", "version-updating", true}};
    // This gives ten pictures: five window states, each in English and in Chinese, with names such
    // as main-settings-zh.png.
    for (bool chinese : {false, true}) {
        for (const auto& w : windows) {
            uitest::TestWindow window(w.layout, chinese ? kSkinChinese : kSkinEnglish);
            window.Create(nullptr, L"screenshot");
            window.ShowWindow();
            // Dress runs after Create and ShowWindow, and Pump runs between those changes and the
            // grab, so the picture is taken after the filled-in controls have had time to be
            // processed.
            Dress(window, w.layout, chinese, w.settings);
            uitest::Pump(150);
            const QImage image = window.GetNativeWindow()->grab().toImage();
            const QString path = QStringLiteral("%1/%2-%3.png").arg(VANTREO_SCREENSHOT_DIR, w.file, chinese ? "zh" : "en");
            EXPECT_TRUE(image.save(path)) << path.toStdString();
            std::set<QRgb> colours;
            // Samples every seventh pixel along both axes. More than 20 distinct colours among the
            // samples counts as a drawn window rather than a blank or near-blank surface.
            for (int y = 0; y < image.height(); y += 7)
                for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
            EXPECT_GT(colours.size(), 20u) << path.toStdString();
            window.Close();
            // Waits until the window is gone before the next one is created, so only one test
            // window exists at a time.
            uitest::PumpUntil([&] { return !window.IsWindow(); });
        }
    }
}
