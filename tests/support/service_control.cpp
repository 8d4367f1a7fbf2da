/*
 * Turns what nameOf gives for an operation into a std::string.
 */
#include "service_control.h"

std::string toString(ServiceOperation operation)
{
    return std::string(vantel::control::nameOf(operation));
}
