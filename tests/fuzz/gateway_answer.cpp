// Gateway answers are outside input: the check and every member read must
// survive any bytes without crashing or leaking.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cert/GatewayProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    try {
        CheckResponse(answer);
    } catch (const std::exception&) {
    }
    Json::Value root;
    if (ParseAnswer(answer, root)) {
        for (const char* m : {"type", "error", "message", "nonce", "sessionID", "token", "certificate"})
            (void)ReadAnswerText(root, m);
        const Json::Value& chain = root["chain"];
        if (chain.isArray())
            for (const auto& entry : chain) (void)(entry.isString() ? entry.asString().size() : 0);
    }
    return 0;
}
