/*
 * Parses library files without loading them, so files of either format can be inspected on any
 * little-endian system. ExportedNames reads the file into a FileBytes, picks the parser by the
 * leading magic bytes, and returns the names in a sorted set. Each parser follows offsets found in
 * the file, and each read through FileBytes is checked against the file's size, so a truncated
 * file ends in missing names and not in a read out of bounds.
 */
#pragma once
// The names a shared library's file exports, read from the file itself: the defined symbols of an
// ELF library's dynamic symbol table, or the name table of a PE library's export directory (what
// `nm -D --defined-only` and `objdump -p` list). Only 64-bit little-endian files; nothing for
// anything else, so a test compares against an empty set and fails.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host::testing {

// Holds the whole file in memory. A file that cannot be opened leaves it empty, and then At
// returns nothing for each offset.
class FileBytes {
  public:
    explicit FileBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
    }
    template <class T>
    std::optional<T> At(std::uint64_t offset) const {
        // Subtracting after the first test avoids the overflow that offset + sizeof(T) could have.
        // In a 100-byte file, a 4-byte read at 98 has 2 bytes left and gives nothing.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return std::nullopt;
        T value;
        // Copied because an offset in the file need not be aligned for T.
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }
    // Reads up to the zero byte or the end of the file; an offset beyond the end gives an empty
    // string.
    std::string Text(std::uint64_t offset) const {
        std::string text;
        for (; offset < bytes_.size() && bytes_[offset] != '\0'; ++offset)
            text.push_back(bytes_[offset]);
        return text;
    }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::vector<char> bytes_;
};

// Finds the dynamic symbol section in the section header table, then resolves its names through
// the string section it links to.
inline std::set<std::string> ElfExports(const FileBytes& f) {
    std::set<std::string> names;
    // These header fields give the section table's offset, the size of one entry and the number of
    // entries.
    const auto sectionsAt = f.At<std::uint64_t>(0x28);
    const auto entrySize = f.At<std::uint16_t>(0x3A);
    const auto count = f.At<std::uint16_t>(0x3C);
    if (!sectionsAt || !entrySize || !count) return names;
    // With the table at 0x1000 and 64-byte entries, section 3 is at 0x10C0.
    auto section = [&](std::uint32_t i) { return *sectionsAt + std::uint64_t(i) * *entrySize; };
    constexpr std::uint32_t kDynamicSymbols = 11;
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (f.At<std::uint32_t>(section(i) + 4) != kDynamicSymbols) continue;
        // File offset, size, index of the linked string section, and the size of one symbol.
        const auto offset = f.At<std::uint64_t>(section(i) + 0x18);
        const auto size = f.At<std::uint64_t>(section(i) + 0x20);
        const auto link = f.At<std::uint32_t>(section(i) + 0x28);
        const auto stride = f.At<std::uint64_t>(section(i) + 0x38);
        // A 64-bit symbol takes 24 bytes. The check also rules out a stride of 0, with which the
        // loop below would never advance.
        if (!offset || !size || !link || !stride || *stride < 24) return names;
        const auto strings = f.At<std::uint64_t>(section(*link) + 0x18);
        if (!strings) return names;
        // With offset 0x400, size 72 and stride 24, the entries read are at 0x418 and 0x430.
        for (std::uint64_t at = *offset + *stride; at + 24 <= *offset + *size;
             at += *stride) {  // entry 0 is null
            const auto name = f.At<std::uint32_t>(at);
            const auto sectionIndex = f.At<std::uint16_t>(at + 6);
            // Section index 0 marks a symbol the library imports, so it is not an export.
            if (name && sectionIndex && *sectionIndex != 0) names.insert(f.Text(*strings + *name));
        }
    }
    return names;
}

// Follows the headers to the export directory, whose addresses are relative to the loaded image
// and have to be mapped back to file offsets.
inline std::set<std::string> PeExports(const FileBytes& f) {
    std::set<std::string> names;
    const auto header = f.At<std::uint32_t>(0x3C);
    if (!header || f.At<std::uint32_t>(*header) != 0x00004550u) return names;  // "PE\0\0"
    // The COFF header follows the 4-byte signature, and the optional header follows its 20 bytes.
    const std::uint64_t coff = *header + 4;
    const auto sectionCount = f.At<std::uint16_t>(coff + 2);
    const auto optionalSize = f.At<std::uint16_t>(coff + 16);
    const std::uint64_t optional = coff + 20;
    if (!sectionCount || !optionalSize || f.At<std::uint16_t>(optional) != 0x20B) return names;  // PE32+
    // In a PE32+ file the data directories start at offset 112, with the export directory first;
    // an address of 0 means there is none.
    const auto exportRva = f.At<std::uint32_t>(optional + 112);
    if (!exportRva || *exportRva == 0) return names;
    // The optional header varies in length, so the section table is located by the size the file
    // states.
    const std::uint64_t sections = optional + *optionalSize;
    // A relative virtual address as an offset in the file, through the section that holds it.
    auto fileOffset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
        for (std::uint32_t i = 0; i < *sectionCount; ++i) {
            const std::uint64_t s = sections + 40ull * i;
            const auto virtualSize = f.At<std::uint32_t>(s + 8);
            const auto virtualAddress = f.At<std::uint32_t>(s + 12);
            const auto rawAt = f.At<std::uint32_t>(s + 20);
            // A section loaded at 0x2000 with its data at 0x600 in the file maps address 0x2010 to
            // 0x610.
            if (virtualSize && virtualAddress && rawAt && rva >= *virtualAddress &&
                rva < *virtualAddress + *virtualSize)
                return std::uint64_t(*rawAt) + (rva - *virtualAddress);
        }
        return std::nullopt;
    };
    const auto directory = fileOffset(*exportRva);
    if (!directory) return names;
    // This counts names, not functions, so functions exported by ordinal alone do not appear.
    const auto nameCount = f.At<std::uint32_t>(*directory + 24);
    const auto nameTableRva = f.At<std::uint32_t>(*directory + 32);
    const auto nameTable = nameTableRva ? fileOffset(*nameTableRva) : std::nullopt;
    if (!nameCount || !nameTable) return names;
    for (std::uint32_t i = 0; i < *nameCount; ++i) {
        // The table holds 4-byte addresses of the strings, so a name takes two lookups; one that
        // maps to no section is skipped.
        const auto nameRva = f.At<std::uint32_t>(*nameTable + 4ull * i);
        const auto at = nameRva ? fileOffset(*nameRva) : std::nullopt;
        if (at) names.insert(f.Text(*at));
    }
    return names;
}

inline std::set<std::string> ExportedNames(const std::filesystem::path& library) {
    const FileBytes f(library);
    // A 32-bit ELF file fails this test and the next and gives an empty set; a 32-bit PE file is
    // turned away inside PeExports.
    if (f.At<std::uint32_t>(0) == 0x464C457Fu && f.At<std::uint8_t>(4) == 2)
        return ElfExports(f);                                    // "\x7F" "ELF", 64-bit
    if (f.At<std::uint16_t>(0) == 0x5A4Du) return PeExports(f);  // "MZ"
    return {};
}

}  // namespace host::testing
