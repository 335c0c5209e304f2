/*
 * Builds the what() text once; a null file gives an empty name.
 */
#include "CException.h"

namespace Vandrel {

CException::CException(const std::string& message, const char* file, int line)
    : mMessage(message + "(" + (file ? file : "") + "::Line " + std::to_string(line) + ")")
{
}

}  // namespace Vandrel
