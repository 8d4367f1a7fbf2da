#include "guarded.h"

#include "forced_unwind.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace vantel::emulator {

// The handlers live in a function that is not a template: GCC does not carry
// the sanitizer attribute over to a template's instances.
OSKELIN_HANDLES_FORCED_UNWIND
boundary::Failure runGuarded(void (*run)(void *operation), void *operation)
{
    using Kind = boundary::Failure::Kind;
    const auto failure = [](Kind kind, const char *message) {
        boundary::Failure result;
        result.kind = kind;
        std::snprintf(result.message, sizeof result.message, "%s", message);
        return result;
    };
    try {
        run(operation);
        return {};
    } catch (const abi::__forced_unwind &) {
        throw; // the calling thread is being ended (cancelled in a wait): let it go
    } catch (const std::invalid_argument &error) {
        return failure(Kind::invalidArgument, error.what());
    } catch (const std::exception &error) {
        return failure(Kind::runtimeError, error.what());
    } catch (...) {
        return failure(Kind::runtimeError, "vantel::Oskelin: unknown failure");
    }
}

} // namespace vantel::emulator
