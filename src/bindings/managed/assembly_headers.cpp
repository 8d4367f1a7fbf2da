// The header check of a managed assembly's file (assembly_headers.h), after
// the PE/COFF layout and the CLI header of ECMA-335 (partition II, 25); the
// metadata's own check is assembly_metadata.cpp. All
// fields are little-endian; every offset read is checked against the file's
// size first, so a short or hostile file only makes the check fail.
#include "assembly_headers.h"

#include "assembly_metadata.h"

namespace dunvarre::managed {
namespace {

constexpr std::uint32_t peSignature = 0x00004550;       // "PE\0\0"
constexpr std::uint16_t executableImage = 0x0002;       // IMAGE_FILE_EXECUTABLE_IMAGE
constexpr std::uint16_t pe32Magic = 0x10b;              // PE32 optional header
constexpr std::uint16_t pe32PlusMagic = 0x20b;          // PE32+ optional header
constexpr std::uint32_t cliHeaderDirectory = 14;        // the data directory of the CLI header
constexpr std::uint32_t cliHeaderSize = 72;             // its fixed size
constexpr std::uint32_t metadataRootSize = 20;          // the root's fixed fields
constexpr std::uint32_t metadataSignature = 0x424A5342; // "BSJB"
constexpr std::uint32_t sectionHeaderSize = 40;
constexpr std::uint16_t sectionLimit = 96;      // the most sections a PE image may have
constexpr std::uint16_t machineI386 = 0x14c;    // IMAGE_FILE_MACHINE_I386
constexpr std::uint16_t machineAmd64 = 0x8664;  // IMAGE_FILE_MACHINE_AMD64
constexpr std::uint32_t ilOnly = 0x1;           // COMIMAGE_FLAGS_ILONLY
constexpr std::uint32_t requires32Bit = 0x2;    // COMIMAGE_FLAGS_32BITREQUIRED
constexpr std::uint32_t prefers32Bit = 0x20000; // COMIMAGE_FLAGS_32BITPREFERRED: AnyCPU still

// What the COFF machine, the optional header's kind and the CLI header's
// flags make of an assembly.
AssemblyPlatform platformOf(std::uint16_t machine, bool pe32Plus, std::uint32_t flags)
{
    if (pe32Plus)
        return machine == machineAmd64 ? AssemblyPlatform::x64 : AssemblyPlatform::other;
    if (machine != machineI386)
        return AssemblyPlatform::other;
    const bool anyCpu =
        (flags & ilOnly) != 0 && ((flags & requires32Bit) == 0 || (flags & prefers32Bit) != 0);
    return anyCpu ? AssemblyPlatform::anyCpu : AssemblyPlatform::x86;
}

std::uint16_t u16(const unsigned char *bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t u32(const unsigned char *bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

class ImageFile {
public:
    ImageFile(void *file, std::uint64_t size, ReadAt readAt)
        : file_(file), size_(size), readAt_(readAt)
    {
    }

    // `length` bytes at `offset`, when the file holds them.
    bool read(std::uint64_t offset, unsigned char *buffer, std::size_t length) const
    {
        return offset <= size_ && length <= size_ - offset &&
               readAt_(file_, offset, buffer, length);
    }

    std::uint64_t size() const { return size_; }

private:
    void *file_;
    std::uint64_t size_;
    ReadAt readAt_;
};

// The PE image's section table, where the CLI header and metadata are found
// by their relative virtual addresses.
class Sections {
public:
    Sections(const ImageFile &image, std::uint64_t tableOffset, std::uint16_t count,
             std::uint32_t alignment)
        : image_(image), tableOffset_(tableOffset), count_(count), alignment_(alignment)
    {
    }

    // Whether every section's raw data lies within the file (a truncated
    // file has sections that end past its end) and the sections follow one
    // another in memory without overlapping, each at the image's section
    // alignment, as the loader lays them out.
    bool allWithinFile() const
    {
        std::uint64_t memoryEnd = 0;
        for (std::uint16_t index = 0; index < count_; ++index) {
            Section section{};
            if (!read(index, section) ||
                std::uint64_t{section.rawOffset} + section.rawSize > image_.size() ||
                section.virtualAddress < memoryEnd || section.virtualAddress % alignment_ != 0)
                return false;
            memoryEnd =
                std::uint64_t{section.virtualAddress} +
                (section.virtualSize > section.rawSize ? section.virtualSize : section.rawSize);
        }
        return true;
    }

    // The file offset of `length` bytes at `rva`, all within one section's
    // raw data; false when no section holds them.
    bool fileOffset(std::uint32_t rva, std::uint32_t length, std::uint64_t &offset) const
    {
        for (std::uint16_t index = 0; index < count_; ++index) {
            Section section{};
            if (!read(index, section))
                return false;
            if (rva >= section.virtualAddress &&
                std::uint64_t{rva} - section.virtualAddress + length <= section.rawSize) {
                offset = std::uint64_t{section.rawOffset} + (rva - section.virtualAddress);
                return true;
            }
        }
        return false;
    }

    // The file offset of `rva` and how many bytes of its section's raw data
    // follow it, for assembly_metadata.h.
    static bool locate(const void *sections, std::uint32_t rva, std::uint64_t &offset,
                       std::uint32_t &available)
    {
        const auto &self = *static_cast<const Sections *>(sections);
        for (std::uint16_t index = 0; index < self.count_; ++index) {
            Section section{};
            if (!self.read(index, section))
                return false;
            if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
                offset = std::uint64_t{section.rawOffset} + (rva - section.virtualAddress);
                available = section.rawSize - (rva - section.virtualAddress);
                return true;
            }
        }
        return false;
    }

private:
    struct Section {
        std::uint32_t virtualSize;
        std::uint32_t virtualAddress;
        std::uint32_t rawSize;
        std::uint32_t rawOffset;
    };

    bool read(std::uint16_t index, Section &section) const
    {
        unsigned char header[sectionHeaderSize];
        if (!image_.read(tableOffset_ + std::uint64_t{index} * sectionHeaderSize, header,
                         sizeof header))
            return false;
        section = {u32(header + 8), u32(header + 12), u32(header + 16), u32(header + 20)};
        return true;
    }

    const ImageFile &image_;
    std::uint64_t tableOffset_;
    std::uint16_t count_;
    std::uint32_t alignment_;
};

} // namespace

AssemblyPlatform assemblyPlatform(void *file, std::uint64_t fileSize, ReadAt readAt,
                                  AssemblyCheck check)
{
    constexpr AssemblyPlatform none = AssemblyPlatform::none;
    const ImageFile image(file, fileSize, readAt);

    // The DOS header: "MZ", and where the PE header starts.
    unsigned char dos[64];
    if (!image.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return none;
    const std::uint64_t peOffset = u32(dos + 0x3c);

    // The PE signature and the COFF header.
    unsigned char coff[24];
    if (!image.read(peOffset, coff, sizeof coff) || u32(coff) != peSignature)
        return none;
    const std::uint16_t machine = u16(coff + 4);
    const std::uint16_t sectionCount = u16(coff + 6);
    const std::uint16_t optionalHeaderSize = u16(coff + 20);
    if (sectionCount == 0 || sectionCount > sectionLimit || (u16(coff + 22) & executableImage) == 0)
        return none;

    // The optional header, up to and including the CLI header's directory.
    unsigned char optional[240];
    const std::uint64_t optionalOffset = peOffset + sizeof coff;
    if (optionalHeaderSize > sizeof optional ||
        !image.read(optionalOffset, optional, optionalHeaderSize))
        return none;
    std::uint32_t directoriesAt = 0;
    const bool pe32Plus = optionalHeaderSize >= 2 && u16(optional) == pe32PlusMagic;
    if (optionalHeaderSize >= 2 && u16(optional) == pe32Magic)
        directoriesAt = 96;
    else if (pe32Plus)
        directoriesAt = 112;
    else
        return none;
    const std::uint32_t cliEntry = directoriesAt + cliHeaderDirectory * 8;
    if (optionalHeaderSize < cliEntry + 8 ||
        u32(optional + directoriesAt - 4) <= cliHeaderDirectory)
        return none;
    const std::uint32_t cliRva = u32(optional + cliEntry);
    if (cliRva == 0 || u32(optional + cliEntry + 4) < cliHeaderSize)
        return none;

    // The section alignment, a power of two, as in both optional headers.
    const std::uint32_t sectionAlignment = u32(optional + 32);
    if (sectionAlignment == 0 || (sectionAlignment & (sectionAlignment - 1)) != 0)
        return none;
    const Sections sections(image, optionalOffset + optionalHeaderSize, sectionCount,
                            sectionAlignment);
    if (!sections.allWithinFile())
        return none;

    // The CLI header: its size, the runtime version it needs, the metadata it
    // points to, all within one section, starting with the metadata signature
    // (for the whole check, sound: assembly_metadata.h), and its flags.
    unsigned char cli[cliHeaderSize];
    std::uint64_t cliOffset = 0;
    if (!sections.fileOffset(cliRva, cliHeaderSize, cliOffset) ||
        !image.read(cliOffset, cli, sizeof cli) || u32(cli) < cliHeaderSize || u16(cli + 4) < 2)
        return none;
    const std::uint32_t metadataSize = u32(cli + 12);
    std::uint64_t metadataOffset = 0;
    unsigned char signature[4];
    if (metadataSize < metadataRootSize ||
        !sections.fileOffset(u32(cli + 8), metadataSize, metadataOffset) ||
        !image.read(metadataOffset, signature, sizeof signature) ||
        u32(signature) != metadataSignature)
        return none;
    if (check == AssemblyCheck::whole &&
        !hasSoundMetadata(file, metadataOffset, metadataSize, readAt, &sections, Sections::locate))
        return none;
    return platformOf(machine, pe32Plus, u32(cli + 16));
}

} // namespace dunvarre::managed
