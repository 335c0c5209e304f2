/*
 * Makes a throwaway PKI with the openssl command. The constructor self-signs an authority whose
 * key stays in the folder. MakeServer either self-signs a server certificate in one run, or makes
 * a key and request and has the authority sign them with an extensions file. Every run goes
 * through RunProgram, so a failed step throws at once instead of leaving files missing.
 */
#include "TestCertificates.h"

#include "Process.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SSLManager.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace Vandrel::TestSupport {

namespace {

// Each request gets a fresh P-256 key, written unencrypted (-nodes) so it loads without a
// passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// Takes `first` by value and appends `second`, so nested calls build one argument list.
std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::string SubjectAltNames(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& name : names) {
        Poco::Net::IPAddress address;
        list += (list.empty() ? "" : ",") +
                std::string(Poco::Net::IPAddress::tryParse(name, address) ? "IP:" : "DNS:") + name;
    }
    return "subjectAltName=" + list;
}

// Two std::random_device draws written in hex after 0x, so each signed certificate gets its own
// serial.
std::string RandomSerial()
{
    std::random_device random;
    std::ostringstream serial;
    serial << "0x" << std::hex << random() << random();
    return serial.str();
}

}  // namespace

std::string RunProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Platform::ProcessOptions options;
    options.captureOutput = true;
    const Platform::ProcessResult result = Platform::RunProcess(argv, options);
    if (!result.started)
        throw std::runtime_error(program + " did not start: " + result.error);
    if (result.exitStatus != 0)
        throw std::runtime_error(program + " failed: " + result.output);
    return result.output;
}

TestCertificates::TestCertificates(const std::string& folder)
    : mFolder(folder), mCaFile(folder + "/ca.pem"), mCaKey(folder + "/ca.key")
{
    RunProgram("openssl",
               Join({"req", "-x509"}, Join(kNewKey, {"-keyout", mCaKey, "-out", mCaFile, "-subj", "/CN=Vandrel Test CA",
                                                     "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"})));
}

TlsIdentity TestCertificates::MakeServer(const std::string& label, const std::vector<std::string>& names, int days,
                                         bool signedByCa) const
{
    const TlsIdentity identity{mFolder + "/" + label + ".pem", mFolder + "/" + label + ".key"};
    // Needs at least one name, since the first becomes the common name.
    const std::string subject = "/CN=" + names.front();
    const std::string altNames = SubjectAltNames(names);
    if (!signedByCa) {
        RunProgram("openssl", Join({"req", "-x509"}, Join(kNewKey, {"-keyout", identity.privateKeyFile, "-out",
                                                                    identity.certificateFile, "-subj", subject, "-days",
                                                                    std::to_string(days), "-addext", altNames})));
        return identity;
    }
    const std::string request = mFolder + "/" + label + ".csr";
    const std::string extensions = mFolder + "/" + label + ".ext";
    // The signing step reads its extensions from this file: the names, a non-CA constraint and
    // server-auth usage.
    std::ofstream(extensions) << altNames << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    RunProgram("openssl", Join({"req", "-new"},
                               Join(kNewKey, {"-keyout", identity.privateKeyFile, "-out", request, "-subj", subject})));
    // Signs the request with the constructor's authority; the .csr and .ext files stay in the
    // folder.
    RunProgram("openssl",
               {"x509", "-req", "-in", request, "-CA", mCaFile, "-CAkey", mCaKey, "-set_serial", RandomSerial(),
                "-days", std::to_string(days), "-extfile", extensions, "-out", identity.certificateFile});
    return identity;
}

void TestCertificates::TrustInThisProcess() const
{
    Poco::Net::SSLManager::instance().defaultClientContext()->addCertificateAuthority(
        Poco::Crypto::X509Certificate(mCaFile));
}

}  // namespace Vandrel::TestSupport
