#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "support/TestGateway.h"

#include <curl/curl.h>
#include <httplib.h>
#include <json/json.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <strings.h>

#include "support/TestGatewayFetch.h"
#include "support/TestHttpsServer.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

// Gives two hex digits per byte, so 16 bytes become 32 characters. For example, the byte 0xa7
// gives "a7".
std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Serialize(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // Empty indentation gives compact one-line JSON.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string ErrorAnswer(const std::string& code, const std::string& message) {
    Json::Value v;
    v["type"] = "error";
    v["error"] = code;
    v["message"] = message;
    return Serialize(v);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    // The size test comes first, and strcasecmp then ignores ASCII case. For example,
    // "Example.TEST" equals "example.test".
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool IsString(const Json::Value& request, const char* member) {
    // Only string members pass, so a number or null in place of a string is rejected as missing.
    return request.isMember(member) && request[member].isString();
}

// A public key in one canonical PEM form, so the same key sent with other
// line breaks still matches; empty when the text is no public key.
std::string CanonicalKey(const std::string& pem) {
    // Parses the key, then writes it back as PEM into a memory BIO. BIO_get_mem_data returns that
    // text and its length.
    PkeyPtr key = ParsePublicKeyPem(pem);
    if (!key) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

bool ParseHostile(const std::string& name, Hostile& hostile) {
    // An unknown name returns false and leaves hostile unchanged.
    static const std::pair<const char*, Hostile> kinds[] = {
        {"wrong-name", Hostile::WrongName},   {"expired", Hostile::Expired},
        {"not-yet-valid", Hostile::NotYetValid}, {"huge-body", Hostile::HugeBody},
        {"huge-nonce", Hostile::HugeNonce},   {"control-chars", Hostile::ControlChars},
    };
    for (const auto& [n, h] : kinds) {
        if (name == n) {
            hostile = h;
            return true;
        }
    }
    return false;
}

TestGateway::TestGateway(TestGatewayOptions options) : options_(std::move(options)) {
    // Held for the gateway's life: the domain checks use libcurl from server
    // threads while a client in the same process may init and clean up.
    curl_global_init(CURL_GLOBAL_ALL);
    // If either file is missing, both come from the test CA folder.
    if (options_.certFile.empty() || options_.keyFile.empty()) {
        std::string dir = TestCaDir();
        if (dir.empty())
            throw std::runtime_error("test gateway: VANTREO_TEST_CA is not set (run inside scripts/testns)");
        options_.certFile = dir + "/server.crt";
        options_.keyFile = dir + "/server.key";
    }
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("test gateway: cannot load " + options_.certFile);
    // Every POST path is handled the same way, and the request type comes only from the body.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Answer answer = Handle(req.body);
        // Handle has already waited for the release, after which the answer is a 500 with no body.
        if (answer.stall) {
            res.status = 500;
            return;
        }
        if (answer.hugeBytes > 0) {
            // Declares hugeBytes + 1 bytes. The first chunk is "{" followed by spaces, so the body
            // is an unclosed JSON object. For example, offset 0 with length 65536 gives "{" plus
            // 65535 spaces. Later chunks carry up to 65536 spaces each.
            res.set_content_provider(answer.hugeBytes + 1, "application/json",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         static const std::string blanks(65536, ' ');
                                         std::string chunk = offset == 0 ? "{" : "";
                                         chunk += blanks.substr(0, std::min(length, blanks.size()) - chunk.size());
                                         return sink.write(chunk.data(), chunk.size());
                                     });
            return;
        }
        res.set_content(answer.body, "application/json");
    });
    if (options_.port > 0) {
        if (!server_->bind_to_port("127.0.0.1", options_.port))
            throw std::runtime_error("test gateway: cannot bind 127.0.0.1:" + std::to_string(options_.port));
        port_ = options_.port;
    } else {
        // An ephemeral port is chosen, and Url reports it.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test gateway: cannot bind on 127.0.0.1");
    }
    // The server listens on its own thread, since the socket is already bound.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls up to 500 times at 2 ms, about one second, and returns whether or not the server runs.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TestGateway::~TestGateway() {
    // Stop joins the server thread first, so no handler is still using libcurl when the global
    // cleanup runs.
    Stop();
    curl_global_cleanup();
}

void TestGateway::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the lock before the notify so that stalled handlers see it and
        // return. Otherwise server_->stop and the join would wait on them.
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestGateway::Url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
}

void TestGateway::AddFault(GatewayFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Faults are tried in insertion order, and Handle uses only the first match.
    faults_.push_back(std::move(fault));
}

void TestGateway::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

void TestGateway::SetDefer(int rounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.defer = rounds;
    // Requests deferred before wait no longer than new ones would.
    for (auto& [token, pending] : pending_) pending.roundsLeft = std::min(pending.roundsLeft, rounds);
}

void TestGateway::SetHostile(Hostile hostile) {
    std::lock_guard<std::mutex> lock(mutex_);
    hostile_ = hostile;
}

void TestGateway::SetLifetimes(std::vector<long> days) {
    std::lock_guard<std::mutex> lock(mutex_);
    lifetimes_ = std::move(days);
}

void TestGateway::SetChainless(bool chainless) {
    std::lock_guard<std::mutex> lock(mutex_);
    chainless_ = chainless;
}

void TestGateway::ExpireKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With this map cleared, certificate and status requests using a previously authorized key get
    // publicKeyIllegal until a new authorization.
    keySession_.clear();
}

void TestGateway::ForgetSessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
    // Pending tokens go as well, so later status polls answer "unknown".
    pending_.clear();
}

std::vector<GatewayExchange> TestGateway::Exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

int TestGateway::Count(const std::string& type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // The type "*" counts every exchange.
    for (const auto& e : exchanges_) n += (e.type == type || type == "*") ? 1 : 0;
    return n;
}

void TestGateway::ClearExchanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.clear();
}

bool TestGateway::WaitFor(const std::string& type, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is evaluated under the lock on each wake. Handle notifies after recording each
    // exchange.
    return changed_.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const auto& e : exchanges_) n += (e.type == type || type == "*") ? 1 : 0;
        return n >= count;
    });
}

void TestGateway::ReleaseStalled() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A counter is used rather than a flag. Every handler that stalled before this call sees a
        // changed value and wakes, while later stalls wait for the next release.
        ++releaseGeneration_;
    }
    changed_.notify_all();
}

std::vector<std::string> TestGateway::Issued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_;
}

void TestGateway::LogToFile(const std::string& type, const std::string& body) {
    // Runs under mutex_ from Handle, so lines from concurrent requests do not interleave.
    if (options_.logFile.empty()) return;
    std::string line = type.empty() ? "-" : type;
    line += '\t';
    // Escapes newlines to keep one line per exchange. For example, type "" with body "{\n}" gives
    // "-", a tab, then {\n} written literally.
    for (char c : body) line += (c == '\n') ? std::string("\\n") : std::string(1, c);
    std::ofstream out(options_.logFile, std::ios::app | std::ios::binary);
    out << line << '\n';
}

TestGateway::Answer TestGateway::Handle(const std::string& body) {
    Json::Value request;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::string type;
    std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
    bool parsed = false;
    try {
        // A valid JSON value that is not an object, such as "[1]", leaves parsed false and gets a
        // badRequest answer.
        parsed = parser->parse(body.data(), body.data() + body.size(), &request, &errors) && request.isObject();
    } catch (const std::exception&) {
        request = Json::Value();  // nested past the reader's limit
    }
    if (parsed && request["type"].isString()) type = request["type"].asString();

    size_t index;
    GatewayFault fault;
    bool faulted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The index lets the answer be filled in later while other handlers append meanwhile.
        index = exchanges_.size();
        exchanges_.push_back({type, body, {}});
        LogToFile(type, body);
        for (auto& f : faults_) {
            // times 0 means used up. A negative times is never decremented, so it fires on every
            // match. For example, times 2 fires twice.
            if (f.times == 0 || (f.on != "*" && f.on != type)) continue;
            if (f.times > 0) --f.times;
            fault = f;
            faulted = true;
            break;
        }
    }
    changed_.notify_all();

    Hostile hostile;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hostile = hostile_;
    }
    Answer answer;
    if (hostile == Hostile::HugeBody && type == "challengeRequest") {
        // This is 100 MiB. It applies only to challengeRequest and takes precedence over any
        // fault.
        answer.hugeBytes = 100u << 20;
    } else if (faulted && fault.kind != FaultKind::Truncated) {
        answer = Apply(fault, {});
    } else {
        std::string normal = parsed ? Process(request) : ErrorAnswer("badRequest", "the body is not a JSON object");
        answer = faulted ? Apply(fault, normal) : Answer{normal, false};
    }
    if (answer.stall) {
        std::unique_lock<std::mutex> lock(mutex_);
        unsigned generation = releaseGeneration_;
        // Waits without holding the lock until Stop or the next ReleaseStalled.
        changed_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The bound check covers ClearExchanges having shrunk the list during processing or a stall.
    if (index < exchanges_.size()) exchanges_[index].answer = answer.body;
    return answer;
}

TestGateway::Answer TestGateway::Apply(const GatewayFault& fault, const std::string& normalAnswer) {
    switch (fault.kind) {
        case FaultKind::Error: {
            Json::Value v;
            v["type"] = fault.type;
            v["error"] = fault.code;
            v["message"] = fault.message;
            return {Serialize(v), false};
        }
        case FaultKind::Garbage:
            return {"{\"type\": \"certificate\", \"certificate\": ]]", false};
        case FaultKind::Truncated:
            // Keeps the first half of the answer. For example, a 10-byte answer becomes its first
            // 5 bytes.
            return {normalAnswer.substr(0, normalAnswer.size() / 2), false};
        case FaultKind::NoJson:
            return {"<html><body>502 Bad Gateway</body></html>", false};
        case FaultKind::Stall:
            return {{}, true};
    }
    // Reached only for a kind outside the listed enumerators.
    return {normalAnswer, false};
}

std::string TestGateway::Process(const Json::Value& request) {
    const Json::Value& type = request["type"];
    if (!type.isString()) return ErrorAnswer("badRequest", "no type");
    const std::string t = type.asString();
    if (t == "challengeRequest") return OnChallenge(request);
    if (t == "authorizationRequest") return OnAuthorization(request);
    if (t == "certificateRequest") return OnCertificate(request);
    if (t == "statusRequest") return OnStatus(request);
    return ErrorAnswer("badRequest", "unknown request type " + t);
}

std::string TestGateway::OnChallenge(const Json::Value& request) {
    const Json::Value& ids = request["identifier"];
    if (!ids.isArray() || ids.empty() || !IsString(request, "webType") || !IsString(request, "webVersion"))
        return ErrorAnswer("badRequest", "identifier, webType and webVersion are required");
    Session session;
    for (const auto& id : ids) {
        if (!id.isString() || id.asString().empty())
            return ErrorAnswer("badRequest", "identifier entries must be names");
        bool known = false;
        // Names that match case-insensitively are kept once, in their first spelling. For example,
        // ["A.test", "a.TEST"] leaves one name.
        for (const auto& n : session.names) known = known || EqualsNoCase(n, id.asString());
        if (!known) session.names.push_back(id.asString());
    }
    Hostile hostile;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hostile = hostile_;
    }
    // Gives a 32-character nonce and a 24-character session id.
    session.nonce = RandomHex(16);
    std::string id = RandomHex(12);
    // Makes a nonce of 1,048,576 'n' characters.
    if (hostile == Hostile::HugeNonce) session.nonce = std::string(1u << 20, 'n');
    if (hostile == Hostile::ControlChars) {
        session.nonce += "\x01\x1b[2J\x7f";
        id += "\r\n<evil/>\x02";
    }
    Json::Value answer;
    answer["type"] = "challenge";
    answer["nonce"] = session.nonce;
    answer["sessionID"] = id;
    std::lock_guard<std::mutex> lock(mutex_);
    // The session becomes known only here, after the answer is built.
    sessions_[id] = std::move(session);
    return Serialize(answer);
}

std::string TestGateway::OnAuthorization(const Json::Value& request) {
    for (const char* m : {"sessionID", "nonce", "customerID", "publicKey", "encrypt"})
        if (!IsString(request, m)) return ErrorAnswer("badRequest", std::string("missing string member ") + m);
    const Json::Value& res = request["verifyRes"];
    if (!res.isArray() || res.empty()) return ErrorAnswer("badRequest", "verifyRes is required");
    if (request["customerID"].asString().empty()) return ErrorAnswer("badRequest", "customerID is empty");

    Session session;
    const std::string sessionId = request["sessionID"].asString();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) return ErrorAnswer("unknown", "no such session");
        session = it->second;
    }
    const std::string nonce = request["nonce"].asString();
    // The nonce must match the session's exactly, byte for byte.
    if (nonce != session.nonce) return ErrorAnswer("badNonce", "the nonce is not the one of this session");
    const std::string key = CanonicalKey(request["publicKey"].asString());
    if (key.empty()) return ErrorAnswer("badRequest", "publicKey is not a public key");
    // The first authorization binds the key, and a later one on the same session must use the same
    // key.
    if (!session.publicKeyPem.empty() && session.publicKeyPem != key)
        return ErrorAnswer("badRequest", "the session is bound to another key");
    const std::string proof = request["encrypt"].asString();
    // The signature over the nonce is also what each domain's file must hold.
    if (!VerifySignature(ParsePublicKeyPem(key).get(), nonce, proof))
        return ErrorAnswer("badSignature", "the nonce signature does not verify with publicKey");

    std::vector<bool> covered(session.names.size(), false);
    for (const auto& url : res) {
        if (!url.isString()) return ErrorAnswer("badRequest", "verifyRes entries must be URLs");
        std::string error;
        if (!VerifyDomain(url.asString(), proof, session, error)) return ErrorAnswer("verifyFailed", error);
        for (size_t i = 0; i < session.names.size(); ++i) {
            std::string host = url.asString();
            host = host.substr(host.find("://") + 3);
            host = host.substr(0, host.find_first_of(":/"));
            covered[i] = covered[i] || EqualsNoCase(host, session.names[i]);
        }
    }
    for (size_t i = 0; i < covered.size(); ++i)
        if (!covered[i]) return ErrorAnswer("verifyFailed", "no verification URL for " + session.names[i]);

    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the lock was released during the fetches, and ForgetSessions may
    // have removed the session.
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return ErrorAnswer("unknown", "no such session");
    it->second.publicKeyPem = key;
    // Maps the canonical key to the session that last authorized it. Certificate and status
    // requests rely on this map.
    keySession_[key] = sessionId;
    Json::Value answer;
    answer["type"] = "authorization";
    answer["status"] = "valid";
    return Serialize(answer);
}

bool TestGateway::VerifyDomain(const std::string& url, const std::string& proof, const Session& session,
                               std::string& error) {
    auto schemeEnd = url.find("://");
    // A URL without "://" gets an empty scheme and is rejected.
    std::string scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https") {
        error = "not an http(s) URL: " + url;
        return false;
    }
    std::string rest = url.substr(schemeEnd + 3);
    auto slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    std::string host = hostPort.substr(0, hostPort.find(':'));
    bool named = false;
    for (const auto& n : session.names) named = named || EqualsNoCase(n, host);
    // The path must be exactly /auth/auth.txt, so a query string or a trailing slash fails.
    if (!named || path != "/auth/auth.txt") {
        error = "the URL is not the verification file of a challenged name: " + url;
        return false;
    }
    // The fetch runs without the lock, so other requests proceed meanwhile.
    const GatewayFetch fetched = FetchAsGateway(url);
    if (!fetched.ok) {
        error = fetched.error;
        return false;
    }
    const std::string& body = fetched.body;
    // The comparison is exact, so a trailing newline in the file fails.
    if (body != proof) {
        error = "the content of " + url + " is not the signed nonce";
        return false;
    }
    return true;
}

std::string TestGateway::IssueFor(const std::string& publicKeyPem, const std::string& csrPem, std::string& error) {
    PkeyPtr csrKey = VerifyCsrPem(csrPem, error);
    if (!csrKey) return {};
    std::vector<std::string> names;
    Hostile hostile;
    bool chainless = false;
    long lifetimeDays = 90;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hostile = hostile_;
        chainless = chainless_;
        // Each issuance consumes the next lifetime, and 90 days applies once the list is empty.
        // For example, SetLifetimes({1, 2}) gives 1 day, then 2, then 90.
        if (!lifetimes_.empty()) {
            lifetimeDays = lifetimes_.front();
            lifetimes_.erase(lifetimes_.begin());
        }
        auto k = keySession_.find(publicKeyPem);
        auto s = k == keySession_.end() ? sessions_.end() : sessions_.find(k->second);
        // "unknown" tells the callers to answer with that code rather than badCsr.
        if (s == sessions_.end()) {
            error = "unknown";
            return {};
        }
        names = s->second.names;
    }
    // These offsets are in seconds and are passed to ca_.Issue. The default 90 days gives
    // 7,776,000, and notBefore is one hour back.
    long notBefore = -3600, notAfter = lifetimeDays * 86400;
    if (hostile == Hostile::WrongName) names = {"evil.test"};
    // Expired gives a window of 20 to 10 days back. NotYetValid gives a window of 10 to 100 days
    // ahead.
    if (hostile == Hostile::Expired) notBefore = -20L * 86400, notAfter = -10L * 86400;
    if (hostile == Hostile::NotYetValid) notBefore = 10L * 86400, notAfter = 100L * 86400;
    std::string pem = ca_.Issue(names, csrKey.get(), notBefore, notAfter, chainless);
    Json::Value answer;
    answer["type"] = "certificate";
    answer["certificate"] = pem;
    // chain is always an array, and it is empty when chainless.
    answer["chain"] = Json::Value(Json::arrayValue);
    if (!chainless) {
        for (const auto& c : ca_.ChainPems()) answer["chain"].append(c);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    issued_.push_back(pem);
    return Serialize(answer);
}

std::string TestGateway::OnCertificate(const Json::Value& request) {
    for (const char* m : {"csr", "publicKey", "encrypt"})
        if (!IsString(request, m)) return ErrorAnswer("badRequest", std::string("missing string member ") + m);
    // templateID must be a JSON number that fits an unsigned int. Only its type is checked.
    if (!request["templateID"].isUInt() || request["templateID"].isString())
        return ErrorAnswer("badRequest", "templateID must be an unsigned integer");
    const std::string key = CanonicalKey(request["publicKey"].asString());
    if (key.empty()) return ErrorAnswer("badRequest", "publicKey is not a public key");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The key must have been bound by an earlier authorization.
        if (!keySession_.count(key)) return ErrorAnswer("publicKeyIllegal", "the client public key is not registered");
    }
    const std::string csr = request["csr"].asString();
    // The signature is checked over the exact CSR text as sent.
    if (!VerifySignature(ParsePublicKeyPem(key).get(), csr, request["encrypt"].asString()))
        return ErrorAnswer("badSignature", "the csr signature does not verify with publicKey");
    std::string error;
    // The CSR is checked before any deferral, so a bad CSR fails at once rather than at a later
    // poll.
    if (!VerifyCsrPem(csr, error)) return ErrorAnswer("badCsr", error);

    int defer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        defer = options_.defer;
    }
    if (defer > 0) {
        // A defer of N stores N-1 rounds. For example, defer 2 answers "defer" here and on the
        // first status poll, and the second poll issues the certificate.
        std::string token = RandomHex(16);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_[token] = Pending{key, csr, defer - 1};
        }
        Json::Value answer;
        answer["type"] = "defer";
        answer["token"] = token;
        return Serialize(answer);
    }
    std::string answer = IssueFor(key, csr, error);
    // The "unknown" case arises when the key's session has been forgotten since authorization.
    if (answer.empty()) return ErrorAnswer(error == "unknown" ? "unknown" : "badCsr", error);
    return answer;
}

std::string TestGateway::OnStatus(const Json::Value& request) {
    for (const char* m : {"token", "publicKey", "encrypt"})
        if (!IsString(request, m)) return ErrorAnswer("badRequest", std::string("missing string member ") + m);
    if (!request["templateID"].isUInt() || request["templateID"].isString())
        return ErrorAnswer("badRequest", "templateID must be an unsigned integer");
    const std::string token = request["token"].asString();
    const std::string key = CanonicalKey(request["publicKey"].asString());
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(token);
        if (it == pending_.end()) return ErrorAnswer("unknown", "no such token");
        // The key must be the token's own and still registered, so ExpireKeys makes polls fail
        // here.
        if (key.empty() || key != it->second.publicKeyPem || !keySession_.count(key))
            return ErrorAnswer("publicKeyIllegal", "the client public key is not the one of this token");
        pending = it->second;
    }
    if (!VerifySignature(ParsePublicKeyPem(key).get(), token, request["encrypt"].asString()))
        return ErrorAnswer("badSignature", "the token signature does not verify with publicKey");
    // The copy taken under the lock decides whether to defer. The decrement happens below under a
    // fresh lock.
    if (pending.roundsLeft > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --pending_[token].roundsLeft;
        }
        Json::Value answer;
        answer["type"] = "defer";
        answer["token"] = token;
        return Serialize(answer);
    }
    std::string error;
    std::string answer = IssueFor(key, pending.csrPem, error);
    if (answer.empty()) return ErrorAnswer(error == "unknown" ? "unknown" : "badCsr", error);
    std::lock_guard<std::mutex> lock(mutex_);
    // The token is erased only after a successful issue. A failed one leaves the token for another
    // poll.
    pending_.erase(token);
    return answer;
}

}  // namespace testsupport
