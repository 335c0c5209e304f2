#include "resources/ResourceRequest.h"

#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/ProductDescription.h"
#include "stlutils.h"

#include <Poco/Exception.h>

namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

namespace {

const char* const kLatest = "latest";

}  // namespace

ResourceRequest::Answers ResourceRequest::Ask(HttpResourceClient& client, const Question& question)
{
    Answers answers;
    for (const auto& [type, ids] : question.idsByType) {
        const std::string url = ProductDescription::CreateUrl(question.host, type, ids, question.platform, kLatest);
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
        if (!answered) {
            if (client.GetResult() == HttpClient::kResultConnectionFailed) {
                Log(LogCategory::kUpdateManager, error, Messages::kCouldNotConnect);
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
              mAnswers = Ask(mClient, mQuestion);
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
