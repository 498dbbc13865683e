// The IIS configuration store: reading sites and bindings, changing them,
// and committing the file whole, atomically and under a lock.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/AppHostAdmin.h"
#include "platform/FileRead.h"
#include "platform/NamedLock.h"
#include "support/TempRoot.h"

namespace {

using namespace platform;

// Path of the store's file under the temporary root, joined to root_.path() by plain concatenation
// both here and in the cases below, where root.path() + "etc" names the directory the file test
// removes.
constexpr const char* kConfigRelative = "etc/inetsrv/config/applicationHost.config";

// As IIS writes it (empty elements closed without a blank, as the store
// writes them): byte-order mark, CRLF, tabs, sections the store does not know.
const std::string kConfig =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- machine configuration -->\r\n"
    "<configuration>\r\n"
    "\t<system.applicationHost>\r\n"
    "\t\t<sites>\r\n"
    "\t\t\t<site name=\"Default Web Site\" id=\"1\" state=\"Started\">\r\n"
    "\t\t\t\t<application path=\"/\">\r\n"
    "\t\t\t\t\t<virtualDirectory path=\"/\" physicalPath=\"%SystemDrive%\\inetpub\\wwwroot\"/>\r\n"
    "\t\t\t\t</application>\r\n"
    "\t\t\t\t<bindings>\r\n"
    "\t\t\t\t\t<binding protocol=\"http\" bindingInformation=\"*:80:\"/>\r\n"
    "\t\t\t\t\t<binding protocol=\"https\" bindingInformation=\"*:443:www.a.test\" certificateHash=\"AB12\" "
    "certificateStoreName=\"My\" isDsMapperEnabled=\"true\"/>\r\n"
    "\t\t\t\t</bindings>\r\n"
    "\t\t\t</site>\r\n"
    "\t\t\t<site name=\"shop &amp; more\" id=\"2\" serverAutoStart=\"false\">\r\n"
    "\t\t\t\t<application path=\"/\"><virtualDirectory path=\"/\" physicalPath=\"/srv/shop\"/></application>\r\n"
    "\t\t\t</site>\r\n"
    "\t\t\t<siteDefaults>\r\n"
    "\t\t\t\t<logFile directory=\"%SystemDrive%\\inetpub\\logs\"/>\r\n"
    "\t\t\t</siteDefaults>\r\n"
    "\t\t</sites>\r\n"
    "\t</system.applicationHost>\r\n"
    "\t<system.webServer>\r\n"
    "\t\t<defaultDocument enabled=\"true\"/>\r\n"
    "\t</system.webServer>\r\n"
    "</configuration>\r\n";

// Changes only the first occurrence of `from`. If `from` is absent, a nonfatal failure names it
// and the text comes back unchanged, so the test then fails its file comparison as well.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each test gets a fresh temporary root holding kConfig. The helpers check every store call with
// EXPECT and return an empty pointer when a step fails, so a test goes on with that pointer rather
// than stopping inside the helper.
class AppHostStore : public ::testing::Test {
protected:
    // Tests that compare Read() with kConfig, or build their expected text from it with Replace,
    // rely on this pristine copy being written before each test.
    void SetUp() override { root_.Write(kConfigRelative, kConfig); }

    std::string File() const { return root_.path() + kConfigRelative; }
    // Returns the raw bytes, byte-order mark and CRLFs included, so every comparison with it is
    // byte-exact.
    std::string Read() const {
        std::string bytes;
        EXPECT_TRUE(ReadWholeFile(File(), bytes));
        return bytes;
    }

    // Every call makes an independent manager. Tests use a second one to read back what the first
    // committed, as a separate reader of the file would.
    AppHostWritableAdminManagerPtr Manager() {
        AppHostWritableAdminManagerPtr manager;
        EXPECT_EQ(CreateAppHostWritableAdminManager(&manager), S_OK);
        return manager;
    }
    // Opens the sites section at the APPHOST path, streaming the manager's last error text on
    // failure. If the section is refused, the returned collection stays empty.
    AppHostElementCollectionPtr Sites(const AppHostWritableAdminManagerPtr& manager) {
        AppHostElementPtr section;
        AppHostElementCollectionPtr sites;
        EXPECT_EQ(manager->GetAdminSection("system.applicationHost/sites", "MACHINE/WEBROOT/APPHOST", &section), S_OK)
            << manager->GetLastErrorDescription();
        if (section) { EXPECT_EQ(section->get_Collection(&sites), S_OK); }
        return sites;
    }
    // Indexes are zero-based. With the two sites of kConfig, index 2 is already past the end.
    static AppHostElementPtr Item(const AppHostElementCollectionPtr& collection, std::uint32_t index) {
        AppHostElementPtr element;
        EXPECT_EQ(collection->get_Item(index, &element), S_OK);
        return element;
    }
    // Fetches the site's <bindings> child and then its collection. For a site without <bindings>
    // the tests expect S_OK and an empty collection, and adding to it writes the element on
    // commit.
    static AppHostElementCollectionPtr Bindings(const AppHostElementPtr& site) {
        AppHostElementPtr bindings;
        AppHostElementCollectionPtr collection;
        EXPECT_EQ(site->GetElementByName("bindings", &bindings), S_OK);
        if (bindings) { EXPECT_EQ(bindings->get_Collection(&collection), S_OK); }
        return collection;
    }
    // The "<unreadable>" value tells a refused lookup apart from a property that is unset and
    // reads as its empty default.
    static std::string Text(const AppHostElementPtr& element, const std::string& name) {
        AppHostPropertyPtr property;
        std::string value = "<unreadable>";
        if (element->GetPropertyByName(name, &property) == S_OK) { EXPECT_EQ(property->get_StringValue(&value), S_OK); }
        return value;
    }
    // Returns the first failing HRESULT unchanged so callers can check refusals. The tests pass
    // text, flags, unsigned numbers, or an empty AppHostValue, which removes the attribute from
    // the written file.
    static HRESULT Set(const AppHostElementPtr& element, const std::string& name, const AppHostValue& value) {
        AppHostPropertyPtr property;
        if (HRESULT hr = element->GetPropertyByName(name, &property); Failed(hr)) return hr;
        return property->put_Value(value);
    }
    // An empty protocol or information leaves that property unset, which is how the
    // required-property check is reached. Position -1 appends; 0 puts the binding first.
    static HRESULT AddBinding(const AppHostElementCollectionPtr& bindings, const std::string& protocol,
                              const std::string& information, std::int32_t position = -1) {
        AppHostElementPtr binding;
        if (HRESULT hr = bindings->CreateNewElement("binding", &binding); Failed(hr)) return hr;
        if (!protocol.empty()) { EXPECT_EQ(Set(binding, "protocol", protocol), S_OK); }
        if (!information.empty()) { EXPECT_EQ(Set(binding, "bindingInformation", information), S_OK); }
        return bindings->AddElement(binding, position);
    }

    TempRoot root_;
};

TEST_F(AppHostStore, ReadsSitesBindingsAndDefaults) {
    auto manager = Manager();
    auto sites = Sites(manager);
    ASSERT_TRUE(sites);
    std::uint32_t count = 0;
    ASSERT_EQ(sites->get_Count(&count), S_OK);
    // The count covers only <site> elements; the <siteDefaults> sibling in the same section is
    // excluded.
    ASSERT_EQ(count, 2u) << "siteDefaults is not a site";

    auto first = Item(sites, 0);
    auto second = Item(sites, 1);
    struct {
        AppHostElementPtr element;
        const char* property;
        const char* expected;
    } reads[] = {
        {first, "name", "Default Web Site"},
        {first, "state", "Started"},
        {second, "name", "shop & more"},
        {second, "state", "Stopped"},  // kept from starting with the service
        {second, "id", "2"},
    };
    // The second site has no state attribute but serverAutoStart="false", and the test expects it
    // to read as "Stopped".
    for (const auto& r : reads) EXPECT_EQ(Text(r.element, r.property), r.expected) << r.property;

    AppHostElementCollectionPtr applications, directories;
    // A site's own collection holds its applications, and an application's holds its virtual
    // directories. The physical path comes back unexpanded, with %SystemDrive% and backslashes as
    // written.
    ASSERT_EQ(first->get_Collection(&applications), S_OK);
    ASSERT_EQ(Item(applications, 0)->get_Collection(&directories), S_OK);
    EXPECT_EQ(Text(Item(directories, 0), "physicalPath"), "%SystemDrive%\\inetpub\\wwwroot");

    auto bindings = Bindings(first);
    ASSERT_EQ(bindings->get_Count(&count), S_OK);
    ASSERT_EQ(count, 2u);
    auto http = Item(bindings, 0);
    auto https = Item(bindings, 1);
    EXPECT_EQ(Text(https, "bindingInformation"), "*:443:www.a.test");
    EXPECT_EQ(Text(https, "certificateHash"), "AB12");
    EXPECT_EQ(Text(http, "certificateHash"), "") << "unset properties read as their default";

    AppHostPropertyPtr mapper;
    AppHostValue value;
    // isDsMapperEnabled reads as a typed flag: true where the file says so, and false on the http
    // binding, which does not set it.
    ASSERT_EQ(https->GetPropertyByName("isDsMapperEnabled", &mapper), S_OK);
    ASSERT_EQ(mapper->get_Value(&value), S_OK);
    EXPECT_EQ(value, AppHostValue(true));
    ASSERT_EQ(http->GetPropertyByName("isDsMapperEnabled", &mapper), S_OK);
    ASSERT_EQ(mapper->get_Value(&value), S_OK);
    EXPECT_EQ(value, AppHostValue(false));

    // The second site has no <bindings>: an empty collection, not an error.
    ASSERT_EQ(Bindings(second)->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // A commit with nothing changed still reports S_OK.
    EXPECT_EQ(manager->CommitChanges(), S_OK);
    EXPECT_EQ(Read(), kConfig) << "reading alone writes nothing";
}

// Each call runs while the array is initialised, in the order written and before any check. The
// bindings cases therefore see site 0 unchanged, since every earlier case is a refusal.
TEST_F(AppHostStore, RefusesWhatTheFileOrSchemaDoesNotHold) {
    auto manager = Manager();
    auto sites = Sites(manager);
    auto site = Item(sites, 0);
    AppHostElementPtr element;
    AppHostPropertyPtr property;
    AppHostElementCollectionPtr collection;
    struct {
        const char* what;
        HRESULT result;
        HRESULT expected;
    } cases[] = {
        {"item past the end", sites->get_Item(2, &element), E_INVALIDARG},
        {"unknown property", site->GetPropertyByName("colour", &property), HResultFromWin32(win32::ERROR_NOT_FOUND)},
        {"unknown child", site->GetElementByName("garden", &element), HResultFromWin32(win32::ERROR_NOT_FOUND)},
        {"collection of a binding", Item(Bindings(site), 0)->get_Collection(&collection),
         HResultFromWin32(win32::ERROR_NOT_FOUND)},
        {"item of another kind", sites->CreateNewElement("binding", &element), E_INVALIDARG},
        {"delete past the end", sites->DeleteElement(7), E_INVALIDARG},
        {"unknown section", manager->GetAdminSection("system.webServer/cgi", "MACHINE/WEBROOT/APPHOST", &element),
         HResultFromWin32(win32::ERROR_NOT_FOUND)},
        {"other path", manager->GetAdminSection("system.applicationHost/sites", "MACHINE/WEBROOT", &element),
         E_INVALIDARG},
        {"flag that is not a flag", Set(Item(Bindings(site), 0), "isDsMapperEnabled", std::string("maybe")),
         E_INVALIDARG},
        {"number that is not a number", Set(site, "id", std::string("-3")), E_INVALIDARG},
        {"text as a flag", Set(site, "name", true), E_INVALIDARG},
        {"control character", Set(site, "name", std::string("a\x01")), E_INVALIDARG},
    };
    // Checks both the exact code and that Failed() classifies it as a failure.
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
        EXPECT_TRUE(Failed(c.result)) << c.what;
    }
    // None of the refused calls leaves a pending edit for the commit to write.
    EXPECT_EQ(manager->CommitChanges(), S_OK);
    EXPECT_EQ(Read(), kConfig) << "refused changes reach nothing";
}

// Only the touched attributes change. A new attribute goes at the end of its element, before "/>",
// and the BOM, CRLFs, tabs, comment and unknown sections all survive byte for byte.
TEST_F(AppHostStore, CommitChangesOnlyWhatWasChanged) {
    auto manager = Manager();
    auto bindings = Bindings(Item(Sites(manager), 0));
    ASSERT_EQ(Set(Item(bindings, 1), "certificateHash", std::string("CD34")), S_OK);
    // The http binding had no sslFlags, so this adds the attribute; the unsigned 1 is written as
    // "1".
    ASSERT_EQ(Set(Item(bindings, 0), "sslFlags", std::uint32_t{1}), S_OK);
    ASSERT_EQ(manager->CommitChanges(), S_OK) << manager->GetLastErrorDescription();
    // The expected file is kConfig with the hash swapped and sslFlags="1" appended to the http
    // binding.
    std::string expected = Replace(kConfig, "certificateHash=\"AB12\"", "certificateHash=\"CD34\"");
    expected = Replace(expected, "bindingInformation=\"*:80:\"/>", "bindingInformation=\"*:80:\" sslFlags=\"1\"/>");
    EXPECT_EQ(Read(), expected);

    // A second change through the same manager builds on its own commit.
    ASSERT_EQ(Set(Item(bindings, 0), "sslFlags", AppHostValue()), S_OK);
    ASSERT_EQ(manager->CommitChanges(), S_OK) << manager->GetLastErrorDescription();
    EXPECT_EQ(Read(), Replace(kConfig, "certificateHash=\"AB12\"", "certificateHash=\"CD34\""));
}

TEST_F(AppHostStore, AddsAndDeletesCollectionItemsInPlace) {
    auto manager = Manager();
    auto sites = Sites(manager);
    auto bindings = Bindings(Item(sites, 0));
    // Deletes the https binding first, so the final order is: net.tcp (inserted at 0), http, then
    // the appended https.
    ASSERT_EQ(bindings->DeleteElement(1), S_OK);
    ASSERT_EQ(AddBinding(bindings, "https", "10.0.0.5:443:shop.test"), S_OK);
    ASSERT_EQ(AddBinding(bindings, "net.tcp", "808:*", 0), S_OK);
    // Second site: its first binding makes the <bindings> element.
    ASSERT_EQ(AddBinding(Bindings(Item(sites, 1)), "http", "*:8080:"), S_OK);
    ASSERT_EQ(manager->CommitChanges(), S_OK) << manager->GetLastErrorDescription();

    // Both original bindings lines are replaced by the three in their new order. The appended
    // https binding carries only the two properties AddBinding set.
    std::string expected = Replace(
        kConfig,
        "\t\t\t\t\t<binding protocol=\"http\" bindingInformation=\"*:80:\"/>\r\n"
        "\t\t\t\t\t<binding protocol=\"https\" bindingInformation=\"*:443:www.a.test\" certificateHash=\"AB12\" "
        "certificateStoreName=\"My\" isDsMapperEnabled=\"true\"/>\r\n",
        "\t\t\t\t\t<binding protocol=\"net.tcp\" bindingInformation=\"808:*\"/>\r\n"
        "\t\t\t\t\t<binding protocol=\"http\" bindingInformation=\"*:80:\"/>\r\n"
        "\t\t\t\t\t<binding protocol=\"https\" bindingInformation=\"10.0.0.5:443:shop.test\"/>\r\n");
    // The second site's application sits on one line, so the new <bindings> block goes between it
    // and </site>, indented with the same tabs and CRLFs as the first site's.
    expected = Replace(expected, "</application>\r\n\t\t\t</site>\r\n\t\t\t<siteDefaults>",
                       "</application>\r\n\t\t\t\t<bindings>\r\n"
                       "\t\t\t\t\t<binding protocol=\"http\" bindingInformation=\"*:8080:\"/>\r\n"
                       "\t\t\t\t</bindings>\r\n\t\t\t</site>\r\n\t\t\t<siteDefaults>");
    EXPECT_EQ(Read(), expected);

    // Read back by another manager as IIS would see it.
    auto reread = Bindings(Item(Sites(Manager()), 0));
    std::uint32_t count = 0;
    ASSERT_EQ(reread->get_Count(&count), S_OK);
    ASSERT_EQ(count, 3u);
    // Index 2 is the appended https binding, confirming that the insert at position 0 shifted the
    // others.
    EXPECT_EQ(Text(Item(reread, 2), "bindingInformation"), "10.0.0.5:443:shop.test");
}

TEST_F(AppHostStore, GuardsCollectionKeysAndHandles) {
    auto manager = Manager();
    auto sites = Sites(manager);
    auto bindings = Bindings(Item(sites, 0));
    auto otherBindings = Bindings(Item(sites, 1));

    EXPECT_EQ(AddBinding(bindings, "HTTP", "*:80:"), HResultFromWin32(win32::ERROR_ALREADY_EXISTS))
        << "keys compare without regard to case";
    // A refused add leaves an error description that names the configuration file's full path.
    EXPECT_NE(manager->GetLastErrorDescription().find(File()), std::string::npos);
    EXPECT_EQ(AddBinding(bindings, "https", ""), E_INVALIDARG) << "bindingInformation is required";
    EXPECT_EQ(AddBinding(otherBindings, "http", "*:80:"), S_OK) << "keys are unique per collection only";

    AppHostElementPtr site;
    ASSERT_EQ(sites->CreateNewElement("site", &site), S_OK);
    ASSERT_EQ(Set(site, "name", std::string("third")), S_OK);
    // Id 2 is already used by the second site of kConfig.
    ASSERT_EQ(Set(site, "id", std::uint32_t{2}), S_OK);
    EXPECT_EQ(sites->AddElement(site), HResultFromWin32(win32::ERROR_ALREADY_EXISTS)) << "site ids are unique";
    // The refused element can be corrected and offered again.
    ASSERT_EQ(Set(site, "id", std::uint32_t{3}), S_OK);
    EXPECT_EQ(bindings->AddElement(site), E_INVALIDARG) << "a site is no binding";
    // The collection holds two sites here, so position 5 lies past its end.
    EXPECT_EQ(sites->AddElement(site, 5), E_INVALIDARG) << "position past the end";
    ASSERT_EQ(sites->AddElement(site), S_OK);
    EXPECT_EQ(sites->AddElement(site), E_INVALIDARG) << "added once only";

    // A deleted item's handle stays safe to use and says it is gone.
    auto doomed = Item(bindings, 0);
    // Deletes the first site's http binding, the one `doomed` points at.
    ASSERT_EQ(bindings->DeleteElement(0), S_OK);
    AppHostPropertyPtr property;
    EXPECT_EQ(doomed->GetPropertyByName("protocol", &property), HResultFromWin32(win32::ERROR_INVALID_HANDLE));
    AppHostElementCollectionPtr applications;
    // Takes a handle to a child collection of the second site. Deleting that site then invalidates
    // handles to its descendants, not just to the site itself.
    ASSERT_EQ(Item(sites, 1)->get_Collection(&applications), S_OK);
    ASSERT_EQ(sites->DeleteElement(1), S_OK);
    // Nonzero start value; only the returned code is checked here, and get_Count at 512 overwrites
    // it.
    std::uint32_t count = 9;
    EXPECT_EQ(applications->get_Count(&count), HResultFromWin32(win32::ERROR_INVALID_HANDLE));

    ASSERT_EQ(manager->CommitChanges(), S_OK) << manager->GetLastErrorDescription();
    auto reread = Sites(Manager());
    ASSERT_EQ(reread->get_Count(&count), S_OK);
    // Shop was deleted and "third" appended, so the file holds Default Web Site and third.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Text(Item(reread, 1), "name"), "third");
    // The new site sets no serverAutoStart, so it reads as "Started", unlike the shop site.
    EXPECT_EQ(Text(Item(reread, 1), "state"), "Started");
}

TEST(AppHostStoreFile, RefusesAMissingOrDamagedFileNamingIt) {
    TempRoot root;
    AppHostWritableAdminManagerPtr manager;
    // The root has no etc/inetsrv/config yet. Once the loop creates that directory, creation
    // succeeds even without a file, and the file's faults surface at GetAdminSection instead.
    EXPECT_EQ(CreateAppHostWritableAdminManager(&manager), REGDB_E_CLASSNOTREG) << "IIS is not installed";
    EXPECT_FALSE(manager);

    struct {
        const char* name;
        const char* text;  // null: no file
        HRESULT expected;
    } cases[] = {
        {"missing", nullptr, HResultFromWin32(win32::ERROR_FILE_NOT_FOUND)},
        {"empty", "", HResultFromWin32(win32::ERROR_INVALID_DATA)},
        {"cut short", "<configuration>\n<system.applicationHost>\n<sites>\n", HResultFromWin32(win32::ERROR_INVALID_DATA)},
        {"mismatched", "<configuration><sites></site></configuration>", HResultFromWin32(win32::ERROR_INVALID_DATA)},
        {"other root", "<settings/>", HResultFromWin32(win32::ERROR_INVALID_DATA)},
        {"two roots", "<configuration/><configuration/>", HResultFromWin32(win32::ERROR_INVALID_DATA)},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh config directory, so no file from the previous case
        // remains.
        std::filesystem::remove_all(root.path() + "etc");
        std::filesystem::create_directories(root.path() + "etc/inetsrv/config");
        if (c.text) root.Write(kConfigRelative, c.text);
        ASSERT_EQ(CreateAppHostWritableAdminManager(&manager), S_OK) << c.name;
        AppHostElementPtr section;
        EXPECT_EQ(manager->GetAdminSection("system.applicationHost/sites", "MACHINE/WEBROOT/APPHOST", &section),
                  c.expected)
            << c.name;
        EXPECT_FALSE(section) << c.name;
        // Every load failure names the file's full path in the error description.
        EXPECT_NE(manager->GetLastErrorDescription().find(root.path() + kConfigRelative), std::string::npos)
            << c.name << ": " << manager->GetLastErrorDescription();
        // After a failed load there is nothing to write, and the commit reports S_OK.
        EXPECT_EQ(manager->CommitChanges(), S_OK) << "nothing to write";
    }
    // The line of the fault is named too.
    root.Write(kConfigRelative, "<configuration>\n<a>\n<b>\n</a>\n</configuration>\n");
    ASSERT_EQ(CreateAppHostWritableAdminManager(&manager), S_OK);
    AppHostElementPtr section;
    manager->GetAdminSection("system.applicationHost/sites", "MACHINE/WEBROOT/APPHOST", &section);
    EXPECT_NE(manager->GetLastErrorDescription().find("line 4"), std::string::npos)
        << manager->GetLastErrorDescription();
}

// Overwrites the fixture's file with a configuration that has no system.applicationHost section.
TEST_F(AppHostStore, MakesTheSectionAFileLacks) {
    root_.Write(kConfigRelative, "<configuration>\n</configuration>\n");
    auto manager = Manager();
    auto sites = Sites(manager);
    // Starts at 1 so the expected 0 must come from get_Count.
    std::uint32_t count = 1;
    ASSERT_EQ(sites->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0u);
    AppHostElementPtr site;
    ASSERT_EQ(sites->CreateNewElement("site", &site), S_OK);
    ASSERT_EQ(Set(site, "name", std::string("only")), S_OK);
    ASSERT_EQ(sites->AddElement(site), S_OK);
    ASSERT_EQ(manager->CommitChanges(), S_OK);
    // The missing section and <sites> are written inline, with no whitespace, right after
    // <configuration> and before its existing newline.
    EXPECT_EQ(Read(), "<configuration><system.applicationHost><sites><site name=\"only\"/></sites>"
                      "</system.applicationHost>\n</configuration>\n");
}

TEST_F(AppHostStore, CommitRefusesAFileAnotherWriterChanged) {
    auto manager = Manager();
    auto bindings = Bindings(Item(Sites(manager), 0));
    ASSERT_EQ(bindings->DeleteElement(0), S_OK);

    // Simulates another writer changing the file after this manager loaded it.
    const std::string other = Replace(kConfig, "id=\"2\"", "id=\"20\"");
    root_.Write(kConfigRelative, other);
    // The manager's pending delete is refused as stale rather than written over the other writer's
    // version.
    EXPECT_EQ(manager->CommitChanges(), HResultFromWin32(win32::ERROR_FILE_INVALID));
    EXPECT_EQ(Read(), other) << "the other writer's change is kept";

    std::filesystem::remove(File());
    // Removing the file also counts as a change, and the pending delete is refused again instead
    // of being written.
    EXPECT_EQ(manager->CommitChanges(), HResultFromWin32(win32::ERROR_FILE_INVALID));
    EXPECT_FALSE(std::filesystem::exists(File())) << "a removed file is not brought back from memory";
}

TEST_F(AppHostStore, FailedWriteLeavesTheOldFile) {
    auto manager = Manager();
    auto sites = Sites(manager);
    AppHostElementPtr site;
    ASSERT_EQ(sites->CreateNewElement("site", &site), S_OK);
    // A 4096-character name makes the new file far larger than the limit set below.
    ASSERT_EQ(Set(site, "name", std::string(4096, 'x')), S_OK);
    ASSERT_EQ(sites->AddElement(site), S_OK);

    // A file-size limit fails the write even for root.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // This leaves room for kConfig's size but not for the 4096 added bytes, so only the commit's
    // write can hit the limit.
    small.rlim_cur = kConfig.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const HRESULT hr = manager->CommitChanges();
    // The limit and signal handler are restored before any check, so a failing EXPECT leaves later
    // writes unaffected.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(hr, HResultFromWin32(win32::ERROR_FILE_TOO_LARGE)) << manager->GetLastErrorDescription();
    EXPECT_NE(manager->GetLastErrorDescription().find(File()), std::string::npos);
    EXPECT_EQ(Read(), kConfig);
    std::size_t entries = 0;
    // Counts every entry in the config directory; only the configuration file itself may remain.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_.path() + "etc/inetsrv/config"))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    // With room again the same changes go through.
    ASSERT_EQ(manager->CommitChanges(), S_OK) << manager->GetLastErrorDescription();
    // The pending site survived the failed commit and is written now.
    EXPECT_NE(Read().find(std::string(4096, 'x')), std::string::npos);
}

// Eight threads each add a binding with their own port, 9000 + i, to the second site, which starts
// with none.
TEST_F(AppHostStore, ConcurrentCommitsLoseNoChange) {
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    std::atomic<int> refusedAsStale{0};
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            // Each writer repeats its change on a fresh read until its commit lands.
            for (int attempt = 0; attempt < 200; ++attempt) {
                // Each attempt uses a new manager, so it reads the file as other writers have left
                // it.
                auto manager = Manager();
                auto bindings = Bindings(Item(Sites(manager), 1));
                // An ASSERT here returns only from the lambda, ending this writer without reaching
                // ADD_FAILURE.
                ASSERT_EQ(AddBinding(bindings, "http", "*:" + std::to_string(9000 + i) + ":"), S_OK);
                const HRESULT hr = manager->CommitChanges();
                if (hr == S_OK) return;
                // The only failure allowed is the stale-file refusal, which leads to another
                // attempt.
                ASSERT_EQ(hr, HResultFromWin32(win32::ERROR_FILE_INVALID)) << manager->GetLastErrorDescription();
                ++refusedAsStale;
            }
            ADD_FAILURE() << "writer " << i << " never committed";
        });
    }
    for (auto& writer : writers) writer.join();

    auto bindings = Bindings(Item(Sites(Manager()), 1));
    std::uint32_t count = 0;
    ASSERT_EQ(bindings->get_Count(&count), S_OK);
    // All eight distinct bindings must be present. Since the site began with none, the count
    // equals kWriters.
    EXPECT_EQ(count, static_cast<std::uint32_t>(kWriters)) << refusedAsStale << " stale commits were refused";
}

TEST_F(AppHostStore, CommitWaitsForTheLock) {
    auto manager = Manager();
    ASSERT_EQ(Bindings(Item(Sites(manager), 0))->DeleteElement(0), S_OK);
    // Holds the same named lock the commit takes, before the committer thread starts.
    auto lock = NamedLock::TryAcquire("AppHostConfig");
    ASSERT_TRUE(lock);
    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    // hr is written by the thread and read only after join; done is atomic because it is read
    // while the thread runs.
    std::thread committer([&] {
        hr = manager->CommitChanges();
        done = true;
    });
    // Waits 300 ms; by then the commit must still be blocked and the file untouched.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the commit went ahead while another writer held the lock";
    EXPECT_EQ(Read(), kConfig);
    // Releasing the lock lets the blocked commit go ahead.
    lock.reset();
    committer.join();
    EXPECT_EQ(hr, S_OK) << manager->GetLastErrorDescription();
    // "*:80:" is gone because the commit deleted the first site's http binding.
    EXPECT_EQ(Read().find("*:80:"), std::string::npos);
}

}  // namespace
