#include "resources/ResourceRequest.h"

#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/KeysDocumentClient.h"
#include "resources/ProductDescription.h"
#include "stlutils.h"

#include <Poco/Exception.h>

#include <chrono>
#include <ctime>

namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

namespace {

// With a root key set, the release keys come from the server's keys document: on success the trusted
// keys become its unexpired keys and the directly trusted ones; otherwise only the directly trusted
// ones, and false (the caller then asks for no releases, so nothing is installed). The accepted document
// is kept (Signing::AcceptedKeysDocumentSetting()) for the privileged helper. A stop of the resource
// client ends the fetch too, and so does `deadline`.
bool RefreshReleaseKeys(const std::string& server, const HttpClient::Headers& headers, const std::atomic<bool>* stop,
                        std::chrono::steady_clock::time_point deadline)
{
    const std::vector<Signing::PublicKey> direct = Signing::DirectKeysSetting().Get();
    KeysDocumentClient client;
    client.SetCancelFlag(stop);
    client.SetDeadline(deadline);
    Signing::KeysDocument document;
    Signing::SignedBytes signedDocument;
    std::string reason;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!client.Fetch(server, headers, now, document, signedDocument, reason)) {
        Signing::TrustedKeysSetting().Set(direct);
        Signing::AcceptedKeysDocumentSetting().Set({});
        Log(LogCategory::kUpdateManager, error, "No valid keys document from ", server, " (", reason,
            "); nothing is installed");
        return false;
    }
    std::vector<Signing::PublicKey> keys = Signing::UnexpiredKeys(document, now);
    Log(LogCategory::kUpdateManager, info, "Keys document version ", document.mVersion, " from ", server, ": ",
        keys.size(), " of ", document.mKeys.size(), " release keys unexpired");
    keys.insert(keys.end(), direct.begin(), direct.end());
    Signing::TrustedKeysSetting().Set(keys);
    Signing::AcceptedKeysDocumentSetting().Set(signedDocument);
    return true;
}

}  // namespace

ResourceRequest::Answers ResourceRequest::Ask(HttpResourceClient& client, const Question& question, bool* reached)
{
    Answers answers;
    // One deadline for the keys document, its signature and the answers together: a server that
    // answers each just within its own limits must not hold the user for minutes.
    const auto deadline = std::chrono::steady_clock::now() + ResourceAnswerTimeoutSetting().Get();
    client.SetDeadline(deadline);
    if (!question.idsByType.empty() && !Signing::RootKeysSetting().Get().empty() &&
        !RefreshReleaseKeys(question.host, question.headers, client.StopFlag(), deadline))
        return answers;
    for (const auto& [type, ids] : question.idsByType) {
        const std::string url =
            ProductDescription::CreateUrl(question.host, type, ids, question.platform, question.selector);
        pt::ptree answer;
        bool answered = false;
        try {
            answered = client.Get(url, answer, question.headers);
        } catch (const Poco::Exception& e) {  // a server text that is no URL
            Log(LogCategory::kUpdateManager, error, Messages::kRequestFailed, e.displayText());
            return answers;
        } catch (const std::exception& e) {
            Log(LogCategory::kUpdateManager, error, Messages::kRequestFailed, e.what());
            return answers;
        }
        if (client.WasStopped())
            return answers;
        if (reached && (answered || client.GetStatus() != 0))
            *reached = true;
        if (!answered) {
            if (client.GetResult() == HttpClient::kResultConnectionFailed) {
                Log(LogCategory::kUpdateManager, error, Messages::kCouldNotConnect, " (", question.host, ")");
                return answers;
            }
            Log(LogCategory::kUpdateManager, error, Messages::kCouldNotGetInfo,
                stlutils::join(";", ids.begin(), ids.end()), Messages::kInvalidResponse);
            continue;
        }
        const boost::optional<pt::ptree&> resources = answer.get_child_optional("resources");
        if (resources)
            answers.emplace_back(type, std::move(*resources));
    }
    return answers;
}

ResourceRequest::ResourceRequest(Question question)
    : mQuestion(std::move(question)), mWorker([this] {
          try {
              mAnswers = Ask(mClient, mQuestion, &mReached);
          } catch (const std::exception& e) {  // out of memory: no answers, and the owner goes on
              Log(LogCategory::kUpdateManager, error, Messages::kRequestFailed, e.what());
          }
          mDone.store(true);
      })
{
}

ResourceRequest::~ResourceRequest()
{
    Stop();
    mWorker.join();
}

}  // namespace Vandrel::UpdateManager
