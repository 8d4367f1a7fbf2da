// The metadata check of a managed assembly (assembly_metadata.h), after
// ECMA-335 partition II: the metadata root and stream headers (24.2.1,
// 24.2.2), the tables stream (24.2.6), the tables' columns (22) and coded
// indices (24.2.6). Every read stays within the metadata, so a damaged or
// hostile file only makes the check fail.
#include "assembly_metadata.h"

#include "file_window.h"
#include "method_bodies.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace dunvarre::managed {
namespace {

constexpr std::uint32_t metadataSignature = 0x424A5342; // "BSJB"
constexpr std::size_t tableCount = 0x2D;       // Module (0x00) to GenericParamConstraint (0x2C)
constexpr std::uint32_t rowLimit = 0x00FFFFFF; // a token's row field
constexpr unsigned char fieldSignature = 0x06;
constexpr std::size_t methodDefTable = 0x06;

// A column: a fixed number, a heap index, a row of a table (a list's first
// row may be one past its table's last), or a coded index.
enum Column : unsigned char {
    end = 0,
    u16,
    u32,
    string,
    guid,
    blob,
    fieldBlob, // a blob that is a field's signature
    row,       // + the table: row ... row + 0x2C
    list = row + tableCount,
    coded = list + tableCount, // + the coded index's kind
};

constexpr unsigned char rowOf(unsigned table)
{
    return static_cast<unsigned char>(row + table);
}
constexpr unsigned char listOf(unsigned table)
{
    return static_cast<unsigned char>(list + table);
}

// The coded indices (24.2.6), by kind: the tag's width and the tables its
// first tags select; none marks a tag that selects nothing, as does every
// tag past those listed.
constexpr unsigned char none = 0xFF;
struct CodedIndex {
    unsigned char tagBits;
    unsigned char tags;
    unsigned char tables[22];
};
enum Coded : unsigned char {
    typeDefOrRef,
    hasConstant,
    hasCustomAttribute,
    hasFieldMarshal,
    hasDeclSecurity,
    memberRefParent,
    hasSemantics,
    methodDefOrRef,
    memberForwarded,
    implementation,
    customAttributeType,
    resolutionScope,
    typeOrMethodDef,
    codedKinds
};
constexpr CodedIndex codedIndices[codedKinds] = {
    {2, 3, {0x02, 0x01, 0x1B}},
    {2, 3, {0x04, 0x08, 0x17}},
    {5, 22, {0x06, 0x04, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x00, 0x0E, 0x17, 0x14,
             0x11, 0x1A, 0x1B, 0x20, 0x23, 0x26, 0x27, 0x28, 0x2A, 0x2C, 0x2B}},
    {1, 2, {0x04, 0x08}},
    {2, 3, {0x02, 0x06, 0x20}},
    {3, 5, {0x02, 0x01, 0x1A, 0x06, 0x1B}},
    {1, 2, {0x14, 0x17}},
    {1, 2, {0x06, 0x0A}},
    {1, 2, {0x04, 0x06}},
    {2, 3, {0x26, 0x23, 0x27}},
    {3, 4, {none, none, 0x06, 0x0A}},
    {2, 4, {0x00, 0x1A, 0x23, 0x01}},
    {1, 2, {0x02, 0x06}},
};

constexpr unsigned char c(Coded kind)
{
    return static_cast<unsigned char>(unsigned{coded} + unsigned{kind});
}

// Each table's columns (22.2 to 22.39), by table number.
constexpr unsigned char schema[tableCount][10] = {
    {u16, string, guid, guid, guid},                                    // Module
    {c(resolutionScope), string, string},                               // TypeRef
    {u32, string, string, c(typeDefOrRef), listOf(0x04), listOf(0x06)}, // TypeDef
    {rowOf(0x04)},                                                      // FieldPtr
    {u16, string, fieldBlob},                                           // Field
    {rowOf(0x06)},                                                      // MethodPtr
    {u32, u16, u16, string, blob, listOf(0x08)},                        // MethodDef
    {rowOf(0x08)},                                                      // ParamPtr
    {u16, u16, string},                                                 // Param
    {rowOf(0x02), c(typeDefOrRef)},                                     // InterfaceImpl
    {c(memberRefParent), string, blob},                                 // MemberRef
    {u16, c(hasConstant), blob},                                        // Constant
    {c(hasCustomAttribute), c(customAttributeType), blob},              // CustomAttribute
    {c(hasFieldMarshal), blob},                                         // FieldMarshal
    {u16, c(hasDeclSecurity), blob},                                    // DeclSecurity
    {u16, u32, rowOf(0x02)},                                            // ClassLayout
    {u32, rowOf(0x04)},                                                 // FieldLayout
    {blob},                                                             // StandAloneSig
    {rowOf(0x02), listOf(0x14)},                                        // EventMap
    {rowOf(0x14)},                                                      // EventPtr
    {u16, string, c(typeDefOrRef)},                                     // Event
    {rowOf(0x02), listOf(0x17)},                                        // PropertyMap
    {rowOf(0x17)},                                                      // PropertyPtr
    {u16, string, blob},                                                // Property
    {u16, rowOf(0x06), c(hasSemantics)},                                // MethodSemantics
    {rowOf(0x02), c(methodDefOrRef), c(methodDefOrRef)},                // MethodImpl
    {string},                                                           // ModuleRef
    {blob},                                                             // TypeSpec
    {u16, c(memberForwarded), string, rowOf(0x1A)},                     // ImplMap
    {u32, rowOf(0x04)},                                                 // FieldRVA
    {u32, u32},                                                         // EncLog
    {u32},                                                              // EncMap
    {u32, u16, u16, u16, u16, u32, blob, string, string},               // Assembly
    {u32},                                                              // AssemblyProcessor
    {u32, u32, u32},                                                    // AssemblyOS
    {u16, u16, u16, u16, u32, blob, string, string, blob},              // AssemblyRef
    {u32, rowOf(0x23)},                                                 // AssemblyRefProcessor
    {u32, u32, u32, rowOf(0x23)},                                       // AssemblyRefOS
    {u32, string, blob},                                                // File
    {u32, u32, string, string, c(implementation)},                      // ExportedType
    {u32, u32, string, c(implementation)},                              // ManifestResource
    {rowOf(0x02), rowOf(0x02)},                                         // NestedClass
    {u16, u16, c(typeOrMethodDef), string},                             // GenericParam
    {c(methodDefOrRef), blob},                                          // MethodSpec
    {rowOf(0x2A), c(typeDefOrRef)},                                     // GenericParamConstraint
};

struct Stream {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool found = false;
};

// The heaps and tables as the metadata root lays them out.
class Metadata {
public:
    Metadata(void *file, std::uint64_t offset, std::uint32_t size, ReadAt readAt,
             const void *sections, LocateRva locate)
        : tableBytes_(file, offset, size, readAt), heaps_(file, offset, size, readAt), file_(file),
          readAt_(readAt), sections_(sections), locate_(locate)
    {
    }

    bool sound() { return streamsFound() && tablesHeader() && rowsSound(); }

private:
    // The root (24.2.1) and its stream headers (24.2.2).
    bool streamsFound()
    {
        std::uint32_t signature = 0;
        std::uint32_t versionLength = 0;
        if (!heaps_.number(0, 4, signature) || signature != metadataSignature ||
            !heaps_.number(12, 4, versionLength) || versionLength > 255)
            return false;
        std::uint32_t at = 16 + (versionLength + 3) / 4 * 4;
        std::uint32_t streams = 0;
        if (!heaps_.number(at + 2, 2, streams))
            return false;
        at += 4;
        for (std::uint32_t index = 0; index < streams; ++index) {
            Stream stream;
            unsigned char name[32];
            std::size_t nameLength = 0;
            if (!heaps_.number(at, 4, stream.offset) || !heaps_.number(at + 4, 4, stream.size))
                return false;
            at += 8;
            do {
                if (nameLength == sizeof name ||
                    !heaps_.read(at + static_cast<std::uint32_t>(nameLength), name + nameLength, 1))
                    return false;
            } while (name[nameLength++] != 0);
            at += static_cast<std::uint32_t>((nameLength + 3) / 4 * 4);
            if (std::uint64_t{stream.offset} + stream.size > heaps_.size())
                return false;
            stream.found = true;
            Stream *kind = named(reinterpret_cast<const char *>(name));
            // Only the user strings may be empty: the other four always
            // hold something (the module's name and GUID, the empty blob).
            if (kind == nullptr || kind->found || (stream.size == 0 && kind != &userStrings_))
                return false;
            *kind = stream;
        }
        // A string index must find its string's end within the heap.
        std::uint32_t lastString = 1;
        return tables_.found && strings_.found && blobs_.found && guids_.found &&
               heaps_.number(strings_.offset + strings_.size - 1, 1, lastString) && lastString == 0;
    }

    Stream *named(const char *name)
    {
        if (std::strcmp(name, "#~") == 0 || std::strcmp(name, "#-") == 0)
            return &tables_;
        if (std::strcmp(name, "#Strings") == 0)
            return &strings_;
        if (std::strcmp(name, "#Blob") == 0)
            return &blobs_;
        if (std::strcmp(name, "#GUID") == 0)
            return &guids_;
        if (std::strcmp(name, "#US") == 0)
            return &userStrings_;
        return nullptr; // a stream the runtime does not know
    }

    // The tables stream's header: which tables, their row counts, the
    // heaps' index widths; the rows then lie within the stream.
    bool tablesHeader()
    {
        unsigned char header[24];
        if (!tableBytes_.read(tables_.offset, header, sizeof header))
            return false;
        const unsigned heapSizes = header[6];
        const std::uint64_t valid =
            littleEndian(header + 8, 4) | std::uint64_t{littleEndian(header + 12, 4)} << 32;
        if (valid >> tableCount != 0)
            return false;
        std::uint32_t at = tables_.offset + sizeof header;
        for (std::size_t table = 0; table < tableCount; ++table) {
            rows_[table] = 0;
            if ((valid >> table & 1) == 0)
                continue;
            if (!tableBytes_.number(at, 4, rows_[table]) || rows_[table] > rowLimit)
                return false;
            at += 4;
        }
        if (heapSizes & 0x40) // extra data after the row counts, in uncompressed tables
            at += 4;
        stringWidth_ = heapSizes & 0x01 ? 4 : 2;
        guidWidth_ = heapSizes & 0x02 ? 4 : 2;
        blobWidth_ = heapSizes & 0x04 ? 4 : 2;
        rowsAt_ = at;
        std::uint64_t length = 0;
        for (std::size_t table = 0; table < tableCount; ++table)
            length += std::uint64_t{rows_[table]} * rowWidth(table);
        const std::uint64_t streamEnd = std::uint64_t{tables_.offset} + tables_.size;
        return rowsAt_ <= streamEnd && length <= streamEnd - rowsAt_;
    }

    std::size_t width(unsigned char column) const
    {
        switch (column) {
        case u16: return 2;
        case u32: return 4;
        case string: return stringWidth_;
        case guid: return guidWidth_;
        case blob:
        case fieldBlob: return blobWidth_;
        default: break;
        }
        if (column < coded)
            return rows_[(column - row) % tableCount] < 0x10000 ? 2 : 4;
        const CodedIndex &index = codedIndices[column - coded];
        std::uint32_t most = 0;
        for (std::size_t tag = 0; tag < index.tags; ++tag)
            if (index.tables[tag] != none)
                most = std::max(most, rows_[index.tables[tag]]);
        return most < (std::uint32_t{1} << (16 - index.tagBits)) ? 2 : 4;
    }

    std::size_t rowWidth(std::size_t table) const
    {
        std::size_t total = 0;
        for (const unsigned char column : schema[table]) {
            if (column == end)
                break;
            total += width(column);
        }
        return total;
    }

    bool rowsSound()
    {
        std::uint32_t at = rowsAt_;
        for (std::size_t table = 0; table < tableCount; ++table) {
            for (std::uint32_t number = 0; number < rows_[table]; ++number) {
                std::uint32_t first[2]{}; // a method's RVA and implementation flags
                std::size_t index = 0;
                for (const unsigned char column : schema[table]) {
                    if (column == end)
                        break;
                    const std::size_t length = width(column);
                    std::uint32_t value = 0;
                    if (!tableBytes_.number(at, length, value) || !cellSound(column, value))
                        return false;
                    if (index < 2)
                        first[index++] = value;
                    at += static_cast<std::uint32_t>(length);
                }
                if (table == methodDefTable && !methodSound(first[0], first[1]))
                    return false;
            }
        }
        return true;
    }

    // A method with IL (code type 0 in its implementation flags) at an RVA
    // has a sound body; others (abstract, native, the runtime's) have none.
    bool methodSound(std::uint32_t rva, std::uint32_t implementationFlags)
    {
        if (rva == 0 || (implementationFlags & 0x3) != 0)
            return true;
        std::uint64_t offset = 0;
        std::uint32_t available = 0;
        const CodeReferences references{rows_, userStrings_.size};
        return locate_(sections_, rva, offset, available) &&
               hasSoundBody(file_, offset, available, readAt_, references);
    }

    bool cellSound(unsigned char column, std::uint32_t value)
    {
        switch (column) {
        case u16:
        case u32: return true;
        case string: return value < strings_.size;
        case guid: return value <= guids_.size / 16;
        case blob: return blobSound(value, nullptr);
        case fieldBlob: {
            unsigned char first = 0;
            return blobSound(value, &first) && first == fieldSignature;
        }
        default: break;
        }
        if (column < list)
            return value <= rows_[column - row];
        if (column < coded)
            return value <= rows_[column - list] + 1;
        const CodedIndex &index = codedIndices[column - coded];
        const std::uint32_t tag = value & ((1u << index.tagBits) - 1);
        const std::uint32_t number = value >> index.tagBits;
        return tag < index.tags && index.tables[tag] != none && number <= rows_[index.tables[tag]];
    }

    // A blob (24.2.4) lies within its heap with its compressed length; its
    // first byte into `first`, when asked for and the blob has one.
    bool blobSound(std::uint32_t index, unsigned char *first)
    {
        unsigned char head[4];
        if (index >= blobs_.size || !heaps_.read(blobs_.offset + index, head, 1))
            return false;
        std::uint32_t headLength = 1;
        std::uint32_t length = head[0];
        if ((head[0] & 0x80) != 0) {
            headLength = (head[0] & 0xC0) == 0x80 ? 2 : (head[0] & 0xE0) == 0xC0 ? 4 : 0;
            if (headLength == 0 || index + headLength > blobs_.size ||
                !heaps_.read(blobs_.offset + index, head, headLength))
                return false;
            length = head[0] & (headLength == 2 ? 0x3F : 0x1F);
            for (std::uint32_t byte = 1; byte < headLength; ++byte)
                length = length << 8 | head[byte];
        }
        if (std::uint64_t{index} + headLength + length > blobs_.size)
            return false;
        if (first == nullptr)
            return true;
        return length > 0 && heaps_.read(blobs_.offset + index + headLength, first, 1);
    }

    Window tableBytes_;
    Window heaps_;
    Stream tables_;
    Stream strings_;
    Stream blobs_;
    Stream guids_;
    Stream userStrings_;
    void *file_;
    ReadAt readAt_;
    const void *sections_;
    LocateRva locate_;
    std::uint32_t rows_[tableCount]{};
    std::size_t stringWidth_ = 2;
    std::size_t guidWidth_ = 2;
    std::size_t blobWidth_ = 2;
    std::uint32_t rowsAt_ = 0;
};

} // namespace

bool hasSoundMetadata(void *file, std::uint64_t offset, std::uint32_t size, ReadAt readAt,
                      const void *sections, LocateRva locate)
{
    Metadata metadata(file, offset, size, readAt, sections, locate);
    return metadata.sound();
}

} // namespace dunvarre::managed
