// Loads arbitrary bytes as a document file, then navigates and edits it as
// the input directs. A document that loaded well formed must keep an index
// equal to a fresh parse of its text after every edit.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/XmlIndexCheck.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"

namespace {

// tmpfs: saving syncs the file, which would dominate the run on a disk.
const std::string& ScratchFile() {
    // The process id in the name keeps parallel fuzzing processes from writing one another's
    // scratch file.
    static const std::string path = "/dev/shm/fuzz_xml_" + std::to_string(getpid()) + ".xml";
    return path;
}

std::wstring Text(FuzzedDataProvider& data) {
    // Each call consumes at most 48 input bytes, so names, values and markup stay short and leave
    // bytes for more operations.
    return Utf8ToWideLenient(data.ConsumeRandomLengthString(48));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    // A random-length prefix of the input becomes the file, possibly empty; whatever remains
    // drives the operations below.
    const size_t docSize = data.ConsumeIntegralInRange<size_t>(0, data.remaining_bytes());
    const std::string file = data.ConsumeBytesAsString(docSize);
    if (FILE* f = fopen(ScratchFile().c_str(), "wb")) {
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
    }
    CXmlDocument doc;
    // Only a document that loaded is checked against a fresh parse, but a failed load is still
    // navigated and edited.
    const bool wellFormed = doc.LoadFile(ScratchFile());
    while (data.remaining_bytes() > 0) {
        // The range reaches past the entry count, so every position-taking call also sees
        // out-of-range positions.
        const int pos = data.ConsumeIntegralInRange<int>(0, doc.GetEntryCount() + 1);
        switch (data.ConsumeIntegralInRange<int>(0, 17)) {
        case 0: doc.FindElement(Text(data)); break;
        case 1: doc.FindChildElement(pos, data.ConsumeIntegralInRange<int>(0, doc.GetEntryCount()), Text(data)); break;
        case 2: doc.EnterElement(); break;
        case 3: doc.LeaveElement(); break;
        case 4: doc.ResetCurrent(); break;
        case 5: doc.Reset(); break;
        case 6: doc.GetAttributeAt(pos, Text(data)); break;
        case 7: doc.GetTextAt(pos); doc.GetTagNameAt(pos); break;
        case 8: doc.GetInnerMarkup(); doc.GetElementMarkup(); break;
        // The name is read first because C++ leaves argument evaluation order unspecified; two
        // Text calls in one argument list would consume bytes in a compiler-dependent order.
        case 9: { const std::wstring name = Text(data); doc.SetAttributeAt(pos, name, Text(data)); break; }
        case 10: doc.SetAttribute(Text(data), data.ConsumeIntegral<int>()); break;
        case 11: { const std::wstring name = Text(data); doc.AddElement(name, Text(data), data.ConsumeBool()); break; }
        case 12: doc.RemoveElementAt(pos); break;
        case 13: doc.RemoveElement(); break;
        case 14: doc.InsertMarkup(Text(data)); break;
        case 15: doc.GetAttribute(Text(data)); doc.GetText(); break;
        case 16: doc.Parse(); break;
        case 17: doc.SaveFile(ScratchFile()); break;
        }
        // The index is compared after every operation, reads included, so the first diverging step
        // aborts.
        if (wellFormed) {
            const std::string difference = XmlIndexDifference(doc);
            if (!difference.empty()) {
                fprintf(stderr, "index differs from a fresh parse: %s\n", difference.c_str());
                abort();
            }
        }
    }
    return 0;
}
