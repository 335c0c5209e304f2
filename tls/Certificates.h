#pragma once
// Certificates: the certificate authorities the program carries with it, one PEM text per
// certificate, in the order of the bundle embedded at build time (certificates/trusted.pem).
//
// AuthoritiesSetting() holds the list, process-wide and thread-safe: by default the embedded bundle,
// split on first use (during the TLS set-up on the thread that constructs the update manager). A
// caller may set another list, such as the bundle with an authority of its own added, before the
// TLS context is built; the context reads the list once.

#include "ProcessSetting.h"

#include <string>
#include <vector>

class Certificates {
public:
    // The carried certificates; default: the embedded bundle.
    static Vandrel::ProcessSetting<std::vector<std::string>>& AuthoritiesSetting();

    // The certificates of a PEM bundle, each from its BEGIN line to its END line and a line feed;
    // text outside the blocks (comments) is dropped and an unterminated block is ignored.
    static std::vector<std::string> SplitPemBundle(const std::string& bundle);
};
