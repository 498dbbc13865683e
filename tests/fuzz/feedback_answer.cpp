// Answers of the feedback endpoint are outside input: the type check must
// survive any bytes. The log scan gets the same bytes as a run log.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/ErrorLogScan.h"
#include "app/JsonMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const char* type : {"msgResp", "userStatResp", "userActionResp"}) {
        try {
            CheckJsonReplyType(bytes, type);
        } catch (const std::exception&) {
        }
    }
    const std::string lines = CollectErrorLines(bytes);
    (void)JsonTextFromBytes(lines);
    return 0;
}
