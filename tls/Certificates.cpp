/*
 * Splits the PEM bundle embedded at build time into one text per certificate. The list is kept in
 * a process-wide setting created on the first call to AuthoritiesSetting.
 */
#include "Certificates.h"

namespace Vandrel::Tls {
extern const char kTrustedCertificatesPem[];  // generated from certificates/trusted.pem
}

namespace {
const std::string kBeginMarker = "-----BEGIN CERTIFICATE-----";
const std::string kEndMarker = "-----END CERTIFICATE-----";
}  // namespace

Vandrel::ProcessSetting<std::vector<std::string>>& Certificates::AuthoritiesSetting()
{
    static Vandrel::ProcessSetting<std::vector<std::string>> setting(
        SplitPemBundle(Vandrel::Tls::kTrustedCertificatesPem));
    return setting;
}

std::vector<std::string> Certificates::SplitPemBundle(const std::string& bundle)
{
    std::vector<std::string> certificates;
    std::size_t begin = bundle.find(kBeginMarker);
    while (begin != std::string::npos) {
        const std::size_t end = bundle.find(kEndMarker, begin);
        if (end == std::string::npos)
            break;
        // next is just past the END marker, so each entry keeps both markers. The search resumes
        // there, so a BEGIN without a later END stops the loop and drops that last block.
        const std::size_t next = end + kEndMarker.size();
        certificates.push_back(bundle.substr(begin, next - begin) + "\n");
        begin = bundle.find(kBeginMarker, next);
    }
    return certificates;
}
