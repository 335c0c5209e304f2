#pragma once
// Reading settings text made of "key=value" lines: the key is everything before the first '=', the
// value everything after it, both as they are (spaces included). Empty lines and lines starting
// with '#' are skipped. Plain function; no state.

#include <functional>
#include <string>

namespace Vandrel::KeyValueLines {

// What a line without '=', or one whose pair the caller refuses, does to the whole text.
enum class BadLines {
    kSkip,    // the line is passed over and reading goes on
    kReject,  // reading stops and the text is refused
};

// What becomes of a '\r' that ends a line (text written with CR LF line ends).
enum class CarriageReturns {
    kDrop,  // removed before the line is read
    kKeep,  // kept, at the end of the value
};

// Hands each pair of `text` to `take` in order, repeated keys once per line: the caller decides
// what unknown and repeated keys mean. `take` returns false to refuse a pair. False only with
// BadLines::kReject, when a line is refused; `error` is then "line <n> is not valid: <line>" (lines
// numbered from 1).
bool Parse(const std::string& text, BadLines badLines, CarriageReturns carriageReturns,
           const std::function<bool(const std::string& key, const std::string& value)>& take, std::string& error);

}  // namespace Vandrel::KeyValueLines
