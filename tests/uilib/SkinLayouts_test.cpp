// Both skins hold the three layouts with every control the windows look up,
// of the kind each window expects, and the images the layouts name.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/Utf8Conv.h"
#include "uilib/KitImage.h"
#include "uilib/LayoutReader.h"
#include "uilib/SkinArchive.h"
#include "uilib/SkinLanguage.h"

using namespace UiLib;

namespace {

// One row per lookup the windows make: the layout file, the control name, and the kind the control
// must have, as judged by KindFits.
struct Expected {
    const wchar_t* layout;
    const wchar_t* name;
    ControlKind kind;
};

// Option is a Button and Text a Label, as in the kit.
bool KindFits(ControlKind actual, ControlKind wanted) {
    // An exact kind always fits, and apart from the Container rule below any other pair fails.
    if (actual == wanted) return true;
    // A wanted Container accepts any of the three layout kinds, so a row such as ctSign passes
    // whether the layout declares it a VerticalLayout, a HorizontalLayout or a TabLayout.
    if (wanted == ControlKind::Container)
        return actual == ControlKind::VerticalLayout || actual == ControlKind::HorizontalLayout ||
               actual == ControlKind::TabLayout;
    return false;
}

// Rows are independent, so a name such as btClose appears once per layout that holds it; every
// layout named here must also have a kSizes row, or layouts.at fails in the first test.
const Expected kControls[] = {
    {L"KestraneGui.xml", L"txtDbg", ControlKind::Text},
    {L"KestraneGui.xml", L"btMin", ControlKind::Button},
    {L"KestraneGui.xml", L"btClose", ControlKind::Button},
    {L"KestraneGui.xml", L"btTabSign", ControlKind::Button},
    {L"KestraneGui.xml", L"btTabSetting", ControlKind::Button},
    {L"KestraneGui.xml", L"lbLogo", ControlKind::Button},
    {L"KestraneGui.xml", L"ctSign", ControlKind::Container},
    {L"KestraneGui.xml", L"lbSelFile", ControlKind::Label},
    {L"KestraneGui.xml", L"opIIS", ControlKind::Option},
    {L"KestraneGui.xml", L"opApache", ControlKind::Option},
    {L"KestraneGui.xml", L"opTomcat", ControlKind::Option},
    {L"KestraneGui.xml", L"opNginx", ControlKind::Option},
    {L"KestraneGui.xml", L"lbResult", ControlKind::Label},
    {L"KestraneGui.xml", L"lbPromptInfo", ControlKind::Label},
    {L"KestraneGui.xml", L"txtResultData", ControlKind::Text},
    {L"KestraneGui.xml", L"btExe", ControlKind::Button},
    {L"KestraneGui.xml", L"btOpen", ControlKind::Button},
    {L"KestraneGui.xml", L"btRestoreWeb", ControlKind::Button},
    {L"KestraneGui.xml", L"ctSetting", ControlKind::Container},
    {L"KestraneGui.xml", L"lbCert", ControlKind::Label},
    {L"KestraneGui.xml", L"edServerAddr", ControlKind::Edit},
    {L"KestraneGui.xml", L"lbHttpPort", ControlKind::Label},
    {L"KestraneGui.xml", L"edHttpPort", ControlKind::Edit},
    {L"KestraneGui.xml", L"lbHttpsPort", ControlKind::Label},
    {L"KestraneGui.xml", L"edHttpsPort", ControlKind::Edit},
    {L"KestraneGui.xml", L"lbSiteAddr", ControlKind::Label},
    {L"KestraneGui.xml", L"edSiteAddrs", ControlKind::Edit},
    {L"KestraneGui.xml", L"lbSiteAddrTip", ControlKind::Label},
    {L"KestraneGui.xml", L"lbInvalidSiteAddr", ControlKind::Label},
    {L"KestraneGui.xml", L"btExeCopy", ControlKind::Button},
    {L"KestraneGui.xml", L"btDefault", ControlKind::Button},
    {L"KestraneGui.xml", L"btCheckUpdate", ControlKind::Button},
    {L"KestraneGui.xml", L"btFeedback", ControlKind::Button},
    {L"KestraneGui.xml", L"btHelp", ControlKind::Button},
    {L"KestraneGui.xml", L"btBuyCert", ControlKind::Button},
    {L"FeedBackWnd.xml", L"title", ControlKind::Label},
    {L"FeedBackWnd.xml", L"btClose", ControlKind::Button},
    {L"FeedBackWnd.xml", L"txtType", ControlKind::Text},
    {L"FeedBackWnd.xml", L"opError", ControlKind::Option},
    {L"FeedBackWnd.xml", L"opAdvice", ControlKind::Option},
    {L"FeedBackWnd.xml", L"edtDesc", ControlKind::RichEdit},
    {L"FeedBackWnd.xml", L"txtEmail", ControlKind::Text},
    {L"FeedBackWnd.xml", L"edtEmail", ControlKind::Edit},
    {L"FeedBackWnd.xml", L"txtPrompts", ControlKind::Text},
    {L"FeedBackWnd.xml", L"btnSubmit", ControlKind::Button},
    {L"FeedBackWnd.xml", L"btnFeedbackForum", ControlKind::Button},
    {L"VersionWnd.xml", L"btClose", ControlKind::Button},
    {L"VersionWnd.xml", L"lbVerState", ControlKind::Label},
    {L"VersionWnd.xml", L"lbNewVer", ControlKind::Text},
    {L"VersionWnd.xml", L"lbCurVer", ControlKind::Text},
    {L"VersionWnd.xml", L"edtDesp", ControlKind::RichEdit},
    {L"VersionWnd.xml", L"progUpdate", ControlKind::Progress},
    {L"VersionWnd.xml", L"btExeUpdate", ControlKind::Button},
};

// The three layouts each test reads, with the width and height the reader must report for them;
// the first test also uses these rows to fill its map of parsed layouts.
const struct {
    const wchar_t* layout;
    int width;
    int height;
} kSizes[] = {{L"KestraneGui.xml", 750, 520}, {L"FeedBackWnd.xml", 550, 420}, {L"VersionWnd.xml", 456, 478}};

// The gtest failure messages are narrow streams, so wide names are converted to UTF-8 before being
// printed.
std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

}  // namespace

// Each skin is checked on its own: its three layouts are parsed once into a map keyed by file
// name, and then every kControls row is looked up in the matching model.
TEST(SkinLayouts, EveryWindowControlExistsWithItsKind) {
    for (int skinId : {kSkinChinese, kSkinEnglish}) {
        auto skin = SkinArchive::FromResource(skinId);
        std::map<std::wstring, LayoutModel> layouts;
        for (const auto& size : kSizes) {
            // Read throws on a broken layout, as RejectsBrokenLayouts shows, so a layout the
            // reader rejects fails this test here.
            LayoutModel model = LayoutReader::Read(skin->ReadText(size.layout));
            // Both skins must give each window the same size, so the two languages differ only in
            // text and images.
            EXPECT_EQ(model.width, size.width) << Narrow(size.layout);
            EXPECT_EQ(model.height, size.height) << Narrow(size.layout);
            // Every window is dragged by a 50-pixel band along its top.
            EXPECT_EQ(model.caption.bottom, 50) << Narrow(size.layout);
            // The model is moved into the map only after the checks above, because it must not be
            // read again after the move.
            layouts.emplace(size.layout, std::move(model));
        }
        for (const Expected& e : kControls) {
            // at() rather than operator[], so a row naming a layout that is not in kSizes fails
            // loudly instead of searching an empty model.
            const LayoutModel& model = layouts.at(e.layout);
            const Control* found = nullptr;
            // A linear scan over the reader's controls; the reader rejects a name used twice in
            // one layout, so at most one control can match.
            for (const auto& c : model.controls)
                if (c->GetName() == e.name) found = c.get();
            // ASSERT ends the test at the first missing control, so the remaining rows and the
            // second skin go unchecked until it is present.
            ASSERT_NE(found, nullptr) << skinId << " " << Narrow(e.layout) << " lacks " << Narrow(e.name);
            // The message prints the control's class, so a failure shows which kind the layout
            // really declared.
            EXPECT_TRUE(KindFits(found->GetKind(), e.kind))
                << skinId << " " << Narrow(e.layout) << " " << Narrow(e.name) << " is a " << Narrow(found->GetClass());
        }
    }
}

// Two checks per skin: every file in the fixed list is in the archive, and every image any control
// of the three layouts names resolves to a file in that same archive.
TEST(SkinLayouts, ArchivesHoldTheListedImagesAndEveryImageALayoutNames) {
    // Files each archive must hold even where no layout names them.
    const std::set<std::wstring> listed = {L"lb_buy_online.png", L"lb_help.png", L"radio.png", L"radio_h.png",
                                           L"radio_p.png", L"scroll.png", L"zorq icon.ico", L"zorq icon.png",
                                           L"zorq logo.png"};
    for (int skinId : {kSkinChinese, kSkinEnglish}) {
        auto skin = SkinArchive::FromResource(skinId);
        const auto names = skin->Names();
        // The archive's names go into a set so that each image lookup below is a single count.
        const std::set<std::wstring> present(names.begin(), names.end());
        for (const auto& image : listed) EXPECT_TRUE(present.count(image)) << skinId << " lacks " << Narrow(image);
        for (const auto& size : kSizes) {
            const LayoutModel model = LayoutReader::Read(skin->ReadText(size.layout));
            for (const auto& c : model.controls) {
                const ControlState s = c->GetState();
                // Only these five image slots of the control state are checked; other image
                // attributes of a control are not looked at.
                for (const std::wstring* image : {&s.bkImage, &s.normalImage, &s.hotImage, &s.pushedImage,
                                                  &s.selectedImage}) {
                    // An empty slot means the control sets no image there, so there is nothing to
                    // find.
                    if (image->empty()) continue;
                    // A slot's text can carry more than a file name, so ParseKitImage extracts the
                    // file part and only that is compared with the archive.
                    const std::wstring file = ParseKitImage(*image).file;
                    EXPECT_TRUE(present.count(file)) << Narrow(size.layout) << " names a missing " << Narrow(file);
                }
            }
        }
    }
}

// The same two controls must carry each language's caption, which shows that each skin id loads
// its own layouts rather than a shared one.
TEST(SkinLayouts, CaptionsFollowTheLanguage) {
    const struct {
        int skin;
        const wchar_t* btExe;
        const wchar_t* btExeUpdate;
    } cases[] = {{kSkinEnglish, L"One Key Deployment", L"Update"}, {kSkinChinese, L"一键部署", L"更 新"}};
    for (const auto& c : cases) {
        auto skin = SkinArchive::FromResource(c.skin);
        const LayoutModel main = LayoutReader::Read(skin->ReadText(L"KestraneGui.xml"));
        const LayoutModel version = LayoutReader::Read(skin->ReadText(L"VersionWnd.xml"));
        // If btExe is absent no expectation runs here; its presence is checked by
        // EveryWindowControlExistsWithItsKind.
        for (const auto& control : main.controls)
            if (control->GetName() == L"btExe") {
                EXPECT_EQ(control->GetText(), c.btExe);
            }
        for (const auto& control : version.controls)
            if (control->GetName() == L"btExeUpdate") {
                EXPECT_EQ(control->GetText(), c.btExeUpdate);
            }
    }
}

// Each case breaks a single rule, and the reader must throw a message containing the listed
// phrase; for example, a Window with a size but no child fails with "no controls".
TEST(LayoutReader, RejectsBrokenLayouts) {
    const struct {
        const wchar_t* text;
        const char* says;
    } cases[] = {
        {L"<Other/>", "no Window"},
        {L"<Window caption=\"0,0,0,50\"><VerticalLayout/></Window>", "size"},
        {L"<Window size=\"10,10\"/>", "no controls"},
        {L"<Window size=\"10,10\"><Button name=\"b\"/></Window>", "no container"},
        {L"<Window size=\"10,10\"><VerticalLayout><Gadget/></VerticalLayout></Window>", "unknown element"},
        {L"<Window size=\"10,10\"><VerticalLayout><Button name=\"a\"/><Label name=\"a\"/></VerticalLayout></Window>",
         "used twice"},
        {L"<Window size=\"10,10\"><VerticalLayout><Button name=\"a\" bkcolor=\"red\"/></VerticalLayout></Window>",
         "bad attribute"},
        {L"<Window size=\"10,10\"><VerticalLayout><Button><Label/></Button></VerticalLayout></Window>",
         "cannot hold"},
    };
    for (const auto& c : cases) {
        try {
            // A Read that returns means the broken text was accepted, which is reported as a
            // failure of its own.
            LayoutReader::Read(c.text);
            ADD_FAILURE() << "accepted: " << Narrow(c.text);
        } catch (const std::exception& e) {
            // The message is matched as a substring, so the reader may add detail around the
            // phrase without breaking the test.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}
