/*
 * Finds a named section in an ELF image held in memory and returns a view of its bytes. The
 * header's class and data bytes pick a Layout, which holds the field offsets for 32 or 64 bits,
 * and a Reader, which holds the byte order. The section header table is then bounds-checked and
 * the section-name string table is sliced out. Entries from 1 on are compared with the wanted
 * name.
 */
#include "common/ElfSection.h"

#include <elf.h>

#include <cstdint>

namespace {

// Reads fixed-size fields of either byte order with every access bounds-checked.
class Reader {
public:
    Reader(std::string_view image, bool bigEndian) : image_(image), big_(bigEndian) {}

    bool Read(std::uint64_t offset, unsigned bytes, std::uint64_t& value) const {
        // Written as a subtraction so that a huge offset cannot overflow offset + bytes.
        if (offset > image_.size() || image_.size() - offset < bytes) return false;
        value = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            // The most significant byte is taken first: little-endian bytes 34 12, read as two
            // bytes, give 0x1234.
            const auto b = static_cast<unsigned char>(image_[offset + (big_ ? i : bytes - 1 - i)]);
            value = (value << 8) | b;
        }
        return true;
    }

private:
    std::string_view image_;
    bool big_;
};

struct Section {
    std::uint64_t name = 0, type = 0, offset = 0, size = 0, link = 0;
};

struct Layout {
    bool is64;
    unsigned word() const { return is64 ? 8 : 4; }
    std::uint64_t shoff() const { return is64 ? 0x28 : 0x20; }
    std::uint64_t shentsize() const { return is64 ? 0x3A : 0x2E; }
    std::uint64_t shnum() const { return is64 ? 0x3C : 0x30; }
    std::uint64_t shstrndx() const { return is64 ? 0x3E : 0x32; }
    std::uint64_t minEntry() const { return is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr); }
};

bool ReadSection(const Reader& r, const Layout& l, std::uint64_t at, Section& s) {
    // sh_name and sh_type take 4 bytes each and are followed by two words, so sh_offset sits at 8
    // + 2w: byte 16 for 32-bit entries and byte 24 for 64-bit ones.
    const unsigned w = l.word();
    // sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link
    return r.Read(at, 4, s.name) && r.Read(at + 4, 4, s.type) && r.Read(at + 8 + 2 * w, w, s.offset) &&
           r.Read(at + 8 + 3 * w, w, s.size) && r.Read(at + 8 + 4 * w, 4, s.link);
}

bool Slice(std::string_view image, std::uint64_t offset, std::uint64_t size, std::string_view& out) {
    if (offset > image.size() || image.size() - offset < size) return false;
    out = image.substr(offset, size);
    return true;
}

}  // namespace

bool FindElfSection(std::string_view image, std::string_view name, std::string_view& contents) {
    if (image.size() < EI_NIDENT || image.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return false;
    const auto cls = static_cast<unsigned char>(image[EI_CLASS]);
    const auto data = static_cast<unsigned char>(image[EI_DATA]);
    if ((cls != ELFCLASS32 && cls != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB)) return false;
    const Layout l{cls == ELFCLASS64};
    const Reader r(image, data == ELFDATA2MSB);

    std::uint64_t shoff, entsize, shnum, strndx;
    if (!r.Read(l.shoff(), l.word(), shoff) || !r.Read(l.shentsize(), 2, entsize) || !r.Read(l.shnum(), 2, shnum) ||
        !r.Read(l.shstrndx(), 2, strndx))
        return false;
    if (shoff == 0 || entsize < l.minEntry()) return false;
    // Large section counts and string-table indexes live in section 0.
    Section first;
    if (!ReadSection(r, l, shoff, first)) return false;
    if (shnum == 0) shnum = first.size;
    if (strndx == SHN_XINDEX) strndx = first.link;
    // Dividing instead of multiplying keeps this check free of overflow: with 1000 bytes, shoff
    // 800 and entsize 64, at most 3 entries fit.
    if (shoff > image.size() || shnum > (image.size() - shoff) / entsize || strndx >= shnum) return false;

    Section strSec;
    std::string_view strtab;
    if (!ReadSection(r, l, shoff + strndx * entsize, strSec) || strSec.type == SHT_NOBITS ||
        !Slice(image, strSec.offset, strSec.size, strtab))
        return false;

    // Entry 0 is the reserved null section, so the search starts at 1; the first entry with a
    // matching name wins.
    for (std::uint64_t i = 1; i < shnum; ++i) {
        Section s;
        if (!ReadSection(r, l, shoff + i * entsize, s)) return false;
        if (s.name >= strtab.size()) continue;
        std::string_view secName = strtab.substr(s.name);
        // A name without a terminating NUL runs to the end of the string table.
        secName = secName.substr(0, secName.find('\0'));
        if (secName != name || s.type == SHT_NOBITS) continue;
        return Slice(image, s.offset, s.size, contents);
    }
    return false;
}
