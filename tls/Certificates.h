#pragma once
// Certificates: the certificate authorities the program carries with it, one PEM text per
// certificate, in the order of the bundle embedded at build time (certificates/trusted.pem).
//
// The list is loaded on first use, during the TLS set-up on the thread that constructs the update
// manager, and afterwards only read. GetCertificates returns the list itself, so a caller may add
// a certificate before the TLS context is built (tests add their own authority that way).

#include <string>
#include <vector>

class Certificates {
public:
    // The list, loaded first when it is empty.
    static std::vector<std::string>& GetCertificates();
    // Clears the list and fills it from the embedded bundle.
    static void LoadCertificates();

    // The certificates of a PEM bundle, each from its BEGIN line to its END line and a line feed;
    // text outside the blocks (comments) is dropped and an unterminated block is ignored.
    static std::vector<std::string> SplitPemBundle(const std::string& bundle);

private:
    static std::vector<std::string> sCertificates;
};
