#include "support/IisStandIn.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "platform/AppHostAdmin.h"
#include "platform/AtomicReplace.h"
#include "platform/CertStoreLayer.h"
#include "platform/FileRead.h"
#include "platform/HttpSslBindings.h"
#include "platform/IisReset.h"

namespace testsupport {
namespace {

using namespace platform;

// ip, port and host come from the binding's "ip:port:host" text; root is the physical path of the
// owning site's root directory.
struct Binding {
    std::string protocol, ip, host, root;
    int port = 0;
};

// A property that cannot be got reads as an empty string, so callers compare strings instead of
// checking results.
std::string Property(const AppHostElementPtr& element, const char* name) {
    AppHostPropertyPtr property;
    std::string value;
    if (Succeeded(element->GetPropertyByName(name, &property))) property->get_StringValue(&value);
    return value;
}

AppHostElementPtr Item(const AppHostElementCollectionPtr& collection, std::uint32_t index) {
    AppHostElementPtr item;
    collection->get_Item(index, &item);
    return item;
}

// A null collection counts as empty, so loops over a collection that was never filled run zero
// times.
std::uint32_t Count(const AppHostElementCollectionPtr& collection) {
    std::uint32_t count = 0;
    if (collection) collection->get_Count(&count);
    return count;
}

// The folder of the site's root application and root virtual directory.
std::string SiteRoot(const AppHostElementPtr& site) {
    AppHostElementCollectionPtr applications, directories;
    site->get_Collection(&applications);
    for (std::uint32_t a = 0; a < Count(applications); ++a) {
        auto application = Item(applications, a);
        // Only the root application (path "/") is searched, and within it only the virtual
        // directory with path "/".
        if (Property(application, "path") != "/" || Failed(application->get_Collection(&directories))) continue;
        for (std::uint32_t d = 0; d < Count(directories); ++d) {
            auto directory = Item(directories, d);
            if (Property(directory, "path") == "/") return Property(directory, "physicalPath");
        }
    }
    // Empty when the site has no root application or directory; the server block then gets root
    // "".
    return {};
}

bool ReadBindings(std::vector<Binding>& bindings, std::string* error) {
    AppHostWritableAdminManagerPtr manager;
    AppHostElementPtr section;
    AppHostElementCollectionPtr sites;
    // Any failure along the chain of manager, section and collection ends the read; the manager's
    // last error is added only when it was created.
    if (Failed(CreateAppHostWritableAdminManager(&manager)) ||
        Failed(manager->GetAdminSection("system.applicationHost/sites", kAppHostConfigPath, &section)) ||
        Failed(section->get_Collection(&sites))) {
        *error = "cannot read the IIS configuration: " + (manager ? manager->GetLastErrorDescription() : "");
        return false;
    }
    for (std::uint32_t s = 0; s < Count(sites); ++s) {
        auto site = Item(sites, s);
        // Stopped sites serve nothing under IIS, so they get no server block.
        if (Property(site, "state") != "Started") continue;
        const std::string root = SiteRoot(site);
        AppHostElementPtr element;
        AppHostElementCollectionPtr collection;
        if (Failed(site->GetElementByName("bindings", &element)) || Failed(element->get_Collection(&collection)))
            continue;
        for (std::uint32_t b = 0; b < Count(collection); ++b) {
            auto item = Item(collection, b);
            Binding binding{Property(item, "protocol"), "", "", root};
            // bindingInformation "*:443:site.test" gives ip "*", port "443" and host "site.test";
            // the host is read to the end, so an empty third part means a host-less binding.
            std::istringstream parts(Property(item, "bindingInformation"));
            std::string port;
            std::getline(parts, binding.ip, ':');
            std::getline(parts, port, ':');
            std::getline(parts, binding.host);
            // atoi turns a non-number into 0, which the port check below drops together with
            // protocols other than http and https.
            binding.port = std::atoi(port.c_str());
            if ((binding.protocol == "http" || binding.protocol == "https") && binding.port > 0)
                bindings.push_back(binding);
        }
    }
    return true;
}

// Writes the certificate and key of a store entry as PEM files; their paths,
// or nothing when the store does not hold the certificate with its key.
bool ExportCertificate(const SslCertBinding& ssl, const std::string& workDir, std::string& certPath,
                       std::string& keyPath) {
    auto store = CertStore::Open(ssl.certStoreName, true);
    if (!store) return false;
    std::string der, keyPem;
    // The store keeps the certificate as DER in <hash>.cer and the key already as PEM in
    // <hash>.key, so only the certificate needs converting.
    if (!ReadWholeFile(store->GetPath() + "/" + ssl.certHash + ".cer", der) ||
        !ReadWholeFile(store->GetPath() + "/" + ssl.certHash + ".key", keyPem))
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!cert || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return false;
    char* data = nullptr;
    // The pointer refers into the BIO's buffer, so it is copied into a string before `out` is
    // freed.
    const long length = BIO_get_mem_data(out.get(), &data);
    certPath = workDir + "/certs/" + ssl.certHash + ".crt";
    keyPath = workDir + "/certs/" + ssl.certHash + ".key";
    // True only when neither AtomicReplaceFile call returns a true value, the certificate readable
    // by all and the key by its owner only.
    return !AtomicReplaceFile(certPath, std::string(data, static_cast<std::size_t>(length)), 0644,
                              ReplaceMode::Exact) &&
           !AtomicReplaceFile(keyPath, keyPem, 0600, ReplaceMode::Exact);
}

}  // namespace

std::string RenderIisStandInConf(const std::string& workDir, std::string* error) {
    std::vector<Binding> bindings;
    if (!ReadBindings(bindings, error)) return {};
    std::vector<SslCertBinding> table;
    if (SslCertResult listed = ListSslCertBindings(&table); !listed.ok()) {
        *error = listed.message;
        return {};
    }
    std::map<std::string, SslCertBinding> byIpPort;
    // Keyed by "ip:port" for the lookups below; a repeated key keeps the last entry.
    for (const auto& entry : table) byIpPort[entry.ipPort] = entry;
    std::filesystem::create_directories(workDir + "/certs");

    // nginx hands a connection to the servers of the exact address it
    // reached, so a binding for all addresses listens on every address that
    // some binding or SSL entry names on its port as well.
    std::map<int, std::set<std::string>> addressesByPort;
    for (const Binding& b : bindings)
        if (b.ip != "*" && !b.ip.empty()) addressesByPort[b.port].insert(b.ip);
    for (const auto& entry : table) {
        const std::size_t colon = entry.ipPort.rfind(':');
        const std::string ip = entry.ipPort.substr(0, colon);
        if (ip != "0.0.0.0" && ip.front() != '[') addressesByPort[std::atoi(entry.ipPort.c_str() + colon + 1)].insert(ip);
    }

    std::ostringstream servers;
    std::set<std::string> defaults;
    // Writes one server block; a block with no listens, or whose certificate cannot be exported,
    // is left out entirely.
    auto server = [&](const Binding& b, const std::vector<std::string>& listens, const SslCertBinding* ssl) {
        std::string certPath, keyPath;
        if (listens.empty() || (ssl && !ExportCertificate(*ssl, workDir, certPath, keyPath))) return;
        servers << "    server {\n";
        for (const std::string& listen : listens) {
            // Only the first host-less binding on a given listen becomes default_server, since
            // defaults.insert reports repeats; nginx rejects two default servers on one listen.
            const bool isDefault = b.host.empty() && defaults.insert(listen).second;
            servers << "        listen " << listen << (ssl ? " ssl" : "") << (isDefault ? " default_server" : "")
                    << ";\n";
        }
        servers << "        server_name \"" << b.host << "\";\n        root \"" << b.root << "\";\n";
        if (ssl) servers << "        ssl_certificate \"" << certPath << "\";\n        ssl_certificate_key \"" << keyPath
                         << "\";\n";
        servers << "    }\n";
    };
    for (const Binding& b : bindings) {
        const std::string port = std::to_string(b.port);
        std::vector<std::pair<std::string, std::string>> listens;  // listen, address for the SSL table
        if (b.ip == "*" || b.ip.empty()) {
            listens.emplace_back(port, "0.0.0.0");
            for (const std::string& ip : addressesByPort[b.port]) listens.emplace_back(ip + ":" + port, ip);
        } else {
            listens.emplace_back(b.ip + ":" + port, b.ip);
        }
        // Plain HTTP needs no certificate, so all its listens share one block.
        if (b.protocol == "http") {
            std::vector<std::string> plain;
            for (const auto& listen : listens) plain.push_back(listen.first);
            server(b, plain, nullptr);
            continue;
        }
        // HTTP.sys picks the certificate by the address a connection reaches:
        // its own entry, else the one for all addresses.
        std::map<std::string, std::vector<std::string>> listensByEntry;
        for (const auto& [listen, ip] : listens) {
            auto entry = byIpPort.find(ip + ":" + port);
            if (entry == byIpPort.end()) entry = byIpPort.find("0.0.0.0:" + port);
            if (entry != byIpPort.end()) listensByEntry[entry->first].push_back(listen);
        }
        // One block per chosen entry, so listens sharing a certificate share a block.
        for (const auto& [entry, group] : listensByEntry) server(b, group, &byIpPort[entry]);
    }
    // The server blocks go inside the http block; the log, pid and temp paths are relative,
    // resolved against the prefix nginx is started with.
    return "worker_processes 1;\npid logs/nginx.pid;\nerror_log logs/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n    access_log logs/access.log;\n    default_type text/plain;\n"
           "    client_body_temp_path temp/body; proxy_temp_path temp/proxy;\n"
           "    fastcgi_temp_path temp/fastcgi; uwsgi_temp_path temp/uwsgi; scgi_temp_path temp/scgi;\n" +
           servers.str() + "}\n";
}

platform::ServiceDefinition IisStandInService(const std::string& machineRoot, const std::string& workDir) {
    return {platform::kIisServiceName,
            {std::string(VANTREO_BINARY_DIR) + "/tests/iis_standin", machineRoot, workDir},
            "/",
            "IIS stand-in"};
}

}  // namespace testsupport
