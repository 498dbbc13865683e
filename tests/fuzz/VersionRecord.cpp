// Files of any content read as executables with a version record: the ELF
// section reader and the record parser must reject damage without reading
// outside the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/ElfSection.h"
#include "common/VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ParseVersionRecordFromElf(bytes);
    ParseVersionRecord(bytes);
    std::string_view section;
    FindElfSection(bytes, ".shstrtab", section);
    return 0;
}
