// The method body check (method_bodies.h), after ECMA-335: the body's header
// and exception sections (partition II, 25.4) and the instructions with
// their operands (partition III, 1.2 and the opcode list).
#include "method_bodies.h"

#include "file_window.h"

namespace dunvarre::managed {
namespace {

// What follows an opcode.
enum class Operand : unsigned char {
    unknown, // no such instruction
    none,
    int8,
    int16,
    int32,
    int64,
    branch8,
    branch32,
    switchTable,
    method, // MethodDef, MemberRef or MethodSpec
    field,  // Field or MemberRef
    type,   // TypeDef, TypeRef or TypeSpec
    token,  // any of the three kinds above (ldtoken)
    signature,
    string,
};

bool within(unsigned value, unsigned first, unsigned last)
{
    return value >= first && value <= last;
}

// The one-byte opcodes, 0x00 to 0xE0.
Operand oneByte(unsigned op)
{
    if (within(op, 0x00, 0x0D) || within(op, 0x14, 0x1E) || op == 0x25 || op == 0x26 ||
        op == 0x2A || within(op, 0x46, 0x6E) || op == 0x76 || op == 0x7A ||
        within(op, 0x82, 0x8B) || op == 0x8E || within(op, 0x90, 0xA2) || within(op, 0xB3, 0xBA) ||
        op == 0xC3 || within(op, 0xD1, 0xDC) || op == 0xDF || op == 0xE0)
        return Operand::none;
    if (within(op, 0x0E, 0x13) || op == 0x1F)
        return Operand::int8;
    if (op == 0x20 || op == 0x22)
        return Operand::int32;
    if (op == 0x21 || op == 0x23)
        return Operand::int64;
    if (within(op, 0x2B, 0x37) || op == 0xDE)
        return Operand::branch8;
    if (within(op, 0x38, 0x44) || op == 0xDD)
        return Operand::branch32;
    if (op == 0x45)
        return Operand::switchTable;
    if (op == 0x27 || op == 0x28 || op == 0x6F || op == 0x73)
        return Operand::method;
    if (op == 0x29)
        return Operand::signature;
    if (op == 0x72)
        return Operand::string;
    if (within(op, 0x7B, 0x80))
        return Operand::field;
    if (op == 0x70 || op == 0x71 || op == 0x74 || op == 0x75 || op == 0x79 || op == 0x81 ||
        op == 0x8C || op == 0x8D || op == 0x8F || within(op, 0xA3, 0xA5) || op == 0xC2 ||
        op == 0xC6)
        return Operand::type;
    if (op == 0xD0)
        return Operand::token;
    return Operand::unknown;
}

// The two-byte opcodes, 0xFE followed by 0x00 to 0x1E.
Operand twoByte(unsigned op)
{
    if (within(op, 0x00, 0x05) || op == 0x0F || op == 0x11 || op == 0x13 || op == 0x14 ||
        op == 0x17 || op == 0x18 || op == 0x1A || op == 0x1D || op == 0x1E)
        return Operand::none;
    if (op == 0x06 || op == 0x07)
        return Operand::method;
    if (within(op, 0x09, 0x0E))
        return Operand::int16;
    if (op == 0x12 || op == 0x19)
        return Operand::int8;
    if (op == 0x15 || op == 0x16 || op == 0x1C)
        return Operand::type;
    return Operand::unknown;
}

constexpr unsigned methodDef = 0x06, memberRef = 0x0A, methodSpec = 0x2B, fieldDef = 0x04,
                   typeDef = 0x02, typeRef = 0x01, typeSpec = 0x1B, standAloneSig = 0x11,
                   userString = 0x70;

class Body {
public:
    Body(Window &bytes, const CodeReferences &references) : bytes_(bytes), references_(references)
    {
    }

    bool sound()
    {
        std::uint32_t first = 0;
        if (!bytes_.number(0, 1, first))
            return false;
        std::uint32_t codeAt = 1;
        bool moreSections = false;
        switch (first & 0x3) {
        case 0x2: // tiny: the code's size in the upper six bits
            codeSize_ = first >> 2;
            break;
        case 0x3: { // fat: flags and header size, max stack, code size, locals
            std::uint32_t flags = 0;
            std::uint32_t locals = 0;
            if (!bytes_.number(0, 2, flags) || flags >> 12 != 3 ||
                !bytes_.number(4, 4, codeSize_) || !bytes_.number(8, 4, locals) ||
                (locals != 0 && !names(locals, standAloneSig)))
                return false;
            codeAt = 12;
            moreSections = (flags & 0x8) != 0;
            break;
        }
        default: return false;
        }
        if (codeSize_ == 0 || codeSize_ > bytes_.size() - codeAt)
            return false;
        codeAt_ = codeAt;
        return instructionsSound() &&
               (!moreSections || sectionsSound((codeAt + codeSize_ + 3) / 4 * 4));
    }

private:
    // Twice through the code: first each instruction's start is marked, then
    // every branch must land on one (a branch into the middle of an
    // instruction is as fatal to the compiler as one past the end). Code
    // longer than the marks can hold has its branches checked against its
    // bounds only.
    bool instructionsSound() { return pass(false) && pass(true); }

    bool pass(bool branchesToStarts)
    {
        checkStarts_ = branchesToStarts && codeSize_ <= markLimit;
        for (std::uint32_t at = 0; at < codeSize_;) {
            std::uint32_t op = 0;
            if (!branchesToStarts && at < markLimit)
                starts_[at / 64] |= std::uint64_t{1} << (at % 64);
            if (!code(at, 1, op))
                return false;
            ++at;
            Operand operand = Operand::unknown;
            if (op == 0xFE) {
                if (!code(at, 1, op))
                    return false;
                ++at;
                operand = twoByte(op);
            } else {
                operand = oneByte(op);
            }
            if (!operandSound(operand, at))
                return false;
        }
        return true;
    }

    // The operand at `at`, which moves past it.
    bool operandSound(Operand operand, std::uint32_t &at)
    {
        std::uint32_t value = 0;
        switch (operand) {
        case Operand::unknown: return false;
        case Operand::none: return true;
        case Operand::int8: return step(at, 1);
        case Operand::int16: return step(at, 2);
        case Operand::int32: return step(at, 4);
        case Operand::int64: return step(at, 8);
        case Operand::branch8:
            if (!code(at, 1, value))
                return false;
            at += 1;
            return target(at, static_cast<std::int8_t>(value));
        case Operand::branch32:
            if (!code(at, 4, value))
                return false;
            at += 4;
            return target(at, static_cast<std::int32_t>(value));
        case Operand::switchTable: {
            std::uint32_t count = 0;
            if (!code(at, 4, count) || count > (codeSize_ - at) / 4)
                return false;
            const std::uint32_t next = at + 4 + count * 4;
            for (std::uint32_t index = 0; index < count; ++index)
                if (!code(at + 4 + index * 4, 4, value) ||
                    !target(next, static_cast<std::int32_t>(value)))
                    return false;
            at = next;
            return next <= codeSize_;
        }
        default: break;
        }
        if (!code(at, 4, value))
            return false;
        at += 4;
        switch (operand) {
        case Operand::method:
            return names(value, methodDef) || names(value, memberRef) || names(value, methodSpec);
        case Operand::field: return names(value, fieldDef) || names(value, memberRef);
        case Operand::type:
            return names(value, typeDef) || names(value, typeRef) || names(value, typeSpec);
        case Operand::token:
            return names(value, typeDef) || names(value, typeRef) || names(value, typeSpec) ||
                   names(value, methodDef) || names(value, memberRef) || names(value, methodSpec) ||
                   names(value, fieldDef);
        case Operand::signature: return names(value, standAloneSig);
        case Operand::string:
            return value >> 24 == userString && (value & 0xFFFFFF) < references_.userStringsSize;
        default: return false;
        }
    }

    // The exception sections after the code (II.25.4.5): each clause's
    // protected block and handler within the code.
    bool sectionsSound(std::uint32_t at)
    {
        for (;;) {
            std::uint32_t kind = 0;
            if (!bytes_.number(at, 1, kind) || (kind & 0x3F) != 0x01)
                return false;
            const bool fat = (kind & 0x40) != 0;
            std::uint32_t size = 0;
            if (!bytes_.number(at + 1, fat ? 3 : 1, size) || size < 4 || size > bytes_.size() - at)
                return false;
            const std::uint32_t clauseSize = fat ? 24 : 12;
            for (std::uint32_t clause = at + 4; clause + clauseSize <= at + size;
                 clause += clauseSize)
                if (!clauseSound(clause, fat))
                    return false;
            if ((kind & 0x80) == 0)
                return true;
            at = (at + size + 3) / 4 * 4;
        }
    }

    bool clauseSound(std::uint32_t at, bool fat)
    {
        const std::size_t wide = fat ? 4 : 2;
        const std::size_t narrow = fat ? 4 : 1;
        const std::uint32_t tryAt = at + static_cast<std::uint32_t>(wide);
        const std::uint32_t tryLengthAt = tryAt + static_cast<std::uint32_t>(wide);
        const std::uint32_t handlerAt = tryLengthAt + static_cast<std::uint32_t>(narrow);
        const std::uint32_t handlerLengthAt = handlerAt + static_cast<std::uint32_t>(wide);
        std::uint32_t tryOffset = 0, tryLength = 0, handlerOffset = 0, handlerLength = 0;
        return bytes_.number(tryAt, wide, tryOffset) &&
               bytes_.number(tryLengthAt, narrow, tryLength) &&
               bytes_.number(handlerAt, wide, handlerOffset) &&
               bytes_.number(handlerLengthAt, narrow, handlerLength) &&
               std::uint64_t{tryOffset} + tryLength <= codeSize_ &&
               std::uint64_t{handlerOffset} + handlerLength <= codeSize_;
    }

    // `length` bytes of the code at `at`, all within the code.
    bool code(std::uint32_t at, std::size_t length, std::uint32_t &value)
    {
        return at <= codeSize_ && length <= codeSize_ - at &&
               bytes_.number(codeAt_ + at, length, value);
    }

    bool step(std::uint32_t &at, std::uint32_t length)
    {
        if (at > codeSize_ || length > codeSize_ - at)
            return false;
        at += length;
        return true;
    }

    // A branch from the instruction ending at `next` lands within the code,
    // on an instruction's start once those are known.
    bool target(std::uint32_t next, std::int64_t displacement) const
    {
        const std::int64_t landing = std::int64_t{next} + displacement;
        if (landing < 0 || landing >= std::int64_t{codeSize_})
            return false;
        const auto at = static_cast<std::uint32_t>(landing);
        return !checkStarts_ || (starts_[at / 64] >> (at % 64) & 1) != 0;
    }

    // Whether `token` names a row of `table`.
    bool names(std::uint32_t token, unsigned table) const
    {
        const std::uint32_t row = token & 0xFFFFFF;
        return token >> 24 == table && row != 0 && row <= references_.rows[table];
    }

    static constexpr std::uint32_t markLimit = 65536;

    Window &bytes_;
    const CodeReferences &references_;
    std::uint32_t codeSize_ = 0;
    std::uint32_t codeAt_ = 0;
    bool checkStarts_ = false;
    std::uint64_t starts_[markLimit / 64]{};
};

} // namespace

bool hasSoundBody(void *file, std::uint64_t offset, std::uint32_t available, ReadAt readAt,
                  const CodeReferences &references)
{
    Window bytes(file, offset, available, readAt);
    Body body(bytes, references);
    return body.sound();
}

} // namespace dunvarre::managed
