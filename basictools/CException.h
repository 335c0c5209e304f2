#pragma once
#include <exception>
#include <string>

namespace Vandrel {

// An error with its origin: what() reads "message(file::Line N)".
class CException : public std::exception {
public:
    CException(const std::string& message, const char* file, int line);
    const char* what() const noexcept override { return mMessage.c_str(); }

private:
    std::string mMessage;
};

}  // namespace Vandrel
