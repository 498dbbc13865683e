#pragma once
// The main window driven as an administrator drives it, offscreen, with the
// program's own services (the courtesies that would reach the network left
// out): choose the server and its ports, deploy, undo, each waited for until
// the result box says it ended. For the window tests that run in a program
// folder of their own; they link the app, the skins and Qt Test.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QTest>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/GuiWnd.h"
#include "app/WorkerState.h"
#include "common/SystemTime.h"
#include "common/Utf8Conv.h"
#include "uilib/UiTestSupport.h"

namespace testsupport {

// The expiry date of a PEM certificate, in UTC and in local time (the
// configurator may give either; they differ only near midnight).
inline std::pair<std::tm, std::tm> NotAfterDates(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    std::tm utc{};
    if (cert) ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &utc);
    std::tm copy = utc;
    const std::time_t t = timegm(&copy);
    std::tm local{};
    localtime_r(&t, &local);
    return {utc, local};
}

// The record's date is the certificate's expiry, read either way.
inline bool IsExpiryOf(const SYSTEMTIME& d, const std::string& pem) {
    const auto [utc, local] = NotAfterDates(pem);
    auto same = [&](const std::tm& t) {
        return d.wYear == t.tm_year + 1900 && d.wMonth == t.tm_mon + 1 && d.wDay == t.tm_mday;
    };
    return !pem.empty() && (same(utc) || same(local));
}

class WindowDriver {
public:
    WindowDriver() {
        uitest::StartToolkit();
        GuiWndServices services = DefaultGuiWndServices();
        services.getVersionInfo = nullptr;
        services.sendInstallStat = nullptr;
        services.sendAction = nullptr;
        services.openUrl = nullptr;
        services.windowGone = nullptr;
        window_ = std::make_unique<CGuiWnd>(L"KestraneGui.xml", false, std::move(services));
        window_->Create(nullptr, window_->Texts().title);
        window_->ShowWindow();
        exposed_ = QTest::qWaitForWindowExposed(window_->GetNativeWindow());
    }
    ~WindowDriver() {
        window_->Close(1);
        uitest::PumpUntil([&] { return !window_->IsWindow(); });
    }
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    bool Exposed() const { return exposed_; }
    CGuiWnd& Window() { return *window_; }
    const GuiWndTexts& Texts() const { return window_->Texts(); }
    std::wstring Result() { return window_->FindControl(L"txtResultData")->GetText(); }

    void Shot(const std::string& name) {
        std::filesystem::create_directories(VANTREO_SCREENSHOT_DIR);
        window_->GetNativeWindow()->grab().save(QString::fromStdString(std::string(VANTREO_SCREENSHOT_DIR "/") + name));
    }

    // False when the control stays disabled.
    bool Click(const wchar_t* name) {
        QWidget* widget = window_->FindControl(name)->GetWidget();
        if (!uitest::PumpUntil([&] { return widget->isEnabled(); })) return false;
        QTest::mouseClick(widget, Qt::LeftButton);
        return true;
    }

    // The server option, and the sandbox's ports in the hidden port fields
    // instead of 80 and 443.
    void Choose(const std::wstring& option, int httpPort, int httpsPort) {
        window_->FindControl<UiLib::Option>(option.c_str())->Selected(true);
        window_->FindControl(L"edHttpPort")->SetText(std::to_wstring(httpPort));
        window_->FindControl(L"edHttpsPort")->SetText(std::to_wstring(httpsPort));
        uitest::Pump(50);
    }

    // Clicks the deployment button and waits until the run has written its
    // result; `during` runs once the certificate is being applied for.
    // False, with the box's text in the failure, when it did not end.
    bool Deploy(const std::function<void()>& during = nullptr) {
        if (!Click(L"btExe")) return Fail("the deployment button stays disabled");
        if (!uitest::PumpUntil([&] { return Workers().executing.load(); }, 60000)) return Fail("no deployment began");
        if (during && uitest::PumpUntil([&] { return Result().find(Texts().applyCertIng) != std::wstring::npos; },
                                        60000)) {
            during();
        }
        if (!uitest::PumpUntil(
                [&] { return !Workers().executing && Result().find(L"< " + Texts().result) != std::wstring::npos; },
                240000)) {
            return Fail("the deployment did not end");
        }
        uitest::Pump(50);
        return true;
    }
    bool Succeeded() { return Result().find(Texts().succeed) != std::wstring::npos; }

    // "Undo Deployment", waited for until the box reports it complete.
    bool Undo() {
        if (!Click(L"btRestoreWeb")) return Fail("the undo button stays disabled");
        if (!uitest::PumpUntil(
                [&] {
                    return Result().ends_with(L"\n" + Texts().revokeConfigComplete) &&
                           !window_->WindowWorkersRunning();
                },
                120000)) {
            return Fail("the undo did not complete");
        }
        return true;
    }

private:
    bool Fail(const char* what) {
        ADD_FAILURE() << what << "\n" << WideToUtf8(Result());
        return false;
    }

    std::unique_ptr<CGuiWnd> window_;
    bool exposed_ = false;
};

}  // namespace testsupport
