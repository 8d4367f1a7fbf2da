// What can be told of a managed method's code without compiling it: that its
// body (ECMA-335 partition II, 25.4) lies within its section, that every
// instruction (partition III) is one the runtime knows, with its operand
// within the body, every branch and exception clause within the code, and
// every token naming a row of a table of its kind (a string token, a place in
// the user strings). Mono trusts all of these when it compiles a method: a
// branch past the end or an unknown opcode ends the process. The metadata
// check (assembly_metadata.h) runs this on every method with IL. Allocates
// nothing.
#pragma once

#include "assembly_headers.h"

#include <cstdint>

namespace dunvarre::managed {

// What the code may refer to: the row count of each table (by table number,
// 0x00 to 0x2C) and the size of the user strings heap.
struct CodeReferences {
    const std::uint32_t *rows;
    std::uint32_t userStringsSize;
};

// Whether the method body at `offset` of the file that `readAt` reads, with
// `available` bytes to the end of its section, is sound as above.
[[nodiscard]] bool hasSoundBody(void *file, std::uint64_t offset, std::uint32_t available,
                                ReadAt readAt, const CodeReferences &references);

} // namespace dunvarre::managed
