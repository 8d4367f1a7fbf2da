// The capture service's five operations, listed once. The native stand-in's
// record (vantel::control::Operation) and the tests' view of either service
// (ServiceOperation, the same type) are made from this list; the managed
// stand-in's vantel.Operation is checked against it whole by the tests'
// control of that service. An operation's number is its position here, from
// 0: the controls pass operations across as these numbers.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#define VANTEL_OSKELIN_OPERATIONS(OPERATION)                                                       \
  OPERATION(instance)                                                                              \
  OPERATION(setProcessFrameCallback)                                                               \
  OPERATION(startCapture)                                                                          \
  OPERATION(stopCapture)                                                                           \
  OPERATION(shutdown)

namespace vantel::control {

#define VANTEL_OSKELIN_ENUMERATOR(name) name,
enum class Operation { VANTEL_OSKELIN_OPERATIONS(VANTEL_OSKELIN_ENUMERATOR) };
#undef VANTEL_OSKELIN_ENUMERATOR

#define VANTEL_OSKELIN_NAME(name) std::string_view{#name},
// Each operation's name, indexed by its number.
inline constexpr std::array operationNames{VANTEL_OSKELIN_OPERATIONS(VANTEL_OSKELIN_NAME)};
#undef VANTEL_OSKELIN_NAME

inline constexpr std::size_t operationCount = operationNames.size();

constexpr std::string_view nameOf(Operation operation)
{
    return operationNames[static_cast<std::size_t>(operation)];
}

} // namespace vantel::control
