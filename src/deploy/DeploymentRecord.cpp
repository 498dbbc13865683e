/*
 * Reads and rewrites the deployment record XML through CXmlDocument. Each entry point loads the
 * file and enters its config element with LoadRecord, then moves to the elements it needs. A
 * record that cannot be read, or lacks an element, is logged with the file's path and thrown as
 * the undefined text. Readers look each element up from config's first child, so order does not
 * matter to them, while SaveDeploymentRecord checks the writer's order first and then finds the
 * elements one after another. Numbers go through ParseWide, and the disk is written only in Save,
 * after every edit succeeded.
 */
#include "deploy/DeploymentRecord.h"

#include <cstdint>
#include <cwctype>
#include <limits>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "platform/MachineRoot.h"

namespace {

// Logs the reason with the record's path and throws the generic undefined text, so the reason
// reaches only the log.
[[noreturn]] void Fail(const wchar_t* what, const std::wstring& path) {
    LogErrorW(L"deployment record %s: %s", path, what);
    ThrowEx(TEXT_UNDEFINED);
}

// Leaves the document positioned inside config, so later searches look among config's children; a
// file that cannot be parsed logs the document's own result text.
void LoadRecord(CXmlDocument& doc, const std::wstring& path) {
    if (!doc.LoadFile(path)) {
        LogErrorW(L"deployment record %s: %s", path, doc.Result);
        ThrowEx(TEXT_UNDEFINED);
    }
    if (!doc.FindElement(L"config") || !doc.EnterElement()) Fail(L"no config element", path);
}

// From the first child of config, whatever stands before it.
void FindAnywhere(CXmlDocument& doc, const wchar_t* name, const std::wstring& path) {
    doc.ResetCurrent();
    if (!doc.FindElement(name)) Fail(name, path);
}

// Only year, month and day are written, and the first attribute that cannot be set fails the save
// before anything reaches the disk.
void SetDate(CXmlDocument& doc, const SYSTEMTIME& date, const std::wstring& path) {
    if (!doc.SetAttribute(L"year", date.wYear) || !doc.SetAttribute(L"month", date.wMonth) ||
        !doc.SetAttribute(L"day", date.wDay))
        Fail(L"cannot set certExpireTime", path);
}

// The write's own text names the file and the system's reason.
void Save(CXmlDocument& doc, const std::wstring& path) {
    // Path and text both go to the atomic replace as UTF-8; an exception is logged with the path
    // and rethrown unchanged, so the caller sees the write's own text.
    try {
        ReplaceSecretFileAtomic(WideToUtf8(path), WideToUtf8(doc.GetDocumentText()));
    } catch (const std::exception& e) {
        LogErrorW(L"deployment record %s: %s", path, GetExceptionText(e));
        throw;
    }
}

// Reads like formatted extraction: leading blanks, one optional sign, then at least one digit,
// with anything after the digits ignored. Example: L"  -42px" with the int range gives -42, while
// L"+" or L"x1" returns false and value keeps what it held.
bool ParseWide(const std::wstring& text, std::int64_t low, std::int64_t high, std::int64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    if (i >= text.size() || text[i] < L'0' || text[i] > L'9') return false;
    std::int64_t n = 0;
    bool tooLong = false;  // all digits are taken, as extraction does, but such a number fits nothing
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        // Growth stops once n reaches 10^12, which keeps n*10 far below the int64 limit; a number
        // that long fits neither target range, so later digits only mark it. Example: fourteen
        // nines end with tooLong set and false.
        if (n < 1000000000000LL) n = n * 10 + (text[i] - L'0');
        else tooLong = true;
    }
    if (tooLong) return false;
    if (negative) n = -n;
    // The range is checked after the sign is applied: for unsigned short, L"70000" and L"-1" both
    // return false, while L"-0" gives 0.
    if (n < low || n > high) return false;
    value = n;
    return true;
}

// The first of each element the writer edits must stand in the writer's
// order: the service reads the first of each, so a record whose repeated
// element comes first in the wrong place would renew something else than was
// deployed.
void CheckWriterOrder(const CXmlDocument& doc, const std::wstring& path) {
    // Each slot takes the index among config's children of the first element with that name; later
    // duplicates are ignored.
    const wchar_t* const order[] = {L"webServer", L"siteInfo", L"certExpireTime", L"certType"};
    int first[4] = {-1, -1, -1, -1};
    int index = 0;
    // Counts children of any name, so other elements such as update may stand between the four;
    // only their relative order is checked.
    for (int pos = doc.FindChildElement(doc.GetParentPos(), 0); pos != 0;
         pos = doc.FindChildElement(doc.GetParentPos(), pos), ++index) {
        const std::wstring name = doc.GetTagNameAt(pos);
        for (int i = 0; i < 4; ++i)
            if (first[i] < 0 && name == order[i]) first[i] = index;
    }
    // A missing name fails with that name as the logged reason. Example: children webServer,
    // siteInfo, certType, certExpireTime give first = {0, 1, 3, 2}, and certType's 2 below
    // certExpireTime's 3 fails.
    for (int i = 0; i < 4; ++i) {
        if (first[i] < 0) Fail(order[i], path);
        if (i > 0 && first[i] < first[i - 1]) Fail(L"elements out of order", path);
    }
}

}  // namespace

bool ParseRecordNumber(const std::wstring& text, int& target) {
    std::int64_t v = 0;
    if (!ParseWide(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v)) return false;
    target = static_cast<int>(v);
    return true;
}

// Date fields land here: only 0 to 65535 is accepted, so anything else leaves the field as it was.
bool ParseRecordNumber(const std::wstring& text, unsigned short& target) {
    std::int64_t v = 0;
    if (!ParseWide(text, 0, std::numeric_limits<unsigned short>::max(), v)) return false;
    target = static_cast<unsigned short>(v);
    return true;
}

// Plain concatenation: serviceFolder must already end with a slash.
std::wstring DeploymentRecordPath(const std::wstring& serviceFolder) { return serviceFolder + L"Config/Kestrane.xml"; }

std::wstring MachineRecordPath() {
    return DeploymentRecordPath(Utf8ToWideLenient(platform::MachinePath("var/lib/kestrane/")));
}

void SaveDeploymentRecord(const std::wstring& path, const DeploymentRecord& record) {
    CXmlDocument doc;
    LoadRecord(doc, path);
    // Checked before any edit, so the searches below land on the same first elements the service
    // reads.
    CheckWriterOrder(doc, path);

    if (!doc.FindElement(L"webServer")) Fail(L"no webServer element", path);
    if (!doc.SetAttribute(L"type", record.webServerType)) Fail(L"cannot set webServer type", path);

    // The new siteInfo takes the old one's place, with only the new sites.
    if (!doc.FindElement(L"siteInfo")) Fail(L"no siteInfo element after webServer", path);
    // The old siteInfo goes with all its site children; each new site is entered and left again,
    // so the position returns to siteInfo for the next site and for the search that follows.
    if (!doc.RemoveElement() || !doc.AddElement(L"siteInfo") ||
        !doc.SetAttribute(L"siteHttpPort", record.httpPort) || !doc.SetAttribute(L"siteHttpsPort", record.httpsPort))
        Fail(L"cannot write siteInfo", path);
    for (const std::wstring& site : record.sites) {
        if (!doc.AddChildElement(L"site") || !doc.EnterElement() || !doc.SetAttribute(L"siteAddr", site) ||
            !doc.LeaveElement())
            Fail(L"cannot write a site", path);
    }

    if (!doc.FindElement(L"certExpireTime")) Fail(L"no certExpireTime element after siteInfo", path);
    SetDate(doc, record.certExpireTime, path);
    if (!doc.FindElement(L"certType")) Fail(L"no certType element after certExpireTime", path);
    if (!doc.SetAttribute(L"type", record.certType)) Fail(L"cannot set certType", path);

    // Reached only when every edit succeeded, so any earlier failure leaves the file as it was.
    Save(doc, path);
}

namespace {

void ReadServerPart(CXmlDocument& doc, const std::wstring& path, DeploymentRecord& record) {
    FindAnywhere(doc, L"webServer", path);
    // An empty or non-numeric type reads as 0.
    record.webServerType = 0;
    ParseRecordNumber(doc.GetAttribute(L"type"), record.webServerType);

    FindAnywhere(doc, L"siteInfo", path);
    // A missing or unreadable port keeps the value record held before.
    ParseRecordNumber(doc.GetAttribute(L"siteHttpPort"), record.httpPort);
    ParseRecordNumber(doc.GetAttribute(L"siteHttpsPort"), record.httpsPort);
    // Sites are replaced, not merged: cleared first, then read from siteInfo's site children in
    // document order.
    record.sites.clear();
    for (int pos = doc.FindChildElement(doc.GetCurrentPos(), 0, L"site"); pos != 0;
         pos = doc.FindChildElement(doc.GetCurrentPos(), pos, L"site"))
        record.sites.push_back(doc.GetAttributeAt(pos, L"siteAddr"));
}

}  // namespace

void ReadRecordServer(const std::wstring& path, DeploymentRecord& record) {
    CXmlDocument doc;
    LoadRecord(doc, path);
    ReadServerPart(doc, path, record);
}

void ReadDeploymentRecord(const std::wstring& path, DeploymentRecord& record) {
    CXmlDocument doc;
    LoadRecord(doc, path);
    ReadServerPart(doc, path, record);

    // Each lookup restarts from config's first child, so these elements may stand in any order,
    // and only the first of each name is read.
    FindAnywhere(doc, L"certExpireTime", path);
    ParseRecordNumber(doc.GetAttribute(L"year"), record.certExpireTime.wYear);
    ParseRecordNumber(doc.GetAttribute(L"month"), record.certExpireTime.wMonth);
    ParseRecordNumber(doc.GetAttribute(L"day"), record.certExpireTime.wDay);

    // SaveDeploymentRecord never writes update, so the interval read here is whatever the file
    // holds.
    FindAnywhere(doc, L"update", path);
    ParseRecordNumber(doc.GetAttribute(L"interval"), record.interval);

    FindAnywhere(doc, L"certType", path);
    ParseRecordNumber(doc.GetAttribute(L"type"), record.certType);
}

void SaveRecordExpiry(const std::wstring& path, const SYSTEMTIME& expiry) {
    CXmlDocument doc;
    LoadRecord(doc, path);
    // Only the first certExpireTime changes; the rest of the document is written back as loaded.
    FindAnywhere(doc, L"certExpireTime", path);
    SetDate(doc, expiry, path);
    Save(doc, path);
}
